#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"

class MQVAgentDefaults;
class NArray;
class NMutableDictionary;
class NNumber;
class NString;

// The agent's settings: stored values (props) laid over the edition's
// built-in defaults. Every read looks in props first and falls back to the
// defaults; every write goes to props only, so removing a stored value
// brings the default back. A value of another class than a read asks for
// counts as absent in that dictionary.
//
// No lock of its own: the agent and the windows use the current object on
// the main thread; whoever hands settings to another thread gives it a copy.
class QVAgentSettings : public NObject {
    N_CLASS(QVAgentSettings, NObject)
public:
    // Empty props over `defaults` (retained; null reads as no defaults).
    explicit QVAgentSettings(MQVAgentDefaults* defaults);
    ~QVAgentSettings() override;

    // The stored values; never null. The agent writes kQVAgentShouldStart
    // into it directly.
    NMutableDictionary* props() const { return m_props.get(); }
    MQVAgentDefaults* defaults() const { return m_defaults.get(); }

    // Typed reads through props, then the defaults.
    void stringForKey(NString* key, NSmartPtr<NString>& out);
    void numberForKey(NString* key, NSmartPtr<NNumber>& out);
    // 0 when absent; a floating value is truncated.
    int32_t intForKey(NString* key);
    // False when absent; a floating value reads false.
    bool boolForKey(NString* key);
    double doubleForKey(NString* key);

    // Stores the value in props; null removes the key. The key
    // kQVAgentAccessCodeCrypted is never stored: its Base64 text is decoded
    // and the code stored under kQVAgentAccessCode, and a value that is no
    // text or no Base64 removes the code (bytes that are no UTF-8 too).
    void setObjectForKey(NObject* value, NString* key);
    // A 32-bit integer number.
    void setIntForKey(int32_t value, NString* key);

    int32_t accessCodeMode();
    int32_t accessCodeExpirationTimeout();
    void accessCodeHash(NSmartPtr<NString>& out);
    void accessCode(NSmartPtr<NString>& out);
    double accessCodeLastUpdateTime();
    void proxyMode(NSmartPtr<NString>& out);
    // Stores an immutable copy of the list as the trusted users; null
    // removes them.
    void setACL(NArray* list);
    // The access-code fields as one record, read as the typed reads do.
    QVAgentAccessCodeSettings accessCodeInfo();
    // Stores mode, timeout (integers), time (a double), then hash and code
    // (a null one removes its key).
    void setAccessCodeInfo(const QVAgentAccessCodeSettings& info);

    // What leaves the agent for a key: for kQVAgentAccessCodeCrypted the
    // Base64 text of the code's UTF-8 bytes (null without a code), for any
    // other key the value in props, else in the defaults, of any class.
    void exportValueForKey(NString* key, NSmartPtr<NObject>& out);
    // The key's number exists and its 64-bit value lies in 1..65535.
    bool isValidPort(NString* key);
    // The key of the first setting that breaks a rule, or null when all
    // hold. In order: the access-code mode must be a number, an automatic
    // code needs a timeout, a custom one a hash; an "http" or "custom" proxy
    // needs a host and a valid port, and any mode but those and "none" is
    // itself invalid; enabled VNC and RDP services need valid ports; a
    // settings password needs its hash; direct connections need a valid
    // port.
    void firstInvalidKey(NSmartPtr<NString>& out);
    // A mutable copy of props without the proxy host, port, user name and
    // password unless the proxy mode is "custom" or "http".
    void propsWithoutUnusedProxy(NSmartPtr<NMutableDictionary>& out);
    // propsWithoutUnusedProxy without the access code and its hash: what the
    // agent publishes to the gateway.
    void propsForGateway(NSmartPtr<NMutableDictionary>& out);
    // A stored proxy mode "system" becomes "none" (only props is looked at).
    void normalizeProxyMode();

    // Replaces the value of every secret present in the dictionary (the
    // access code, its hash, the proxy password, the settings password hash,
    // the gateway registration token) with "<REDACTED>", so settings can be
    // shown or logged.
    static void redactSecrets(NMutableDictionary* values);

    // Another QVAgentSettings with equal props; the defaults are not
    // compared.
    bool isEqual(NObject* other) override;
    // "<QVAgentSettings:\ndefaults: ...\nprops: ...\n>" with every secret
    // "<REDACTED>" and the settings password hash always shown so, whether
    // or not there is one: the application logs this at start.
    void description(NSmartPtr<NString>& out) override;
    // A new QVAgentSettings over the same defaults whose props are a copy of
    // this one's (the values shared), with the proxy mode normalised.
    void copy(NSmartPtr<NObject>& out) override;

private:
    NSmartPtr<NMutableDictionary> m_props;
    NSmartPtr<MQVAgentDefaults> m_defaults;
};
