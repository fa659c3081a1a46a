#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NData;
class NString;
class QVPServer;
class QVPServerAuthCredentials;

// One viewer session the agent server remembers by its session token, so
// that a viewer whose connection broke can come back with the token: who
// connected, with which credentials, in which system session, how long its
// earlier connections lasted and since when it is disconnected.
//
// Connected while it names a protocol server (disconnect time 0);
// disconnected, waiting for a reconnect, once disconnect() dropped it.
// Used under the agent server's lock only.
class QVAgentServerSessionInfo : public NObject {
    N_CLASS(QVAgentServerSessionInfo, NObject)
public:
    // Takes the party's machine uid and the user's "email" from the server's
    // params when a server is given.
    QVAgentServerSessionInfo(NData* token, QVPServer* server, NString* sessionID, QVPServerAuthCredentials* credentials,
        int64_t accumulatedDuration);
    ~QVAgentServerSessionInfo() override;

    // The connection that began at `startTime` (monotonic microseconds)
    // ended at `now`: its time is added to the accumulated duration.
    void disconnect(int64_t startTime, int64_t now);
    // Disconnected for strictly more than `timeoutSeconds` at `now`.
    bool isExpired(int64_t now, int64_t timeoutSeconds) const;

    // A token for the log: its first 15 lower-case hex digits and "...",
    // never the whole token.
    static void shortToken(NData* token, NSmartPtr<NString>& out);

    NSmartPtr<NData> m_token;
    NSmartPtr<NString> m_sessionID;
    NSmartPtr<QVPServerAuthCredentials> m_credentials;
    NSmartPtr<NString> m_machineUid;
    NSmartPtr<NString> m_email;
    NSmartPtr<QVPServer> m_server;
    int64_t m_accumulatedDuration = 0;
    int64_t m_disconnectTime = 0;
};
