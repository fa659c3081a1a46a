#pragma once

#include <cstdint>

#include "ZuShared/object/NResult.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/text/NString.h"
#include "transport/QVPRecordingHeader.h"

// The commands of channel zero between a viewer (client) and the protocol
// server: their codes, the versions exchanged in the hellos, the result
// codes the server reports and the error texts it sends. The bodies are
// the record classes of QVPControlRecords.h and QVPAuthRecords.h; the hello
// body is the version string, QVPRecordingHeader.
//
// Codes 4, 5, 20-39, 46-49, 54-59 and 65-100 are not assigned. A code the
// server sends is not accepted from a client.
enum QVPCmd : int32_t {
    QVPCmd_ClientHello = 0,                 // C: version string
    QVPCmd_ServerHello = 1,                 // S: version string
    QVPCmd_StartRelay = 2,                  // C: QVPCmdStartRelay
    QVPCmd_RelayStarted = 3,                // S: QVPCmdRelayStarted
    QVPCmd_StartEncryption = 6,             // C: QVPCmdStartEncryption
    QVPCmd_EncryptionStarted = 7,           // S: QVPCmdEncryptionStarted
    QVPCmd_StartVirtualDispatcher = 8,      // C: empty
    QVPCmd_VirtualDispatcherStarted = 9,    // S: QVPCmdVirtualDispatcherStarted
    QVPCmd_StartMultichannel = 10,          // C: empty
    QVPCmd_Intents = 11,                    // C: QVPCmdIntents
    QVPCmd_AuthMethods = 12,                // S: QVPCmdAuthMethods
    QVPCmd_AuthMethodRequest = 13,          // C: QVPCmdAuthMethodRequest
    QVPCmd_DHParameters = 14,               // S: QVPCmdDHParameters
    QVPCmd_DHResponse = 15,                 // C: QVPCmdDHResponse
    QVPCmd_AuthResult = 16,                 // S: QVPCmdAuthResult
    QVPCmd_DHResponse2 = 17,                // C: QVPCmdDHResponse2
    QVPCmd_StartEncryptionInPlace = 18,     // C: QVPCmdStartEncryption
    QVPCmd_EncryptionStartedInPlace = 19,   // S: QVPCmdEncryptionStarted
    QVPCmd_ClientInfo = 40,                 // C: QVPCmdClientInfo
    QVPCmd_ServerInfo = 41,                 // S: QVPCmdServerInfo
    QVPCmd_SessionListRequest = 42,         // C: empty
    QVPCmd_SessionList = 43,                // S: QVPCmdSessionList
    QVPCmd_SelectSession = 44,              // C: QVPCmdSelectSession
    QVPCmd_SelectSessionResult = 45,        // S: QVPCmdSelectSessionResult
    QVPCmd_OpenChannel = 50,                // C: QVPCmdOpenChannel
    QVPCmd_OpenChannelResult = 51,          // S: QVPCmdOpenChannelResult
    QVPCmd_CloseChannel = 52,               // C: QVPCmdCloseChannel
    QVPCmd_Disconnect = 53,                 // C: QVPCmdDisconnect
    QVPCmd_NetworkInfo = 60,                // S: QVPCmdNetworkInfo
    QVPCmd_Pong = 61,                       // C and S: empty
    QVPCmd_Ping = 62,                       // C and S: empty
    QVPCmd_NotifyRecording = 63,            // C: QVPCmdNotification
    QVPCmd_NotifyObserveMode = 64,          // C: QVPCmdNotification
    QVPCmd_Error = 101,                     // S: QVPCmdError
};

// Result codes of the protocol server beyond the foundation's. An intent
// that is switched off is refused with kNResultNoPermission (-8).
constexpr int32_t kNResultQVPAuthRequired = -10102;      // authentication or encryption required
constexpr int32_t kNResultQVPWrongAuthMethod = -10107;
constexpr int32_t kNResultQVPSessionChange = -10118;
constexpr int32_t kNResultQVPSessionFinished = -10128;
constexpr int32_t kNResultQVPSessionAgentFailed = -10136; // connecting to the session agent failed

// The texts of the server's QVPCmd_Error messages, each with its code.
#define kQVPErrorAuthenticationRequired NSTR("Authentication required")           // -10102
#define kQVPErrorEncryptionRequired NSTR("Encryption required")                   // -10102
#define kQVPErrorAuthenticationAlreadyFailed NSTR("Authentication already failed") // -10102
#define kQVPErrorWrongAuthMethod NSTR("Wrong auth method")                        // -10107
#define kQVPErrorRCIntentDisabled NSTR("RC intent is disabled")                   // -8
#define kQVPErrorFTIntentDisabled NSTR("FT intent is disabled")                   // -8
#define kQVPErrorSessionFinished NSTR("Session finished")                         // -10128
#define kQVPErrorSessionChange NSTR("Session change")                             // -10118

// The text sent when a channel module fails, with the module's own failure
// code: "Module <class name> failure", then " (<detail>)" when there is a
// detail.
void QVPModuleFailureText(const char* moduleClassName, NString* detail, NSmartPtr<NString>& out);

// The version this server announces in its hello: 1.4.0.
inline QVPRecordingHeader QVPServerVersion()
{
    return QVPRecordingHeader(1, 4, 0);
}

// Clients above 1.2 speak the varint framing once the hellos are exchanged
// (the hellos themselves always travel in the legacy framing).
inline bool QVPVersionUsesVarintFraming(const QVPRecordingHeader& version)
{
    return version.isAbove(1, 2);
}

// Clients above 1.3 are offered the wide set of authentication methods.
inline bool QVPVersionUsesWideAuthSet(const QVPRecordingHeader& version)
{
    return version.isAbove(1, 3);
}
