#include "agent/QVAgentSettings.h"

#include "ZuShared/coding/NBase64.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "agent/MQVAgentDefaults.h"
#include "agent/QVAgentSettingsKeys.h"

#define kModule "QVAgentSettings"

namespace {

constexpr int64_t kLastPort = 65535;

bool isProxyWithAddress(NString* mode)
{
    return NIsEqual(mode, kQVAgentProxyModeCustom) || NIsEqual(mode, kQVAgentProxyModeHTTP);
}

bool isNonEmptyText(NString* text)
{
    return text && text->length() > 0;
}

} // namespace

QVAgentSettings::QVAgentSettings(MQVAgentDefaults* defaults)
    : m_defaults(defaults)
{
    NMutableDictionary::create(m_props);
}

QVAgentSettings::~QVAgentSettings() = default;

void QVAgentSettings::stringForKey(NString* key, NSmartPtr<NString>& out)
{
    m_props->getString(key, out);
    if (!out && m_defaults && m_defaults->defaultsDictionary())
        m_defaults->defaultsDictionary()->getString(key, out);
}

void QVAgentSettings::numberForKey(NString* key, NSmartPtr<NNumber>& out)
{
    m_props->getNumber(key, out);
    if (!out && m_defaults && m_defaults->defaultsDictionary())
        m_defaults->defaultsDictionary()->getNumber(key, out);
}

int32_t QVAgentSettings::intForKey(NString* key)
{
    NSmartPtr<NNumber> number;
    numberForKey(key, number);
    return number ? number->intValue() : 0;
}

bool QVAgentSettings::boolForKey(NString* key)
{
    NSmartPtr<NNumber> number;
    numberForKey(key, number);
    return number && number->boolValue();
}

double QVAgentSettings::doubleForKey(NString* key)
{
    NSmartPtr<NNumber> number;
    numberForKey(key, number);
    return number ? number->doubleValue() : 0.0;
}

void QVAgentSettings::setObjectForKey(NObject* value, NString* key)
{
    if (!NIsEqual(key, kQVAgentAccessCodeCrypted)) {
        m_props->setOrRemoveObjectForKey(value, key);
        return;
    }
    // The Base64 form only carries the code in and out; it is never kept.
    NSmartPtr<NData> bytes;
    if (NString* text = NCast<NString>(value))
        NBase64Decode(text, bytes);
    if (!bytes) {
        NLog(kModule, this, 2, "access code in Base64 is not valid, code removed");
        m_props->removeObjectForKey(kQVAgentAccessCode);
        return;
    }
    NSmartPtr<NString> code;
    NString::withData(bytes, kNStringEncodingUTF8, code);
    if (!code)
        NLog(kModule, this, 2, "access code in Base64 is not UTF-8, code removed");
    setObjectForKey(code, kQVAgentAccessCode);
}

void QVAgentSettings::setIntForKey(int32_t value, NString* key)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt(value, number);
    setObjectForKey(number, key);
}

int32_t QVAgentSettings::accessCodeMode()
{
    return intForKey(kQVAgentAccessCodeMode);
}

int32_t QVAgentSettings::accessCodeExpirationTimeout()
{
    return intForKey(kQVAgentAccessCodeExpirationTimeout);
}

void QVAgentSettings::accessCodeHash(NSmartPtr<NString>& out)
{
    stringForKey(kQVAgentAccessCodeHash, out);
}

void QVAgentSettings::accessCode(NSmartPtr<NString>& out)
{
    stringForKey(kQVAgentAccessCode, out);
}

double QVAgentSettings::accessCodeLastUpdateTime()
{
    return doubleForKey(kQVAgentAccessCodeLastUpdateTS);
}

void QVAgentSettings::proxyMode(NSmartPtr<NString>& out)
{
    stringForKey(kQVAgentProxyMode, out);
}

void QVAgentSettings::setACL(NArray* list)
{
    NSmartPtr<NArray> copy;
    if (list)
        NArray::copyOf(list, copy);
    setObjectForKey(copy, kQVAgentACL);
}

QVAgentAccessCodeSettings QVAgentSettings::accessCodeInfo()
{
    QVAgentAccessCodeSettings info;
    info.m_mode = accessCodeMode();
    info.m_expirationTimeout = accessCodeExpirationTimeout();
    accessCodeHash(info.m_accessCodeHash);
    accessCode(info.m_accessCode);
    info.m_lastUpdateTS = accessCodeLastUpdateTime();
    return info;
}

void QVAgentSettings::setAccessCodeInfo(const QVAgentAccessCodeSettings& info)
{
    setIntForKey(info.m_mode, kQVAgentAccessCodeMode);
    setIntForKey(info.m_expirationTimeout, kQVAgentAccessCodeExpirationTimeout);
    NSmartPtr<NNumber> time;
    NNumber::withDouble(info.m_lastUpdateTS, time);
    setObjectForKey(time, kQVAgentAccessCodeLastUpdateTS);
    setObjectForKey(info.m_accessCodeHash, kQVAgentAccessCodeHash);
    setObjectForKey(info.m_accessCode, kQVAgentAccessCode);
}

void QVAgentSettings::exportValueForKey(NString* key, NSmartPtr<NObject>& out)
{
    out = nullptr;
    if (NIsEqual(key, kQVAgentAccessCodeCrypted)) {
        NSmartPtr<NString> code;
        accessCode(code);
        NSmartPtr<NData> bytes;
        if (code)
            code->dataUsingEncoding(kNStringEncodingUTF8, bytes);
        if (!bytes)
            return;
        NSmartPtr<NString> text;
        NBase64Encode(bytes, text);
        out = text.get();
        return;
    }
    m_props->objectForKey(key, out);
    if (!out && m_defaults && m_defaults->defaultsDictionary())
        m_defaults->defaultsDictionary()->objectForKey(key, out);
}

bool QVAgentSettings::isValidPort(NString* key)
{
    NSmartPtr<NNumber> number;
    numberForKey(key, number);
    if (!number)
        return false;
    int64_t port = number->int64Value();
    return port > 0 && port <= kLastPort;
}

void QVAgentSettings::firstInvalidKey(NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NObject> modeValue;
    exportValueForKey(kQVAgentAccessCodeMode, modeValue);
    NNumber* mode = NCast<NNumber>(modeValue);
    if (!mode) {
        out = kQVAgentAccessCodeMode;
        return;
    }
    if (mode->intValue() == kQVAccessCodeModeAutomatic) {
        NSmartPtr<NNumber> timeout;
        numberForKey(kQVAgentAccessCodeExpirationTimeout, timeout);
        if (!timeout) {
            out = kQVAgentAccessCodeExpirationTimeout;
            return;
        }
    } else if (mode->intValue() == kQVAccessCodeModeCustom) {
        // An empty hash matches no code at all.
        NSmartPtr<NString> hash;
        accessCodeHash(hash);
        if (!isNonEmptyText(hash)) {
            out = kQVAgentAccessCodeHash;
            return;
        }
    }

    NSmartPtr<NString> proxy;
    proxyMode(proxy);
    if (isProxyWithAddress(proxy)) {
        NSmartPtr<NString> host;
        stringForKey(kQVAgentProxyHost, host);
        if (!isNonEmptyText(host)) {
            out = kQVAgentProxyHost;
            return;
        }
        if (!isValidPort(kQVAgentProxyPort)) {
            out = kQVAgentProxyPort;
            return;
        }
    } else if (!NIsEqual(proxy, kQVAgentProxyModeNone)) {
        out = kQVAgentProxyMode;
        return;
    }

    if (boolForKey(kQVAgentEnableVNC) && !isValidPort(kQVAgentVNCPort)) {
        out = kQVAgentVNCPort;
        return;
    }
    if (boolForKey(kQVAgentEnableRDP) && !isValidPort(kQVAgentRDPPort)) {
        out = kQVAgentRDPPort;
        return;
    }

    NSmartPtr<NString> passwordType;
    stringForKey(kQVAgentSettingsPasswordType, passwordType);
    if (NIsEqual(passwordType, kQVAgentSettingsPasswordTypePassword)) {
        NSmartPtr<NString> passwordHash;
        stringForKey(kQVAgentSettingsPasswordHash, passwordHash);
        if (!isNonEmptyText(passwordHash)) {
            out = kQVAgentSettingsPasswordHash;
            return;
        }
    }

    if (boolForKey(kQVAgentEnableDirectConnections) && !isValidPort(kQVAgentDirectPort))
        out = kQVAgentDirectPort;
}

void QVAgentSettings::propsWithoutUnusedProxy(NSmartPtr<NMutableDictionary>& out)
{
    out = NMakeObject<NMutableDictionary>(m_props.get());
    NSmartPtr<NString> proxy;
    proxyMode(proxy);
    if (isProxyWithAddress(proxy))
        return;
    out->removeObjectForKey(kQVAgentProxyHost);
    out->removeObjectForKey(kQVAgentProxyPort);
    out->removeObjectForKey(kQVAgentProxyUsername);
    out->removeObjectForKey(kQVAgentProxyPassword);
}

void QVAgentSettings::propsForGateway(NSmartPtr<NMutableDictionary>& out)
{
    propsWithoutUnusedProxy(out);
    out->removeObjectForKey(kQVAgentAccessCodeHash);
    out->removeObjectForKey(kQVAgentAccessCode);
}

void QVAgentSettings::normalizeProxyMode()
{
    NSmartPtr<NString> mode;
    m_props->getString(kQVAgentProxyMode, mode);
    if (NIsEqual(mode, kQVAgentProxyModeSystem))
        m_props->setObjectForKey(kQVAgentProxyModeNone, kQVAgentProxyMode);
}

void QVAgentSettings::redactSecrets(NMutableDictionary* values)
{
    if (!values)
        return;
    NString* const secrets[] = {
        kQVAgentAccessCode,
        kQVAgentAccessCodeHash,
        kQVAgentAccessCodeCrypted,
        kQVAgentProxyPassword,
        kQVAgentSettingsPasswordHash,
        kQVAgentConfigToken,
    };
    for (NString* key : secrets) {
        NSmartPtr<NObject> value;
        values->objectForKey(key, value);
        if (value)
            values->setObjectForKey(NSTR("<REDACTED>"), key);
    }
}

bool QVAgentSettings::isEqual(NObject* other)
{
    QVAgentSettings* settings = NCast<QVAgentSettings>(other);
    if (!settings)
        return false;
    return NIsEqual(m_props.get(), settings->m_props.get());
}

void QVAgentSettings::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableDictionary> shown = NMakeObject<NMutableDictionary>(m_props.get());
    redactSecrets(shown);
    // Shown even when absent, so the text never tells whether a settings
    // password is set.
    shown->setObjectForKey(NSTR("<REDACTED>"), kQVAgentSettingsPasswordHash);
    NMutableDictionary* defaults = m_defaults ? m_defaults->defaultsDictionary() : nullptr;
    NString::withFormat(out, "<QVAgentSettings:\ndefaults: %N\nprops: %N\n>", defaults, shown);
}

void QVAgentSettings::copy(NSmartPtr<NObject>& out)
{
    NSmartPtr<QVAgentSettings> settings = NMakeObject<QVAgentSettings>(m_defaults.get());
    settings->m_props = NMakeObject<NMutableDictionary>(m_props.get());
    settings->normalizeProxyMode();
    out = settings.get();
}
