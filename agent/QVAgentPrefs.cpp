#include "agent/QVAgentPrefs.h"

#include <cstdint>
#include <string>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/system/NAppSettings.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NMutableString.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"

#define kModule "QVAgentPrefs"

namespace {

constexpr int32_t kLowestPort = 1;
constexpr int32_t kHighestPort = 65535;
// A stored lifetime below this is raised to it; negative ones never expire.
constexpr int32_t kShortestStoredTimeout = 3600;
// A custom code of an older record needs at least this many characters.
constexpr uint64_t kShortestCustomCode = 4;

void appendEntry(NMutableArray* schema, NString* id, NString* exportID, NString* type)
{
    NSmartPtr<NMutableDictionary> entry;
    NMutableDictionary::create(entry);
    entry->setObjectForKey(type, kQVAgentPrefsEntryType);
    entry->setObjectForKey(id, kQVAgentPrefsEntryID);
    if (exportID)
        entry->setObjectForKey(exportID, kQVAgentPrefsEntryExportID);
    schema->addObject(entry);
}

void appendAccessCodeEntries(NMutableArray* schema, QVAgentSettings* settings, bool forGateway)
{
    NString* const code = NSTR("access_code_value");
    NString* const hash = NSTR("access_code_hash");
    NString* const timeout = NSTR("access_code_expiration_time");
    if (!settings) {
        appendEntry(schema, kQVAgentAccessCode, code, kQVAgentPrefsTypeString);
        appendEntry(schema, kQVAgentAccessCodeHash, hash, kQVAgentPrefsTypeString);
        appendEntry(schema, kQVAgentAccessCodeExpirationTimeout, timeout, kQVAgentPrefsTypeDouble);
        if (!forGateway) {
            appendEntry(schema, kQVAgentAccessCodeCrypted, nullptr, kQVAgentPrefsTypeString);
            appendEntry(schema, kQVAgentAccessCodeLastUpdateTS, nullptr, kQVAgentPrefsTypeInt);
        }
        return;
    }
    int32_t mode = settings->accessCodeMode();
    if (forGateway) {
        if (mode == kQVAccessCodeModeCustom)
            appendEntry(schema, kQVAgentAccessCodeHash, hash, kQVAgentPrefsTypeString);
        else if (mode == kQVAccessCodeModeAutomatic)
            appendEntry(schema, kQVAgentAccessCodeExpirationTimeout, timeout, kQVAgentPrefsTypeDouble);
        return;
    }
    if (mode == kQVAccessCodeModeCustom) {
        appendEntry(schema, kQVAgentAccessCodeHash, hash, kQVAgentPrefsTypeString);
    } else if (mode == kQVAccessCodeModeAutomatic) {
        appendEntry(schema, kQVAgentAccessCodeCrypted, nullptr, kQVAgentPrefsTypeString);
        appendEntry(schema, kQVAgentAccessCodeExpirationTimeout, timeout, kQVAgentPrefsTypeDouble);
    }
    appendEntry(schema, kQVAgentAccessCodeLastUpdateTS, nullptr, kQVAgentPrefsTypeInt);
}

bool isPortListKey(NString* key)
{
    return NIsEqual(key, kQVAgentListenUDPPorts) || NIsEqual(key, kQVAgentListenTCPPorts);
}

bool isTextListKey(NString* key)
{
    return NIsEqual(key, kQVAgentAdditionalCandidates) || NIsEqual(key, kQVAgentDirectWhitelistAddrs)
        || NIsEqual(key, kQVAgentDirectBlacklistAddrs);
}

bool isNumberType(NString* type)
{
    return NIsEqual(type, kQVAgentPrefsTypeBool) || NIsEqual(type, kQVAgentPrefsTypeInt)
        || NIsEqual(type, kQVAgentPrefsTypeDouble);
}

// Floating values saturate when converted; integers must fit as they are.
bool fitsInt32(NNumber* number)
{
    if (!number->isInteger())
        return true;
    if (number->type() == NNumber::kUInt64)
        return number->uint64Value() <= uint64_t(INT32_MAX);
    return number->int64Value() >= INT32_MIN && number->int64Value() <= INT32_MAX;
}

bool isPortSpace(NChar unit)
{
    return unit == ' ' || unit == '\t' || unit == '\n' || unit == '\r';
}

// A decimal port: optional white space, an optional sign, digits, optional
// white space. The value is bounded while it is read, so no run of digits
// can wrap around into the range.
bool parsePort(NString* text, int32_t* port)
{
    const NChar* units = text->characters();
    uint64_t length = text->length();
    uint64_t i = 0;
    while (i < length && isPortSpace(units[i]))
        ++i;
    bool negative = false;
    if (i < length && (units[i] == '+' || units[i] == '-'))
        negative = units[i++] == '-';
    uint64_t firstDigit = i;
    int64_t value = 0;
    while (i < length && units[i] >= '0' && units[i] <= '9') {
        if (value <= kHighestPort)
            value = value * 10 + (units[i] - '0');
        ++i;
    }
    if (i == firstDigit)
        return false;
    while (i < length && isPortSpace(units[i]))
        ++i;
    if (i != length || negative || value < kLowestPort || value > kHighestPort)
        return false;
    *port = int32_t(value);
    return true;
}


// An immutable copy of text built in place.
void frozen(NMutableString* text, NSmartPtr<NString>& out)
{
    NSmartPtr<NObject> copy;
    text->copy(copy);
    out = NCast<NString>(copy);
}

void trimmed(NString* piece, NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> trimmedText;
    piece->stringByTrimmingWhitespace(trimmedText);
    frozen(trimmedText, out);
}

// The elements joined by ",", each written by `append`, which answers false
// for an element it cannot write (left out). A separator goes in only once
// the text is not empty. Null for null.
template<typename Append>
void joinList(NArray* list, Append append, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!list)
        return;
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    for (uint64_t i = 0; i < list->count(); ++i) {
        uint64_t before = text->length();
        if (before > 0)
            text->appendUTF8String(",");
        if (!append(list->objectAtIndexNoRetain(i), text.get())) {
            text->deleteCharactersInRange(before, text->length() - before);
            NLog(kModule, nullptr, 1, "list element %llu has no text form, left out", (unsigned long long)i);
        }
    }
    frozen(text, out);
}

// The pieces of a comma-joined text, each turned into an element by
// `convert`; null for null or when any piece gives none.
template<typename Convert>
void splitList(NString* text, Convert convert, NSmartPtr<NMutableArray>& out)
{
    out = nullptr;
    if (!text)
        return;
    NSmartPtr<NMutableArray> pieces;
    text->componentsSeparatedByString(NSTR(","), pieces);
    NSmartPtr<NMutableArray> elements;
    NMutableArray::create(elements);
    for (uint64_t i = 0; i < pieces->count(); ++i) {
        NSmartPtr<NObject> element;
        convert(static_cast<NString*>(pieces->objectAtIndexNoRetain(i)), element);
        if (!element)
            return;
        elements->addObject(element);
    }
    out = elements;
}

// The older access-code record: a property list of mode, timeout and code.
// Only a complete, consistent record changes `info`.
bool decodeOldAccessCode(NObject* stored, QVAgentAccessCodeSettings& info)
{
    NData* data = NCast<NData>(stored);
    if (!data)
        return false;
    NSmartPtr<NObject> root;
    NPropertyList::withBinaryData(data, root);
    NDictionary* record = NCast<NDictionary>(root);
    if (!record)
        return false;
    NSmartPtr<NNumber> mode;
    NSmartPtr<NNumber> timeout;
    NSmartPtr<NString> code;
    record->getNumber(kQVAgentAccessCodeMode, mode);
    record->getNumber(kQVAgentAccessCodeExpirationTimeout, timeout);
    record->getString(kQVAgentAccessCode, code);
    if (!mode)
        return false;
    switch (mode->intValue()) {
    case kQVAccessCodeModeAutomatic: {
        if (!timeout)
            return false;
        int32_t lifetime = timeout->intValue();
        if (lifetime != kQVAccessCodeExpiresAfterOneHour && lifetime != kQVAccessCodeExpiresAfterSixHours
            && lifetime != kQVAccessCodeExpiresAfterOneDay && lifetime != kQVAccessCodeExpiresAfterOneWeek
            && lifetime != kQVAccessCodeNeverExpires)
            return false;
        info.m_expirationTimeout = lifetime;
        info.m_accessCode = code;
        hashAccessCode(code, info.m_accessCodeHash);
        break;
    }
    case kQVAccessCodeModeCustom:
        if (!code || code->length() < kShortestCustomCode)
            return false;
        info.m_expirationTimeout = kQVAccessCodeNeverExpires;
        hashAccessCode(code, info.m_accessCodeHash);
        info.m_accessCode = nullptr;
        break;
    case kQVAccessCodeModeDisabled:
        info.m_accessCodeHash = nullptr;
        info.m_accessCode = nullptr;
        break;
    default:
        return false;
    }
    info.m_mode = mode->intValue();
    return true;
}

// Takes the access code over from the older record, or starts from the
// defaults when there is none or it cannot be read.
void takeOverOldAccessCode(NAppSettings* store, QVAgentSettings* settings)
{
    QVAgentAccessCodeSettings info;
    info.m_mode = kQVAccessCodeModeAutomatic;
    info.m_expirationTimeout = kQVAccessCodeExpiresAfterSixHours;
    info.m_lastUpdateTS = 0;
    NSmartPtr<NObject> record;
    store->objectForKey(kQVAgentSettingAC, record);
    bool decoded = false;
    if (record) {
        NLog(kModule, nullptr, 3, "We have old win32 ac settings");
        decoded = decodeOldAccessCode(record, info);
    }
    if (!decoded)
        NLog(kModule, nullptr, 2, "failed to decode AC settings, using defaults.");
    if (!info.m_accessCodeHash && info.m_accessCode)
        hashAccessCode(info.m_accessCode, info.m_accessCodeHash);
    settings->setAccessCodeInfo(info);
}

// The older services record: VNC and RDP services become the settings that
// advertise them.
void takeOverOldServices(NAppSettings* store, QVAgentSettings* settings)
{
    NSmartPtr<NObject> stored;
    store->objectForKey(kQVAgentServices, stored);
    NData* data = NCast<NData>(stored);
    if (!data)
        return;
    NSmartPtr<NObject> root;
    NPropertyList::withBinaryData(data, root);
    NArray* services = NCast<NArray>(root);
    if (!services)
        return;
    NSmartPtr<NMutableString> loaded;
    NMutableString::create(loaded);
    for (uint64_t i = 0; i < services->count(); ++i) {
        NDictionary* service = NCast<NDictionary>(services->objectAtIndexNoRetain(i));
        if (!service)
            continue;
        NSmartPtr<NString> type;
        service->getString(NSTR("serviceType"), type);
        int32_t port = service->intForKey(NSTR("servicePort"));
        bool online = service->boolForKey(NSTR("serviceIsOnline"));
        if (loaded->length() > 0)
            loaded->appendUTF8String(", ");
        NSmartPtr<NString> shown;
        NString::withFormat(shown, "%N:%d %s", type, port, online ? "online" : "offline");
        loaded->appendString(shown);
        if (NIsEqual(type, NSTR("vnc"))) {
            settings->props()->setBoolForKey(true, kQVAgentEnableVNC);
            settings->setIntForKey(port, kQVAgentVNCPort);
        } else if (NIsEqual(type, NSTR("rdp"))) {
            settings->props()->setBoolForKey(true, kQVAgentEnableRDP);
            settings->setIntForKey(port, kQVAgentRDPPort);
        }
    }
    NLog(kModule, nullptr, 2, "services loaded [%N].", loaded);
}

} // namespace

void QVAgentPrefs::schema(int32_t variant, bool forGateway, NSmartPtr<NMutableArray>& out)
{
    schemaForSettings(nullptr, variant, forGateway, out);
}

void QVAgentPrefs::schemaForSettings(QVAgentSettings* settings, int32_t variant, bool forGateway,
    NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    NMutableArray* schema = out.get();
    bool full = variant == kQVAgentPrefsVariantFull;
    NString* const boolType = kQVAgentPrefsTypeBool;
    NString* const intType = kQVAgentPrefsTypeInt;
    NString* const stringType = kQVAgentPrefsTypeString;

    if (full) {
        appendEntry(schema, kQVAgentShouldStart, NSTR("should_connect_after_start"), boolType);
        if (forGateway)
            appendEntry(schema, kQVAgentACL, NSTR("trusted_users"), stringType);
        appendEntry(schema, kQVAgentEnableVNC, NSTR("enable_vnc"), boolType);
        appendEntry(schema, kQVAgentVNCPort, NSTR("vnc_port"), intType);
        appendEntry(schema, kQVAgentEnableRDP, NSTR("enable_rdp"), boolType);
        appendEntry(schema, kQVAgentRDPPort, NSTR("rdp_port"), intType);
        appendEntry(schema, kQVAgentLocationReporting, NSTR("enable_location_tracking"), boolType);
        appendEntry(schema, kQVAgentSystemReporting, NSTR("enable_system_reports"), boolType);
        appendEntry(schema, kQVAgentSettingSystemActions, NSTR("enable_system_actions"), boolType);
        if (!forGateway)
            appendEntry(schema, kQVAgentSettingRemoteConsole, NSTR("enable_remote_console"), boolType);
        appendEntry(schema, kQVAgentSettingScreenshot, NSTR("enable_screenshots"), boolType);
        appendEntry(schema, kQVAgentSettingChat, NSTR("enable_chat"), boolType);
        appendEntry(schema, kQVAgentSettingAutoUpdate, NSTR("enable_auto_update"), boolType);
        appendEntry(schema, kQVAgentSettingQVP2, NSTR("enable_qvp"), boolType);
        appendEntry(schema, kQVAgentSettingQVPFT, NSTR("enable_qvpft"), boolType);
        appendEntry(schema, kQVAgentAllowTrustedWithoutAuth, nullptr, boolType);
    }

    appendEntry(schema, kQVAgentAccessCodeMode, NSTR("access_code_type"), stringType);
    appendAccessCodeEntries(schema, settings, forGateway);
    appendEntry(schema, kQVAgentSettingGSURL1New, NSTR("gs_url"), stringType);
    appendEntry(schema, kQVAgentConfigVersion, nullptr, stringType);
    appendEntry(schema, kQVAgentConfigToken, nullptr, stringType);
    appendEntry(schema, kQVAgentProxyMode, nullptr, stringType);

    bool withProxy = true;
    if (settings) {
        NSmartPtr<NString> proxy;
        settings->proxyMode(proxy);
        withProxy = NIsEqual(proxy, kQVAgentProxyModeHTTP) || NIsEqual(proxy, kQVAgentProxyModeCustom);
    }
    if (withProxy) {
        appendEntry(schema, kQVAgentProxyHost, nullptr, stringType);
        appendEntry(schema, kQVAgentProxyPort, nullptr, intType);
        appendEntry(schema, kQVAgentProxyUsername, nullptr, stringType);
        appendEntry(schema, kQVAgentProxyPassword, nullptr, stringType);
    }

    if (!forGateway)
        appendEntry(schema, kQVAgentLastImportedDigest, nullptr, kQVAgentPrefsTypeData);
    appendEntry(schema, kQVAgentDisableOpenCL, nullptr, boolType);
    appendEntry(schema, kQVAgentDisableHWH264, nullptr, boolType);
    appendEntry(schema, kQVAgentEnableScreenSharing, nullptr, boolType);
    appendEntry(schema, kQVAgentCheckForUpdatesAutomatically, nullptr, boolType);
    appendEntry(schema, kQVAgentEnableConnectionInformer, nullptr, boolType);
    appendEntry(schema, kQVAgentHideTrayIconIfNotControlled, nullptr, boolType);
    appendEntry(schema, kQVAgentSettingsPasswordType, nullptr, stringType);

    bool withPasswordHash = true;
    if (settings) {
        NSmartPtr<NString> passwordType;
        settings->stringForKey(kQVAgentSettingsPasswordType, passwordType);
        withPasswordHash = NIsEqual(passwordType, kQVAgentSettingsPasswordTypePassword);
    }
    if (withPasswordHash)
        appendEntry(schema, kQVAgentSettingsPasswordHash, nullptr, stringType);

    appendEntry(schema, kQVAgentDisableUDP, nullptr, boolType);
    appendEntry(schema, kQVAgentDisableLocalTCP, nullptr, boolType);
    appendEntry(schema, kQVAgentListenUDPPorts, nullptr, stringType);
    appendEntry(schema, kQVAgentListenTCPPorts, nullptr, stringType);
    appendEntry(schema, kQVAgentAdditionalCandidates, nullptr, stringType);

    if (!full)
        return;
    NString* const sessionAndDirectBools[] = {
        kQVAgentForceSingleKobaSession,
        kQVAgentLockScreenOnConsoleSessionDisconnect,
        kQVAgentAllowAskForKobaOrFT,
        kQVAgentAllowKobaSessionCreation,
        kQVAgentAllowAdminConnectAnyKobaSession,
        kQVAgentDisableClipboardSynchronization,
        kQVAgentEnableCloudConnections,
        kQVAgentEnableDirectConnections,
        kQVAgentAllowDirectKobaRC,
        kQVAgentAllowDirectKobaFT,
        kQVAgentAllowDirectTCP,
        kQVAgentAllowDirectUDP,
    };
    for (NString* key : sessionAndDirectBools)
        appendEntry(schema, key, nullptr, boolType);
    appendEntry(schema, kQVAgentDirectPort, nullptr, intType);
    appendEntry(schema, kQVAgentDirectPublishBonjour, nullptr, boolType);
    appendEntry(schema, kQVAgentDirectWhitelistAddrs, nullptr, stringType);
    appendEntry(schema, kQVAgentDirectBlacklistAddrs, nullptr, stringType);
    if (!forGateway) {
        appendEntry(schema, kQVAgentIsPolicyDeployed, nullptr, boolType);
        appendEntry(schema, kQVAgentIsPolicyEnabled, nullptr, boolType);
    }
}

void QVAgentPrefs::load(int32_t variant, NAppSettings* store, QVAgentSettings* settings)
{
    if (!store || !settings)
        return;
    NSmartPtr<NMutableArray> entries;
    schema(variant, false, entries);
    for (uint64_t i = 0; i < entries->count(); ++i) {
        NDictionary* entry = NCast<NDictionary>(entries->objectAtIndexNoRetain(i));
        NSmartPtr<NString> id;
        NSmartPtr<NString> type;
        entry->getString(kQVAgentPrefsEntryID, id);
        entry->getString(kQVAgentPrefsEntryType, type);
        NSmartPtr<NObject> stored;
        store->objectForKey(id, stored);
        if (!stored)
            continue;
        // A number edited into text by hand has no meaning for a switch or
        // a count: leave the setting alone. The value itself may be a
        // secret, so only the key is named.
        if (isNumberType(type) && !NCast<NNumber>(stored)) {
            NLog(kModule, nullptr, 1, "stored value of %N is no number, ignored", id);
            continue;
        }
        NSmartPtr<NObject> value;
        valueFromStore(id, stored, type, value);
        if (!value && isNumberType(type)) {
            NLog(kModule, nullptr, 1, "stored value of %N is out of range, ignored", id);
            continue;
        }
        if (!value && (isPortListKey(id) || isTextListKey(id)))
            NLog(kModule, nullptr, 1, "stored list %N cannot be read, dropped", id);
        settings->setObjectForKey(value, id);
    }

    if (store->hasObjectForKey(kQVAgentAccessCodeMode))
        syncAccessCodeHash(settings);
    else
        takeOverOldAccessCode(store, settings);

    int32_t timeout = settings->accessCodeExpirationTimeout();
    if (timeout >= 0 && timeout < kShortestStoredTimeout)
        settings->setIntForKey(kShortestStoredTimeout, kQVAgentAccessCodeExpirationTimeout);

    takeOverOldServices(store, settings);
}

NResult QVAgentPrefs::save(int32_t variant, QVAgentSettings* settings, NAppSettings* store)
{
    if (!store || !settings)
        return NResult { kNResultInvalidArguments };
    NLog(kModule, nullptr, 3, "saving prefs old");
    NSmartPtr<NMutableArray> entries;
    schemaForSettings(settings, variant, false, entries);
    for (uint64_t i = 0; i < entries->count(); ++i) {
        NDictionary* entry = NCast<NDictionary>(entries->objectAtIndexNoRetain(i));
        NSmartPtr<NString> id;
        entry->getString(kQVAgentPrefsEntryID, id);
        NSmartPtr<NObject> value;
        settings->exportValueForKey(id, value);
        if (!value) {
            store->removeObjectForKey(id);
            continue;
        }
        NSmartPtr<NObject> stored;
        valueForStore(id, value, stored);
        store->setOrRemoveObjectForKey(stored, id);
    }
    store->removeObjectForKey(kQVAgentServices);
    NResult result = store->synchronize();
    if (result.failed())
        NLog(kModule, nullptr, 1, "failed to save prefs.");
    return result;
}

void QVAgentPrefs::valueForStore(NString* key, NObject* value, NSmartPtr<NObject>& out)
{
    out = nullptr;
    NSmartPtr<NString> text;
    if (isPortListKey(key)) {
        formatPortList(NCast<NArray>(value), text);
        out = text.get();
        return;
    }
    if (isTextListKey(key)) {
        formatTextList(NCast<NArray>(value), text);
        out = text.get();
        return;
    }
    out = value;
}

void QVAgentPrefs::valueFromStore(NString* key, NObject* stored, NString* type, NSmartPtr<NObject>& out)
{
    out = nullptr;
    NString* text = NCast<NString>(stored);
    NSmartPtr<NMutableArray> list;
    if (isPortListKey(key)) {
        parsePortList(text, list);
        out = list.get();
        return;
    }
    if (NIsEqual(key, kQVAgentAdditionalCandidates)) {
        parseCandidateList(text, list);
        out = list.get();
        return;
    }
    if (isTextListKey(key)) {
        parseHostList(text, list);
        out = list.get();
        return;
    }

    NNumber* number = NCast<NNumber>(stored);
    NSmartPtr<NNumber> converted;
    if (NIsEqual(type, kQVAgentPrefsTypeBool)) {
        if (number)
            NNumber::withBool(number->boolValue(), converted);
        out = converted.get();
    } else if (NIsEqual(type, kQVAgentPrefsTypeInt)) {
        // An integer beyond 32 bits would wrap into some unrelated value (a
        // port, a lifetime): it does not convert.
        if (number && fitsInt32(number))
            NNumber::withInt(number->intValue(), converted);
        out = converted.get();
    } else if (NIsEqual(type, kQVAgentPrefsTypeDouble)) {
        if (number)
            NNumber::withDouble(number->doubleValue(), converted);
        out = converted.get();
    } else if (NIsEqual(type, kQVAgentPrefsTypeString) || NIsEqual(type, kQVAgentPrefsTypeData)) {
        out = stored;
    }
}

void QVAgentPrefs::formatPortList(NArray* list, NSmartPtr<NString>& out)
{
    joinList(list, [](NObject* element, NMutableString* text) {
        NNumber* port = NCast<NNumber>(element);
        if (port)
            text->appendCString(std::to_string(port->intValue()).c_str(), kNStringEncodingUTF8);
        return port != nullptr;
    }, out);
}

void QVAgentPrefs::formatTextList(NArray* list, NSmartPtr<NString>& out)
{
    joinList(list, [](NObject* element, NMutableString* text) {
        NString* piece = NCast<NString>(element);
        if (piece)
            text->appendString(piece);
        return piece != nullptr;
    }, out);
}

void QVAgentPrefs::parsePortList(NString* text, NSmartPtr<NMutableArray>& out)
{
    splitList(text, [](NString* piece, NSmartPtr<NObject>& element) {
        int32_t port = 0;
        if (!parsePort(piece, &port))
            return;
        NSmartPtr<NNumber> number;
        NNumber::withInt(port, number);
        element = number.get();
    }, out);
}

void QVAgentPrefs::parseCandidateList(NString* text, NSmartPtr<NMutableArray>& out)
{
    splitList(text, [](NString* piece, NSmartPtr<NObject>& element) {
        NSmartPtr<NURL> url;
        NURL::withString(piece, url);
        if (!url)
            return;
        NSmartPtr<NString> candidate;
        trimmed(piece, candidate);
        element = candidate.get();
    }, out);
}

void QVAgentPrefs::parseHostList(NString* text, NSmartPtr<NMutableArray>& out)
{
    splitList(text, [](NString* piece, NSmartPtr<NObject>& element) {
        NSmartPtr<NString> host;
        trimmed(piece, host);
        element = host.get();
    }, out);
}

void QVAgentPrefs::syncAccessCodeHash(QVAgentSettings* settings)
{
    if (!settings)
        return;
    NSmartPtr<NString> code;
    settings->accessCode(code);
    switch (settings->accessCodeMode()) {
    case kQVAccessCodeModeAutomatic: {
        NSmartPtr<NString> hash;
        if (code)
            hashAccessCode(code, hash);
        settings->setObjectForKey(hash, kQVAgentAccessCodeHash);
        break;
    }
    case kQVAccessCodeModeCustom: {
        NSmartPtr<NString> hash;
        settings->accessCodeHash(hash);
        if (!hash && code) {
            hashAccessCode(code, hash);
            settings->setObjectForKey(hash, kQVAgentAccessCodeHash);
        }
        settings->setObjectForKey(nullptr, kQVAgentAccessCode);
        break;
    }
    default:
        break;
    }
}
