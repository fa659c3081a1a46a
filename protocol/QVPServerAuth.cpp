// The authentication exchange of QVPServer: the viewer's intent, the
// methods offered and chosen, the Diffie-Hellman exchanges that protect the
// credentials, and the result the agent core decides on.

#include "protocol/QVPServer.h"

#include <algorithm>
#include <cstring>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPServerAuthDH.h"
#include "protocol/QVPServerCalls.h"
#include "protocol/QVPServerParams.h"
#include "transport/QVPTransportDest.h"

#define kModule "QVPServer"

namespace {

// The method numbers of the exchange.
enum : int32_t {
    kAuthNone = 0,
    kAuthAskUserObserve = 2,
    kAuthAskUser = 3,
    kAuthDHUserPassword = 4,
    kAuthAccessCode = 5,
    kAuthSystemLogin = 6,
    kAuthAskUserFileTransfer = 8,
    kAuthSessionToken = 9,
};

bool authListHolds(const std::vector<int32_t>& list, int32_t method)
{
    return std::find(list.begin(), list.end(), method) != list.end();
}

void authListRemove(std::vector<int32_t>& list, int32_t method)
{
    list.erase(std::remove(list.begin(), list.end(), method), list.end());
}

bool authIsAskMethod(int32_t method)
{
    return method == kAuthAskUserObserve || method == kAuthAskUser || method == kAuthAskUserFileTransfer;
}

// The methods a client of the wide set authenticates with through the
// second exchange.
bool authIsWideSetMethod(int32_t method)
{
    return method == kAuthNone || authIsAskMethod(method) || method == kAuthAccessCode || method == kAuthSystemLogin
        || method == kAuthSessionToken;
}

// A decoded credential part as text: its UTF-8 bytes up to the first zero
// byte (or all of them); null for none or bytes that are no UTF-8.
void authPartText(NData* part, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!part)
        return;
    const uint8_t* bytes = part->bytes();
    const void* zero = std::memchr(bytes, 0, size_t(part->length()));
    uint64_t length = zero ? uint64_t(static_cast<const uint8_t*>(zero) - bytes) : part->length();
    NString::withBytes(bytes, length, kNStringEncodingUTF8, out);
}

} // namespace

NResult QVPServer::handleIntents(const uint8_t* body, uint64_t length, QVPServerCalls& calls)
{
    QVPCmdIntents intents;
    NByteReader reader { body, length, 0 };
    NResult parsed = intents.decode(reader);
    if (parsed.failed())
        return parsed;
    if (!intents.m_intents.empty())
        m_intent = intents.intent();
    NLog(kModule, this, kNLogLevelInfo, "client intent %d", m_intent);
    if (m_intent == QVPCmdIntents::kIntentFileTransfer && m_params && !m_params->m_ftIntentEnabled) {
        sendError(kNResultNoPermission, kQVPErrorFTIntentDisabled);
        return NResult { kNResultOK };
    }
    if (m_intent == QVPCmdIntents::kIntentRemoteControl && m_params && !m_params->m_rcIntentEnabled) {
        sendError(kNResultNoPermission, kQVPErrorRCIntentDisabled);
        return NResult { kNResultOK };
    }
    if (m_intentsReceivedListeners.count())
        calls.add(m_intentsReceivedListeners, this);
    else
        sendAuthMethodsLocked(0, nullptr);
    return NResult { kNResultOK };
}

void QVPServer::sendAuthMethods(int32_t result, NString* text)
{
    NMutexLocker locker(m_mutex);
    sendAuthMethodsLocked(result, text);
}

void QVPServer::sendAuthMethodsLocked(int32_t result, NString* text)
{
    if (result < 0) {
        sendError(result, text);
        return;
    }
    std::vector<int32_t> methods;
    if (m_params && m_params->m_authMethods) {
        NArray* list = m_params->m_authMethods;
        for (uint64_t i = 0; i < list->count(); ++i) {
            if (NNumber* number = NCast<NNumber>(list->objectAtIndexNoRetain(i)))
                methods.push_back(number->intValue());
        }
    }
    if (!m_varintFraming) {
        NLog(kModule, this, kNLogLevelInfo, "Old client, removing session token auth");
        authListRemove(methods, kAuthSessionToken);
    }
    if (m_intent == QVPCmdIntents::kIntentFileTransfer) {
        if (authListHolds(methods, kAuthAskUser)) {
            authListRemove(methods, kAuthAskUser);
            authListRemove(methods, kAuthAskUserObserve);
            methods.push_back(kAuthAskUserFileTransfer);
        }
        if (m_mode == ModeQuickConnect)
            authListRemove(methods, kAuthSystemLogin);
    }
    m_allowedMethods = methods;
    m_methodsOffered = true;
    QVPCmdAuthMethods record;
    for (int32_t method : methods) {
        // A number that does not fit the wire's byte is not offered.
        if (method >= 0 && method <= 255)
            record.m_methods.push_back(uint8_t(method));
    }
    sendCommand(QVPCmd_AuthMethods, &record);
}

void QVPServer::sendWrongAuthMethod()
{
    sendError(kNResultQVPWrongAuthMethod, kQVPErrorWrongAuthMethod);
}

NResult QVPServer::handleAuthMethodRequest(const uint8_t* body, uint64_t length, QVPServerCalls& calls)
{
    if (!length)
        return NResult { kNResultInsufficientData };
    QVPCmdAuthMethodRequest request;
    NByteReader reader { body, length, 0 };
    NResult parsed = request.decode(reader);
    if (parsed.failed())
        return parsed;
    int32_t method = request.m_method;
    if (!m_methodsOffered || !authListHolds(m_allowedMethods, method)) {
        NLog(kModule, this, kNLogLevelWarn, "client requested auth %d that was not offered", method);
        sendWrongAuthMethod();
        return NResult { kNResultFail };
    }
    m_authMethod = method;
    NLog(kModule, this, kNLogLevelInfo, "client request %d auth", method);

    QVPCmdDHParameters parameters;
    if (method == kAuthDHUserPassword) {
        m_dhV1 = NMakeObject<QVPServerAuthDH>();
        NResult made = m_dhV1->makeParameters(parameters, m_dhPrivateKeyForTesting);
        if (made.failed())
            return made;
        sendCommand(QVPCmd_DHParameters, &parameters);
        return NResult { kNResultOK };
    }
    bool viaVersion2 = m_wideAuthSet || method == kAuthAccessCode || method == kAuthSystemLogin
        || method == kAuthSessionToken;
    if (viaVersion2) {
        if (!authIsWideSetMethod(method)) {
            NLog(kModule, this, kNLogLevelWarn, "wrong auth requested");
            sendWrongAuthMethod();
            return NResult { kNResultFail };
        }
        m_dhV2 = NMakeObject<QVPServerAuthDH2>();
        NResult made = m_dhV2->makeParameters(parameters, m_dhPrivateKeyForTesting);
        if (made.failed())
            return made;
        sendCommand(QVPCmd_DHParameters, &parameters);
        return NResult { kNResultOK };
    }

    // An older client's method without a key exchange.
    NSmartPtr<QVPServerAuthCredentials> credentials = NMakeObject<QVPServerAuthCredentials>();
    credentials->m_method = method;
    credentials->m_intent = m_intent;
    if (method != kAuthNone && !authListHolds(m_allowedMethods, kAuthNone)) {
        if (!authIsAskMethod(method)) {
            NLog(kModule, this, kNLogLevelWarn, "wrong auth requested");
            sendWrongAuthMethod();
            return NResult { kNResultFail };
        }
        if (m_params)
            credentials->m_info = m_params->m_sessionInfo;
    }
    m_credentials = credentials;
    awaitDecisionLocked();
    calls.add(m_authRequestedListeners, this, credentials.get());
    return NResult { kNResultOK };
}

NResult QVPServer::handleDHResponse(const uint8_t* body, uint64_t length, bool version2, QVPServerCalls& calls)
{
    // A response to parameters that were never sent has nothing to be
    // decoded with.
    if ((version2 && !m_dhV2) || (!version2 && !m_dhV1)) {
        NLog(kModule, this, kNLogLevelWarn, "DH response v2 %d without its parameters", version2 ? 1 : 0);
        sendWrongAuthMethod();
        return NResult { kNResultFail };
    }
    m_dhResponseSeen = true;
    NLog(kModule, this, kNLogLevelInfo, "got client DH challenge v2 %d", version2 ? 1 : 0);

    NSmartPtr<NData> user;
    NSmartPtr<NData> password;
    NResult decoded { kNResultOK };
    if (version2) {
        QVPCmdDHResponse2 response;
        NByteReader reader { body, length, 0 };
        NResult parsed = response.decode(reader);
        if (parsed.failed())
            return parsed;
        std::vector<uint8_t> block = response.m_credentials;
        block.insert(block.end(), response.m_publicKey.begin(), response.m_publicKey.end());
        decoded = m_dhV2->decodeResponse(block.data(), block.size(), user, password);
        std::fill(block.begin(), block.end(), uint8_t(0));
    } else {
        if (length < 2 * kQVPDHKeyLength)
            return NResult { kNResultInsufficientData };
        QVPCmdDHResponse response;
        NByteReader reader { body, length, 0 };
        NResult parsed = response.decode(reader);
        if (parsed.failed())
            return parsed;
        decoded = m_dhV1->decodeResponse(response, user, password);
    }
    // What the decoder produced is used; a refused key produced nothing,
    // and the agent core refuses credentials without their parts.
    if (decoded.failed())
        NLog(kModule, this, kNLogLevelWarn, "client credentials did not decode (%d)", decoded.m_code);

    NSmartPtr<QVPServerAuthCredentials> credentials = NMakeObject<QVPServerAuthCredentials>();
    credentials->m_method = m_authMethod;
    credentials->m_intent = m_intent;
    switch (m_authMethod) {
    case kAuthDHUserPassword:
    case kAuthAccessCode:
    case kAuthSystemLogin:
        authPartText(user, credentials->m_user);
        authPartText(password, credentials->m_password);
        break;
    case kAuthAskUserObserve:
    case kAuthAskUser:
    case kAuthAskUserFileTransfer:
        if (m_params)
            credentials->m_info = m_params->m_sessionInfo;
        break;
    case kAuthSessionToken:
        credentials->m_token = password;
        break;
    default:
        break;
    }
    m_credentials = credentials;
    awaitDecisionLocked();
    calls.add(m_authRequestedListeners, this, credentials.get());
    return NResult { kNResultOK };
}

void QVPServer::completeAuth(int32_t result, NArray* sessionList, uint8_t needStartUserAgent)
{
    NMutexLocker locker(m_mutex);
    if (m_stopped) {
        NLog(kModule, this, kNLogLevelInfo, "completeAuth: not running");
        return;
    }
    storeSessionList(sessionList);
    m_needStartUserAgent = needStartUserAgent != 0;
    sendAuthResultLocked(result);
}

void QVPServer::sendAuthResult(int32_t result)
{
    NMutexLocker locker(m_mutex);
    sendAuthResultLocked(result);
}

void QVPServer::sendAuthResultLocked(int32_t result)
{
    NLog(kModule, this, kNLogLevelInfo, "sending auth result to remote: %d", result);
    decisionMadeLocked();
    QVPCmdAuthResult record;
    record.m_result = result;
    if (result == 0) {
        m_lastActiveTime = NTime::now();
        record.m_hasToken = true;
        std::memcpy(record.m_token.data(), m_sessionToken->bytes(), record.m_token.size());
        m_authenticated = true;
        m_admissionTimer.invalidate();
    }
    sendCommand(QVPCmd_AuthResult, &record);
    std::fill(record.m_token.begin(), record.m_token.end(), uint8_t(0));
    m_authResultSent = true;
}

void QVPServer::credentials(NSmartPtr<QVPServerAuthCredentials>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_credentials;
}

int32_t QVPServer::intent()
{
    NMutexLocker locker(m_mutex);
    return m_intent;
}

bool QVPServer::isAuthenticated()
{
    NMutexLocker locker(m_mutex);
    return m_authenticated;
}

bool QVPServer::needStartUserAgent()
{
    NMutexLocker locker(m_mutex);
    return m_needStartUserAgent;
}

int64_t QVPServer::lastActiveTime()
{
    NMutexLocker locker(m_mutex);
    return m_lastActiveTime;
}

void QVPServer::setDHPrivateKeyForTesting(NData* privateKey)
{
    NMutexLocker locker(m_mutex);
    m_dhPrivateKeyForTesting = privateKey;
}
