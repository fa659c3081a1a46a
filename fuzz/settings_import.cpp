// fuzz-link: zu_agent
// Imports arbitrary bytes as the gateway's settings push does: into a copy
// of quick-connect settings, through the gateway schema. A failure names
// its reason; a success leaves settings that pass validation and export to
// a text that imports again.

#include <cstdint>
#include <cstdlib>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/text/NString.h"
#include "agent/QVAgentDefaultsQC.h"
#include "agent/QVAgentPrefs.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVASettingsManager.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NData> input;
    NData::withBytes(data, size, input);
    NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
    NSmartPtr<QVAgentSettings> settings = NMakeObject<QVAgentSettings>(defaults.get());
    NSmartPtr<NMutableArray> schema;
    QVAgentPrefs::schema(kQVAgentPrefsVariantFull, true, schema);
    NSmartPtr<QVASettingsManager> manager = NMakeObject<QVASettingsManager>();
    NSmartPtr<NData> digest;
    bool imported = manager->importData(schema, input, settings, digest);
    NSmartPtr<NString> error;
    manager->errorMessage(error);
    if (!imported) {
        if (!error)
            std::abort();
        return 0;
    }
    if (error || !digest || digest->length() != 32)
        std::abort();
    NSmartPtr<NString> invalid;
    settings->firstInvalidKey(invalid);
    if (invalid)
        std::abort();
    NSmartPtr<NData> exported;
    manager->exportData(schema, settings, exported);
    if (!exported)
        std::abort();
    NSmartPtr<QVAgentSettings> again = NMakeObject<QVAgentSettings>(defaults.get());
    if (!manager->importData(schema, exported, again, digest))
        std::abort();
    return 0;
}
