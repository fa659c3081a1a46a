#include "agent/QVASettingsManager.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>

#include "ZuShared/coding/NNumberText.h"
#include "ZuShared/coding/NPropertyListINI.h"
#include "ZuShared/coding/NSHA.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NLocalizedString.h"
#include "ZuShared/text/NMutableString.h"
#include "agent/QVAgentPrefs.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"

#define kModule "SettingsMgr"

namespace {

// A custom code needs at least this many characters.
constexpr uint64_t kSettingsShortestCustomCode = 4;

#define kSettingsCodeExportID NSTR("access_code_value")
#define kSettingsHashExportID NSTR("access_code_hash")

struct SettingsNamedNumber {
    const char* text;
    int32_t value;
};

constexpr SettingsNamedNumber kSettingsModes[] = {
    { "auto", kQVAccessCodeModeAutomatic },
    { "custom", kQVAccessCodeModeCustom },
    { "disabled", kQVAccessCodeModeDisabled },
};

constexpr SettingsNamedNumber kSettingsTimeouts[] = {
    { "1 hour", kQVAccessCodeExpiresAfterOneHour },
    { "6 hours", kQVAccessCodeExpiresAfterSixHours },
    { "1 day", kQVAccessCodeExpiresAfterOneDay },
    { "1 week", kQVAccessCodeExpiresAfterOneWeek },
    { "never", kQVAccessCodeNeverExpires },
};

struct SettingsComment {
    NString* key;
    const char* text;
};

const SettingsComment kSettingsComments[] = {
    { kQVAgentAccessCodeMode,
        "Access Code\n Possible type values are:\n    auto:     <access_code_expiration_time> key must be present and "
        "have one of the possible values [1 hour, 6 hours, 1 day, 1 week, never]\n              example:\n\n"
        "              access_code_type=auto\n              access_code_expiration_time=6 hours\n\n"
        "    custom:   <access_code_value> key must be present and have at least four-symbol value\n"
        "              example:\n\n              access_code_type=custom\n"
        "              access_code_hash=<access_code_hash> obtained from Agent\n\n"
        "    disabled: user has to log in using system logon, no additional keys are required." },
    { kQVAgentACL, "Comma-separated trusted user list" },
    { kQVAgentSystemReporting, "Hub permissions" },
    { kQVAgentSettingQVP2, "Enable KOBA remote control" },
    { kQVAgentSettingQVPFT, "Enable KOBA file transfer" },
    { kQVAgentAllowTrustedWithoutAuth, "Allow trusted users to use KOBA connections without authenticating" },
    { kQVAgentEnableVNC, "Enable Apple Screen Sharing" },
    { kQVAgentEnableRDP, "If RDP is enabled then <rdp_port> key must be present." },
    { kQVAgentProxyMode,
        "Network Settings\n Possible mode values are:\n    none:   default (no proxy on Windows/Linux or system proxy on "
        "Mac OS X)\n    custom: SOCKS5 proxy\n            <proxy_host> and <proxy_port> keys must be present\n"
        "            <proxy_username> and <proxy_password> keys are optional\n            example:\n\n"
        "            proxy_mode=custom\n            proxy_host=127.0.0.1\n            proxy_port=45678\n"
        "            proxy_username=user\n            proxy_password=password" },
    { kQVAgentHideTrayIconIfNotControlled, "Agent Settings" },
    { kQVAgentSettingsPasswordType,
        "Security Settings\n Possible type values are:\n    none: no auth is required to change settings\n"
        "    admin: administrator account credentials are required to make changes\n"
        "    password: agent will ask to enter custom password; <settings_password_hash> key is mandatory\n"
        "    disabled: agent configuration change is completely disabled" },
    { kQVAgentDisableDD, "Disables Desktop Duplication capture module" },
    { kQVAgentDisableOpenCL, "Disables OpenCL" },
    { kQVAgentDisableHWH264, "Disables hardware H.264 encoding" },
    { kQVAgentDisableDemoforge, "Disables DemoForge mirror driver module" },
    { kQVAgentSettingGSURL1New, "Morvane Sundrell Gateway" },
    { kQVAgentEnableScreenSharing, "Enables Apple Screen Sharing in macOS System Preferences (once when installing)" },
    { kQVAgentForceSingleKobaSession,
        "If enabled, only one user can have KOBA session to given computer simultaneously" },
    { kQVAgentLockScreenOnConsoleSessionDisconnect,
        "If enabled, the computer is automatically locked when user disconnects from console session" },
    { kQVAgentAllowAskForKobaOrFT,
        "If enabled, non-trusted users are allowed to ask for permission to connect with KOBA or do file transfer" },
    { kQVAgentAllowAdminConnectAnyKobaSession,
        "If enabled, user connected with system administrator credentials using KOBA can connect to any non-admin "
        "system user session" },
    { kQVAgentAllowKobaSessionCreation,
        "[macOS ONLY] If enabled, user connected with system credentials using KOBA will be given an opportunity to "
        "create new system session to work" },
    { kQVAgentDisableUDP, "Disables UDP communication" },
    { kQVAgentDisableLocalTCP, "Disables usage of local area network TCP endpoints" },
};

struct SettingsInvalidKeyMessage {
    NString* key;
    const char* text;
};

const SettingsInvalidKeyMessage kSettingsInvalidKeyMessages[] = {
    { kQVAgentAccessCodeHash, "Bad or missing access code value" },
    { kQVAgentAccessCodeExpirationTimeout, "Bad or missing access code timeout value" },
    { kQVAgentAccessCodeMode, "Bad access code mode value" },
    { kQVAgentProxyHost, "Missing proxy host value" },
    { kQVAgentProxyPort, "Bad or missing proxy port value" },
    { kQVAgentProxyMode, "Select 'none' or 'custom' as a proxy" },
    { kQVAgentVNCPort, "Bad or missing VNC port value" },
    { kQVAgentRDPPort, "Bad or missing RDP port value" },
    { kQVAgentSettingsPasswordHash, "Missing settings password hash value" },
    { kQVAgentDirectPort, "Bad or missing direct KOBA port value" },
};

// The export ids whose values are secrets: the log shows them redacted.
NString* const kSettingsSecretExportIDs[] = {
    kSettingsCodeExportID,
    kSettingsHashExportID,
    kQVAgentProxyPassword,
    kQVAgentSettingsPasswordHash,
    kQVAgentConfigToken,
};

const char* const kSettingsLocalisationComment = "[Mac] Settings import - error message";

void settingsLocalized(const char* englishText, NSmartPtr<NString>& out)
{
    NLocalizedString(englishText, kSettingsLocalisationComment, out);
}

void settingsFrozen(NMutableString* text, NSmartPtr<NString>& out)
{
    NSmartPtr<NObject> copy;
    text->copy(copy);
    out = NCast<NString>(copy);
}

void settingsLowercase(NString* text, NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> lower;
    text->lowercaseString(lower);
    settingsFrozen(lower, out);
}

bool settingsNamedNumber(NString* low, const SettingsNamedNumber* table, size_t count, int32_t* value)
{
    for (size_t i = 0; i < count; ++i) {
        if (low->compareCString(table[i].text, kNStringEncodingUTF8) == 0) {
            *value = table[i].value;
            return true;
        }
    }
    return false;
}

bool settingsNumberName(int32_t value, const SettingsNamedNumber* table, size_t count, NSmartPtr<NObject>& out)
{
    for (size_t i = 0; i < count; ++i) {
        if (table[i].value == value) {
            NSmartPtr<NString> text;
            NString::withCString(table[i].text, text);
            out = text.get();
            return true;
        }
    }
    return false;
}

// The text with the units in [from, to) lower-cased.
void settingsLowercaseRange(NString* text, uint64_t from, uint64_t to, NSmartPtr<NString>& out)
{
    NSmartPtr<NString> head, middle, tail, lowMiddle;
    text->substringToIndex(from, head);
    text->substringWithRange(from, to - from, middle);
    text->substringFromIndex(to, tail);
    settingsLowercase(middle, lowMiddle);
    NSmartPtr<NMutableString> joined;
    NMutableString::create(joined);
    joined->appendString(head);
    joined->appendString(lowMiddle);
    joined->appendString(tail);
    settingsFrozen(joined, out);
}

// A gateway address trimmed, with only its scheme and host lower-cased: a
// custom gateway's path, query and user name may be case-sensitive. Null
// when the text is no URL.
void settingsGatewayAddress(NString* value, NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NMutableString> trimmedText;
    value->stringByTrimmingWhitespace(trimmedText);
    NSmartPtr<NString> text;
    settingsFrozen(trimmedText, text);
    uint64_t length = text->length();
    uint64_t colon = 0;
    while (colon < length && text->characterAtIndex(colon) != ':')
        ++colon;
    if (colon == length)
        return;
    NSmartPtr<NString> lowered;
    settingsLowercaseRange(text, 0, colon, lowered);
    // The authority follows "://": its host is after the last "@" and runs
    // to the first "/", "?" or "#".
    if (colon + 2 < length && lowered->characterAtIndex(colon + 1) == '/'
        && lowered->characterAtIndex(colon + 2) == '/') {
        uint64_t start = colon + 3;
        uint64_t end = start;
        uint64_t host = start;
        while (end < length) {
            NChar unit = lowered->characterAtIndex(end);
            if (unit == '/' || unit == '?' || unit == '#')
                break;
            if (unit == '@')
                host = end + 1;
            ++end;
        }
        NSmartPtr<NString> withHost;
        settingsLowercaseRange(lowered, host, end, withHost);
        lowered = withHost;
    }
    NSmartPtr<NURL> url;
    NURL::withString(lowered, url);
    if (url)
        out = lowered;
}

// A decimal number that is the whole text, truncated toward zero; false
// for anything else and for values outside the 32-bit range.
bool settingsTruncatedNumber(NString* low, int32_t* value)
{
    std::string text = low->stdString();
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double number = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE)
        return false;
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end != '\0' || !std::isfinite(number))
        return false;
    double truncated = std::trunc(number);
    if (truncated < double(INT32_MIN) || truncated > double(INT32_MAX))
        return false;
    *value = int32_t(truncated);
    return true;
}

// The INI text form of a pushed value: texts as they are, numbers as the
// writer prints them, lists as their elements' texts joined by ",".
bool settingsTextForm(NObject* value, bool allowList, NMutableString* out)
{
    if (NString* text = NCast<NString>(value)) {
        out->appendString(text);
        return true;
    }
    if (NNumber* number = NCast<NNumber>(value)) {
        std::string text;
        if (!NNumberText(number, text))
            return false;
        out->appendUTF8String(text.c_str());
        return true;
    }
    NArray* list = NCast<NArray>(value);
    if (!list || !allowList)
        return false;
    for (uint64_t i = 0; i < list->count(); ++i) {
        if (i)
            out->appendUTF8String(",");
        if (!settingsTextForm(list->objectAtIndexNoRetain(i), false, out))
            return false;
    }
    return true;
}

bool settingsHasKey(NDictionary* dictionary, NString* key)
{
    NSmartPtr<NObject> value;
    dictionary->objectForKey(key, value);
    return value != nullptr;
}

void settingsEntryText(NDictionary* entry, NString* key, NSmartPtr<NString>& out)
{
    entry->getString(key, out);
}

} // namespace

QVASettingsManager::QVASettingsManager()
{
    NMutableDictionary::create(m_comments);
    for (const SettingsComment& comment : kSettingsComments) {
        NSmartPtr<NString> text;
        NLocalizedString(comment.text, "[Mac] Settings export - comment", text);
        m_comments->setObjectForKey(text, comment.key);
    }
}

QVASettingsManager::~QVASettingsManager() = default;

void QVASettingsManager::setComment(NString* comment, NString* key)
{
    if (!comment || !key)
        return;
    m_comments->setObjectForKey(comment, key);
}

void QVASettingsManager::messageForInvalidKey(NString* key, NSmartPtr<NString>& out)
{
    out = key;
    for (const SettingsInvalidKeyMessage& message : kSettingsInvalidKeyMessages) {
        if (NIsEqual(key, message.key)) {
            settingsLocalized(message.text, out);
            return;
        }
    }
}

void QVASettingsManager::fail(const char* englishText, NString* key)
{
    NSmartPtr<NString> text;
    settingsLocalized(englishText, text);
    if (key)
        NString::withFormat(m_errorMessage, text.get(), key);
    else
        m_errorMessage = text;
}

void QVASettingsManager::exportText(NString* id, NObject* value, NSmartPtr<NObject>& out)
{
    out = nullptr;
    NSmartPtr<NString> text;
    if (NIsEqual(id, kQVAgentListenUDPPorts) || NIsEqual(id, kQVAgentListenTCPPorts)) {
        QVAgentPrefs::formatPortList(NCast<NArray>(value), text);
        out = text.get();
        return;
    }
    if (NIsEqual(id, kQVAgentAdditionalCandidates) || NIsEqual(id, kQVAgentDirectWhitelistAddrs)
        || NIsEqual(id, kQVAgentDirectBlacklistAddrs)) {
        QVAgentPrefs::formatTextList(NCast<NArray>(value), text);
        out = text.get();
        return;
    }
    if (NIsEqual(id, kQVAgentAccessCodeHash)) {
        out = NCast<NString>(value);
        return;
    }
    NNumber* number = NCast<NNumber>(value);
    if (NIsEqual(id, kQVAgentAccessCodeMode)) {
        if (number)
            settingsNumberName(number->intValue(), kSettingsModes, std::size(kSettingsModes), out);
        return;
    }
    if (NIsEqual(id, kQVAgentAccessCodeExpirationTimeout)) {
        // Only the lifetimes a person can choose have a text; a floating
        // value must be one of them exactly.
        if (number && number->doubleValue() == double(number->intValue()))
            settingsNumberName(number->intValue(), kSettingsTimeouts, std::size(kSettingsTimeouts), out);
        return;
    }
    out = value;
}

void QVASettingsManager::exportData(NArray* schema, QVAgentSettings* settings, NSmartPtr<NData>& out)
{
    out = nullptr;
    if (!settings)
        return;
    NSmartPtr<NObject> copied;
    settings->copy(copied);
    QVAgentSettings* copy = NCast<QVAgentSettings>(copied);
    NSmartPtr<NMutableArray> order;
    NMutableArray::create(order);
    NSmartPtr<NMutableDictionary> values, comments;
    NMutableDictionary::create(values);
    NMutableDictionary::create(comments);
    for (uint64_t i = 0; schema && i < schema->count(); ++i) {
        NDictionary* entry = NCast<NDictionary>(schema->objectAtIndexNoRetain(i));
        if (!entry)
            continue;
        NSmartPtr<NString> id, key;
        settingsEntryText(entry, kQVAgentPrefsEntryID, id);
        settingsEntryText(entry, kQVAgentPrefsEntryExportID, key);
        if (!id)
            continue;
        if (!key)
            key = id;
        NSmartPtr<NObject> value, text;
        copy->exportValueForKey(id, value);
        if (value)
            exportText(id, value, text);
        if (text)
            values->setObjectForKey(text, key);
        NSmartPtr<NString> comment;
        m_comments->getString(id, comment);
        if (comment)
            comments->setObjectForKey(comment, key);
        order->addObject(key);
    }
    NPropertyListINI::dataWithDictionary(values, order, NSTR("\n Agent settings\n"), comments, false, out);
}

NResult QVASettingsManager::exportFile(NArray* schema, QVAgentSettings* settings, NString* path)
{
    NSmartPtr<NData> data;
    exportData(schema, settings, data);
    if (!data || !path)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    NResult result = files->writeFile(path, data);
    if (result.failed())
        NLog(kModule, this, 1, "failed to write settings to %N", path);
    return result;
}

bool QVASettingsManager::importFile(NArray* schema, NString* path, QVAgentSettings* settings,
    NSmartPtr<NData>& digestOut)
{
    if (!path)
        return false;
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    NSmartPtr<NMutableData> data;
    if (files->readFile(path, data).failed() || !data) {
        NLog(kModule, this, 1, "cannot read settings file %N", path);
        return false;
    }
    return importData(schema, data, settings, digestOut);
}

bool QVASettingsManager::importData(NArray* schema, NData* data, QVAgentSettings* settings,
    NSmartPtr<NData>& digestOut)
{
    m_errorMessage = nullptr;
    NPropertyListINIError error;
    NSmartPtr<NDictionary> values;
    NPropertyListINI::dictionaryWithData(data, &error, values);
    if (!values) {
        m_errorLine = error.line;
        fail("Error while parsing the .ini file.");
        return false;
    }
    m_errorLine = -1;
    NSHA::sha256OfData(data, digestOut);
    return importValues(schema, values, settings);
}

bool QVASettingsManager::importDictionary(NArray* schema, NDictionary* values, QVAgentSettings* settings)
{
    m_errorMessage = nullptr;
    m_errorLine = -1;
    if (!values) {
        fail("Error while parsing the .ini file.");
        return false;
    }
    NSmartPtr<NMutableDictionary> texts;
    NMutableDictionary::create(texts);
    NSmartPtr<NMutableArray> keys;
    values->allKeys(keys);
    for (uint64_t i = 0; i < keys->count(); ++i) {
        NString* key = NCast<NString>(keys->objectAtIndexNoRetain(i));
        if (!key)
            continue;
        NSmartPtr<NObject> value;
        values->objectForKey(key, value);
        NSmartPtr<NMutableString> text;
        NMutableString::create(text);
        if (!settingsTextForm(value, true, text)) {
            NLog(kModule, this, 2, "value of %N has no text form, left out", key);
            continue;
        }
        // The file reader trims what it reads: so does a pushed value.
        NSmartPtr<NMutableString> trimmedText;
        text->stringByTrimmingWhitespace(trimmedText);
        NSmartPtr<NString> frozen;
        settingsFrozen(trimmedText, frozen);
        texts->setObjectForKey(frozen, key);
    }
    return importValues(schema, texts, settings);
}

bool QVASettingsManager::importValues(NArray* schema, NDictionary* values, QVAgentSettings* settings)
{
    if (!settings) {
        fail("Unknown value type");
        return false;
    }
    NSmartPtr<NObject> copied;
    values->mutableCopy(copied);
    NSmartPtr<NMutableDictionary> shown(NCast<NMutableDictionary>(copied.get()));
    for (NString* key : kSettingsSecretExportIDs) {
        NSmartPtr<NObject> value;
        shown->objectForKey(key, value);
        if (value)
            shown->setObjectForKey(NSTR("<REDACTED>"), key);
    }
    NLog(kModule, this, 3, "Settings preimport %N", shown.get());

    NSmartPtr<NMutableArray> ids;
    NMutableArray::create(ids);
    NSmartPtr<NMutableDictionary> results;
    NMutableDictionary::create(results);
    for (uint64_t i = 0; schema && i < schema->count(); ++i) {
        NDictionary* entry = NCast<NDictionary>(schema->objectAtIndexNoRetain(i));
        if (!entry)
            continue;
        NSmartPtr<NString> id, lookupKey, type;
        settingsEntryText(entry, kQVAgentPrefsEntryID, id);
        settingsEntryText(entry, kQVAgentPrefsEntryExportID, lookupKey);
        settingsEntryText(entry, kQVAgentPrefsEntryType, type);
        if (!id)
            continue;
        if (!lookupKey)
            lookupKey = id;
        NSmartPtr<NString> value;
        values->getString(lookupKey, value);
        if (!value)
            continue;
        NSmartPtr<NObject> result;
        importValue(id, lookupKey, value, type, result);
        if (!result) {
            NLog(kModule, this, 2, "Failed to convert value %N", id.get());
            return false;
        }
        if (!settingsHasKey(results, id))
            ids->addObject(id);
        results->setObjectForKey(result, id);
    }

    // A custom code given as its plain text takes effect: the hash is
    // derived from it even when the settings already hold one (an older,
    // maybe generated, hash would otherwise silently become the custom
    // code). A code too short to be one fails before anything changes.
    NSmartPtr<NNumber> mode;
    results->getNumber(kQVAgentAccessCodeMode, mode);
    int32_t effectiveMode = mode ? mode->intValue() : settings->accessCodeMode();
    NSmartPtr<NString> code;
    results->getString(kQVAgentAccessCode, code);
    bool derivesHash = false;
    if (effectiveMode == kQVAccessCodeModeCustom && code && !settingsHasKey(results, kQVAgentAccessCodeHash)) {
        if (code->length() < kSettingsShortestCustomCode) {
            messageForInvalidKey(kQVAgentAccessCodeHash, m_errorMessage);
            NLog(kModule, this, 2, "custom access code of %llu characters refused",
                (unsigned long long)code->length());
            return false;
        }
        derivesHash = true;
    }

    for (uint64_t i = 0; i < ids->count(); ++i) {
        NString* id = static_cast<NString*>(ids->objectAtIndexNoRetain(i));
        NSmartPtr<NObject> result;
        results->objectForKey(id, result);
        settings->setObjectForKey(result, id);
    }
    if (derivesHash)
        settings->setObjectForKey(nullptr, kQVAgentAccessCodeHash);
    settings->normalizeProxyMode();
    QVAgentPrefs::syncAccessCodeHash(settings);

    NSmartPtr<NString> invalid;
    settings->firstInvalidKey(invalid);
    if (invalid) {
        messageForInvalidKey(invalid, m_errorMessage);
        NLog(kModule, this, 2, "imported settings invalid at %N", invalid.get());
        return false;
    }
    return true;
}

void QVASettingsManager::importValue(NString* id, NString* lookupKey, NString* value, NString* type,
    NSmartPtr<NObject>& out)
{
    out = nullptr;
    NSmartPtr<NString> low;
    settingsLowercase(value, low);
    NSmartPtr<NNumber> number;
    NSmartPtr<NMutableArray> list;
    int32_t named = 0;

    if (NIsEqual(id, kQVAgentAccessCodeHash)) {
        out = value;
    } else if (NIsEqual(id, kQVAgentAccessCodeMode)) {
        if (!settingsNamedNumber(low, kSettingsModes, std::size(kSettingsModes), &named))
            return fail("Bad access code mode value");
        NNumber::withInt(named, number);
        out = number.get();
    } else if (NIsEqual(id, kQVAgentAccessCodeExpirationTimeout)) {
        if (!settingsNamedNumber(low, kSettingsTimeouts, std::size(kSettingsTimeouts), &named))
            return fail("Bad access code expiration timer value");
        NNumber::withInt(named, number);
        out = number.get();
    } else if (NIsEqual(id, kQVAgentACL)) {
        low->componentsSeparatedByString(NSTR(","), list);
        out = list.get();
    } else if (NIsEqual(id, kQVAgentSettingGSURL1New)) {
        NSmartPtr<NString> address;
        settingsGatewayAddress(value, address);
        if (!address)
            return fail("Bad gateway url value");
        out = address.get();
    } else if (NIsEqual(id, kQVAgentListenUDPPorts) || NIsEqual(id, kQVAgentListenTCPPorts)) {
        QVAgentPrefs::parsePortList(low, list);
        if (!list)
            return fail(NIsEqual(id, kQVAgentListenUDPPorts) ? "Bad UDP port list" : "Bad TCP port list");
        out = list.get();
    } else if (NIsEqual(id, kQVAgentAdditionalCandidates)) {
        QVAgentPrefs::parseCandidateList(low, list);
        if (!list)
            return fail("Bad candidates list");
        out = list.get();
    } else if (NIsEqual(id, kQVAgentDirectWhitelistAddrs) || NIsEqual(id, kQVAgentDirectBlacklistAddrs)) {
        QVAgentPrefs::parseHostList(low, list);
        out = list.get();
    } else if (NIsEqual(id, kQVAgentSettingsPasswordType)) {
        for (const char* accepted : { "none", "admin", "password", "disabled" }) {
            if (low->compareCString(accepted, kNStringEncodingUTF8) == 0)
                out = low.get();
        }
        if (!out)
            return fail("Select 'none', 'admin' or 'password' as a settings password type");
    } else if (NIsEqual(id, kQVAgentProxyMode)) {
        if (NIsEqual(low, kQVAgentProxyModeSystem))
            out = kQVAgentProxyModeNone;
        else
            out = low.get();
    } else if (NIsEqual(type, kQVAgentPrefsTypeBool)) {
        if (NIsEqual(low, NSTR("false")))
            NNumber::withBool(false, number);
        else if (NIsEqual(low, NSTR("true")))
            NNumber::withBool(true, number);
        else
            return fail("%N can be true or false", lookupKey);
        out = number.get();
    } else if (NIsEqual(type, kQVAgentPrefsTypeInt)) {
        int32_t parsed = 0;
        if (low->getInt(&parsed, 10).failed())
            return fail("%N must be an integer", lookupKey);
        NNumber::withInt(parsed, number);
        out = number.get();
    } else if (NIsEqual(type, kQVAgentPrefsTypeDouble)) {
        int32_t truncated = 0;
        if (!settingsTruncatedNumber(low, &truncated))
            return fail("%N must be a number", lookupKey);
        NNumber::withInt(truncated, number);
        out = number.get();
    } else if (NIsEqual(type, kQVAgentPrefsTypeString)) {
        out = value;
    } else {
        fail("Unknown value type");
    }
}
