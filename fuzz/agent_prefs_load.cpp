// fuzz-link: zu_agent
// Reads arbitrary bytes as the application's settings store and loads the
// agent's settings from it, full set and quick-connect set, the way the
// application starts: every stored value, list text and older record comes
// from the file. Whatever loads must save into values a store can write,
// and load again to the same access-code mode.

#include <cstdint>
#include <cstdlib>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NAppSettings.h"
#include "agent/QVAgentDefaultsQC.h"
#include "agent/QVAgentPrefs.h"
#include "agent/QVAgentSettings.h"

namespace {

// A store over a dictionary in memory.
class FuzzStore : public NAppSettings {
    N_CLASS(FuzzStore, NAppSettings)
public:
    explicit FuzzStore(NDictionary* values)
        : m_values(NMakeObject<NMutableDictionary>(values))
    {
    }
    void objectForKey(NString* key, NSmartPtr<NObject>& out) override { m_values->objectForKey(key, out); }
    void setObjectForKey(NObject* value, NString* key) override { m_values->setObjectForKey(value, key); }
    void removeObjectForKey(NString* key) override { m_values->removeObjectForKey(key); }
    NResult synchronize() override { return NResult { kNResultOK }; }
    NMutableDictionary* values() const { return m_values.get(); }

private:
    NSmartPtr<NMutableDictionary> m_values;
};

NSmartPtr<QVAgentSettings> loadedFrom(NAppSettings* store, int32_t variant)
{
    NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
    NSmartPtr<QVAgentSettings> settings = NMakeObject<QVAgentSettings>(defaults.get());
    QVAgentPrefs::load(variant, store, settings);
    return settings;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NSmartPtr<NObject> root;
    NPropertyList::withBinaryBytes(data, size, root);
    NDictionary* values = NCast<NDictionary>(root);
    if (!values)
        return 0;
    for (int32_t variant : { kQVAgentPrefsVariantFull, kQVAgentPrefsVariantQuickConnect }) {
        NSmartPtr<FuzzStore> store = NMakeObject<FuzzStore>(values);
        NSmartPtr<QVAgentSettings> settings = loadedFrom(store, variant);
        NSmartPtr<NString> invalid;
        settings->firstInvalidKey(invalid);
        NSmartPtr<NString> description;
        settings->description(description);

        NSmartPtr<NMutableDictionary> empty;
        NMutableDictionary::create(empty);
        NSmartPtr<FuzzStore> saved = NMakeObject<FuzzStore>(empty.get());
        if (QVAgentPrefs::save(variant, settings, saved).failed())
            std::abort();
        NSmartPtr<NMutableData> written;
        NPropertyList::binaryData(saved->values(), written);
        if (!written)
            std::abort();
        NSmartPtr<QVAgentSettings> again = loadedFrom(saved, variant);
        if (again->accessCodeMode() != settings->accessCodeMode())
            std::abort();
    }
    return 0;
}
