// prefs-set [--store FILE] KEY JSON: sets one stored setting of the
// quick-connect set and saves the store as the application does. JSON is
// the value: true or false for switches, an integer or a number, a string,
// "data:BASE64" for data, an array of ports or of texts for the lists, and
// null to bring the built-in value back. The access-code mode is a number (0
// automatic, 1 custom, 2 disabled); setting the code stores its time and,
// in the custom mode, only its hash. Keys outside the set, values of the
// wrong kind and keys that the current modes do not store (the proxy
// fields without a proxy, for example) are refused and nothing is written.
// Without --store it changes the application's own store.

#include <cstdio>
#include <cstring>
#include <string>

#include "ZuShared/coding/NBase64.h"
#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NAppSettingsFile.h"
#include "agent/QVAgentPrefs.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "tools/ntool/NToolCommand.h"
#include "tools/ntool/NToolPrefs.h"

namespace {

// The type of a key in the quick-connect set, or null when it is not there.
void typeOfStoredKey(NString* key, NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NMutableArray> schema;
    QVAgentPrefs::schema(kQVAgentPrefsVariantQuickConnect, false, schema);
    for (uint64_t i = 0; i < schema->count(); ++i) {
        NDictionary* entry = NCast<NDictionary>(schema->objectAtIndexNoRetain(i));
        NSmartPtr<NString> id;
        entry->getString(kQVAgentPrefsEntryID, id);
        if (NIsEqual(id, key)) {
            entry->getString(kQVAgentPrefsEntryType, out);
            return;
        }
    }
}

// Whether saving the settings writes the key (the code is written as its
// Base64 form or its hash).
bool isStoredNow(QVAgentSettings* settings, NString* key)
{
    NSmartPtr<NMutableArray> schema;
    QVAgentPrefs::schemaForSettings(settings, kQVAgentPrefsVariantQuickConnect, false, schema);
    NString* written = key;
    if (NIsEqual(key, kQVAgentAccessCode) || NIsEqual(key, kQVAgentAccessCodeCrypted))
        written = settings->accessCodeMode() == kQVAccessCodeModeCustom ? kQVAgentAccessCodeHash : kQVAgentAccessCodeCrypted;
    for (uint64_t i = 0; i < schema->count(); ++i) {
        NSmartPtr<NString> id;
        NCast<NDictionary>(schema->objectAtIndexNoRetain(i))->getString(kQVAgentPrefsEntryID, id);
        if (NIsEqual(id, written))
            return true;
    }
    return false;
}

bool isList(NString* key)
{
    return NIsEqual(key, kQVAgentListenUDPPorts) || NIsEqual(key, kQVAgentListenTCPPorts)
        || NIsEqual(key, kQVAgentAdditionalCandidates);
}

// The JSON reader takes a bare word as the number 0: a number must be
// written as one.
bool looksNumeric(const char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    return *text == '-' || (*text >= '0' && *text <= '9');
}

// The settings value for a JSON value, checked the way the store's values
// are read back; false with a message when it does not fit the key.
bool settingsValue(NString* key, NString* type, NObject* json, const char* jsonText, NSmartPtr<NObject>& out)
{
    out = nullptr;
    if (NCast<NNull>(json))
        return true;
    NNumber* number = NCast<NNumber>(json);
    bool isBool = number && number->type() == NNumber::kBool;
    if (number && !isBool && !looksNumeric(jsonText))
        number = nullptr;

    if (isList(key)) {
        if (!NCast<NArray>(json)) {
            std::fprintf(stderr, "ntool prefs-set: %s takes an array\n", key->utf8String());
            return false;
        }
        // Through the stored text and back: the same checks as loading.
        NSmartPtr<NObject> stored;
        QVAgentPrefs::valueForStore(key, json, stored);
        QVAgentPrefs::valueFromStore(key, stored, type, out);
        NArray* given = NCast<NArray>(json);
        NArray* kept = NCast<NArray>(out);
        if (!kept || kept->count() != given->count()) {
            std::fprintf(stderr, "ntool prefs-set: %s holds an element that is not allowed\n", key->utf8String());
            out = nullptr;
            return false;
        }
        return true;
    }
    if (NIsEqual(key, kQVAgentAccessCodeMode)) {
        if (!number || !number->isInteger() || number->int64Value() < 0 || number->int64Value() > 2) {
            std::fprintf(stderr, "ntool prefs-set: the access-code mode is 0, 1 or 2\n");
            return false;
        }
        out = number;
        return true;
    }
    if (NIsEqual(type, kQVAgentPrefsTypeBool) && !isBool) {
        std::fprintf(stderr, "ntool prefs-set: %s is true or false\n", key->utf8String());
        return false;
    }
    if ((NIsEqual(type, kQVAgentPrefsTypeInt) || NIsEqual(type, kQVAgentPrefsTypeDouble)) && (!number || isBool)) {
        std::fprintf(stderr, "ntool prefs-set: %s is a number\n", key->utf8String());
        return false;
    }
    if (NIsEqual(type, kQVAgentPrefsTypeInt) && !number->isInteger()) {
        std::fprintf(stderr, "ntool prefs-set: %s is an integer\n", key->utf8String());
        return false;
    }
    if (NIsEqual(type, kQVAgentPrefsTypeString) && !NCast<NString>(json)) {
        std::fprintf(stderr, "ntool prefs-set: %s is a string\n", key->utf8String());
        return false;
    }
    if (NIsEqual(type, kQVAgentPrefsTypeData)) {
        NString* text = NCast<NString>(json);
        NSmartPtr<NString> encoded;
        if (text && text->hasPrefix(NSTR("data:")))
            text->substringFromIndex(5, encoded);
        NSmartPtr<NData> data;
        NBase64Decode(encoded, data);
        if (!data) {
            std::fprintf(stderr, "ntool prefs-set: %s is \"data:BASE64\"\n", key->utf8String());
            return false;
        }
        out = data.get();
        return true;
    }
    QVAgentPrefs::valueFromStore(key, json, type, out);
    if (!out) {
        std::fprintf(stderr, "ntool prefs-set: %s does not fit in 32 bits\n", key->utf8String());
        return false;
    }
    return true;
}

// Applies the value; a new code gets its time and, by the mode, its hash.
// False (with a message) for a custom code too short to be safe.
bool apply(QVAgentSettings* settings, NString* key, NObject* value)
{
    settings->setObjectForKey(value, key);
    bool newCode = NIsEqual(key, kQVAgentAccessCode) || NIsEqual(key, kQVAgentAccessCodeCrypted);
    NSmartPtr<NString> code;
    settings->accessCode(code);
    if (newCode && settings->accessCodeMode() == kQVAccessCodeModeCustom && (!code || code->length() < 4)) {
        std::fprintf(stderr, "ntool prefs-set: a custom access code has at least four characters\n");
        return false;
    }
    if (newCode) {
        settings->setObjectForKey(nullptr, kQVAgentAccessCodeHash);
        NSmartPtr<NNumber> now;
        NNumber::withDouble(NDate::absoluteNow(), now);
        settings->setObjectForKey(now, kQVAgentAccessCodeLastUpdateTS);
    }
    if (newCode || NIsEqual(key, kQVAgentAccessCodeMode))
        QVAgentPrefs::syncAccessCodeHash(settings);
    return true;
}

int prefsSetCommand(int argc, char** argv)
{
    std::string given;
    int first = 0;
    if (!ntoolprefs::takeStoreOption(argc, argv, "prefs-set", given, first))
        return 2;
    if (argc - first != 2) {
        std::fprintf(stderr, "usage: ntool prefs-set [--store FILE] KEY JSON\n");
        return 2;
    }
    NSmartPtr<NString> key;
    NString::withCString(argv[first], key);
    NSmartPtr<NString> type;
    if (key)
        typeOfStoredKey(key, type);
    if (!type) {
        std::fprintf(stderr, "ntool prefs-set: \"%s\" is not a stored setting\n", argv[first]);
        return 2;
    }
    NSmartPtr<NString> jsonText;
    NString::withCString(argv[first + 1], jsonText);
    NSmartPtr<NObject> json;
    if (!jsonText || NJSON::parse(jsonText, json).failed()) {
        std::fprintf(stderr, "ntool prefs-set: the value is no JSON\n");
        return 2;
    }
    NSmartPtr<NObject> value;
    if (!settingsValue(key, type, json, argv[first + 1], value))
        return 2;

    NSmartPtr<NString> path;
    ntoolprefs::storePath(given, path);
    if (!path) {
        std::fprintf(stderr, "ntool prefs-set: no store (no home folder)\n");
        return 1;
    }
    NSmartPtr<NAppSettingsFile> store = NMakeObject<NAppSettingsFile>(path.get());
    NSmartPtr<QVAgentSettings> settings;
    ntoolprefs::loadSettings(store, settings);
    if (!value)
        store->removeObjectForKey(key);
    if (!apply(settings, key, value))
        return 1;
    if (value && !isStoredNow(settings, key)) {
        std::fprintf(stderr, "ntool prefs-set: %s is not stored in the current modes; nothing written\n",
            key->utf8String());
        return 1;
    }
    NSmartPtr<NString> invalid;
    settings->firstInvalidKey(invalid);
    if (invalid)
        std::fprintf(stderr, "ntool prefs-set: warning: %s is not valid yet\n", invalid->utf8String());
    NResult result = QVAgentPrefs::save(kQVAgentPrefsVariantQuickConnect, settings, store);
    if (result.failed()) {
        std::fprintf(stderr, "ntool prefs-set: the store could not be written (%d)\n", result.m_code);
        return 1;
    }
    return 0;
}

NToolCommandRegistration gPrefsSet { "prefs-set",
    "[--store FILE] KEY JSON: sets one stored setting and saves the store", prefsSetCommand };

} // namespace
