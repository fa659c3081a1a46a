// fuzz-link: zu_agent
// Applies arbitrary bytes as a management policy document to fresh
// settings. Whatever the outcome, only the settings a policy governs may
// change, each to a value of the class the agent reads.

#include <cstdint>
#include <cstdlib>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "agent/QVAgentDefaultsQC.h"
#include "agent/QVAgentPolicy.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NData> input;
    NData::withBytes(data, size, input);
    NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
    NSmartPtr<QVAgentSettings> settings = NMakeObject<QVAgentSettings>(defaults.get());
    NResult result = QVAgentPolicy::apply(input, settings);
    if (result.m_code != 0 && result.m_code != -1)
        std::abort();
    NString* const governed[] = { kQVAgentIsPolicyDeployed, kQVAgentIsPolicyEnabled, kQVAgentSettingQVP2,
        kQVAgentLockScreenOnConsoleSessionDisconnect, kQVAgentForceSingleKobaSession,
        kQVAgentAllowAdminConnectAnyKobaSession, kQVAgentAllowKobaSessionCreation,
        kQVAgentDisableClipboardSynchronization, kQVAgentEnableRDP, kQVAgentRDPPort, kQVAgentEnableVNC,
        kQVAgentVNCPort, kQVAgentEnableConnectionInformer, kQVAgentAskUserOnScreenshot,
        kQVAgentTrackLastLoggedOnUser, kQVAgentSettingQVPFT, kQVAgentSettingScreenshot, kQVAgentDisableDD,
        kQVAgentDisableOpenCL, kQVAgentDisableHWH264 };
    uint64_t found = 0;
    for (NString* key : governed) {
        NSmartPtr<NObject> value;
        settings->props()->objectForKey(key, value);
        if (!value)
            continue;
        if (!NCast<NNumber>(value))
            std::abort();
        ++found;
    }
    if (found != settings->props()->count())
        std::abort();
    return 0;
}
