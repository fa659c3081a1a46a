// fuzz-link: zu_platform
// Reads arbitrary text as the virtual machine's scenario, the way a process
// reads the file named by ZU_VMAC_SCENARIO. A scenario is either taken whole
// or refused with the machine left as it was; a taken one answers every
// device and power question without failing.

#include <cstdint>
#include <cstdlib>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"
#include "platform/device/DeviceFacts.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "platform/network/Network.h"
#include "platform/power/Power.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A log line per scenario, and one per fault in it, would be most of
    // the work (270 MB in two minutes).
    fuzzQuiet();
    NSmartPtr<NString> text;
    NString::withBytes(data, size, kNStringEncodingUTF8, text);
    if (!text)
        return 0;
    if (vmac::Machine::resetForTesting().failed())
        std::abort();
    NSmartPtr<vmac::Service> before;
    vmac::Machine::shared()->serviceForSection("device", before);
    NResult result = vmac::Machine::shared()->load(text);
    NSmartPtr<vmac::Service> after;
    vmac::Machine::shared()->serviceForSection("device", after);
    if (result.failed()) {
        if (after.get() != before.get())
            std::abort();
        return 0;
    }
    NSmartPtr<vmac::DeviceFacts> facts;
    vmac::DeviceFacts::current(facts);
    if (!facts)
        std::abort();
    int32_t major = -1;
    facts->osVersion(&major, nullptr, nullptr);
    if (major < 0 || facts->processorCount() < 0 || facts->cpuMHz() < 0)
        std::abort();
    NSmartPtr<NString> model;
    facts->model(model);
    NSmartPtr<vmac::Power> power;
    vmac::Power::current(power);
    NSmartPtr<NArray> sources;
    NResult sourcesResult = power->copyPowerSources(sources);
    if (sourcesResult.ok() && !sources)
        std::abort();
    NSmartPtr<vmac::Network> network;
    vmac::Network::current(network);
    vmac::ReachabilityOverride given;
    (void)network->reachabilityOverride(given);
    return 0;
}
