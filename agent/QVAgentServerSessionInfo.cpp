#include "agent/QVAgentServerSessionInfo.h"

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"
#include "protocol/QVPServerParams.h"

#define kModule "QVAgentServerSessionInfo"

QVAgentServerSessionInfo::QVAgentServerSessionInfo(NData* token, QVPServer* server, NString* sessionID,
    QVPServerAuthCredentials* credentials, int64_t accumulatedDuration)
    : m_token(token)
    , m_sessionID(sessionID)
    , m_credentials(credentials)
    , m_server(server)
    , m_accumulatedDuration(accumulatedDuration)
{
    if (!server)
        return;
    NSmartPtr<QVPServerParams> params;
    server->params(params);
    if (!params)
        return;
    m_machineUid = params->m_machineUid;
    if (params->m_sessionInfo)
        params->m_sessionInfo->getString(NSTR("email"), m_email);
}

QVAgentServerSessionInfo::~QVAgentServerSessionInfo() = default;

void QVAgentServerSessionInfo::disconnect(int64_t startTime, int64_t now)
{
    NSmartPtr<NString> shown;
    shortToken(m_token, shown);
    NLog(kModule, this, 3, "disconnecting session %N", shown.get());
    m_server = nullptr;
    m_disconnectTime = now;
    m_accumulatedDuration += m_disconnectTime - startTime;
}

bool QVAgentServerSessionInfo::isExpired(int64_t now, int64_t timeoutSeconds) const
{
    return m_disconnectTime != 0 && now - m_disconnectTime > timeoutSeconds * 1000000;
}

void QVAgentServerSessionInfo::shortToken(NData* token, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!token)
        return;
    NSmartPtr<NMutableString> hex;
    token->hexString(hex);
    if (!hex)
        return;
    std::string text = hex->stdString();
    if (text.size() >= 16)
        text = text.substr(0, 15) + "...";
    NString::withStdString(text, kNStringEncodingUTF8, out);
}
