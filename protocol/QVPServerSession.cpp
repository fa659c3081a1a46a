// Stream encryption, the client's and the server's information and the
// choice of a user session, for QVPServer.

#include "protocol/QVPServer.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/mac/NDeviceInfo.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPServerAuthDH.h"
#include "protocol/QVPServerCalls.h"
#include "protocol/QVPServerParams.h"
#include "transport/MMultichannelDest.h"
#include "transport/NCryptInputStream.h"
#include "transport/NCryptOutputStream.h"
#include "transport/NPrefixedInputStream.h"
#include "transport/NSocketNUDP.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"

#define kModule "QVPServer"

namespace {

// The commands the server information lists, in its order.
const int64_t kServerInfoCommands[] = {
    QVPCmd_OpenChannel, QVPCmd_CloseChannel, QVPCmd_SessionListRequest, QVPCmd_SelectSession,
    QVPCmd_Disconnect, QVPCmd_Ping, QVPCmd_NotifyRecording, QVPCmd_NotifyObserveMode,
};

// The stream encryption keys take their first 16 bytes.
constexpr uint64_t kServerStreamKeyLength = 16;

} // namespace

NResult QVPServer::startEncryption(const uint8_t* body, uint64_t length, bool inPlace)
{
    if (!length)
        return NResult { kNResultIncomplete };
    QVPCmdStartEncryption request;
    NByteReader reader { body, length, 0 };
    NResult parsed = request.decode(reader);
    if (parsed.failed())
        return parsed;
    m_encryptionMode = request.m_mode;
    NLog(kModule, this, kNLogLevelInfo, "Got client start encryption %d", int(request.m_mode));

    NSmartPtr<NData> key;
    if (m_params && m_params->m_cryptKey) {
        key = m_params->m_cryptKey;
    } else if (m_dhV2) {
        m_dhV2->derivedKey(key);
        if (key)
            NLog(kModule, this, kNLogLevelInfo, "reusing auth key");
    }
    if (!key)
        NLog(kModule, this, kNLogLevelInfo, "no auth key");

    int32_t answerCode = inPlace ? QVPCmd_EncryptionStartedInPlace : QVPCmd_EncryptionStarted;
    QVPCmdEncryptionStarted answer;
    answer.m_status = kNResultFail;
    // A key too short for the cipher is no key: the answer must not promise
    // encryption that cannot start.
    if (key && key->length() < kServerStreamKeyLength) {
        NLog(kModule, this, kNLogLevelWarn, "stream key of %llu bytes is too short", (unsigned long long)key->length());
        key = nullptr;
    }
    if (!key || request.m_mode != QVPCmdStartEncryption::kModeAES) {
        sendCommand(answerCode, &answer);
        return NResult { kNResultOK };
    }
    if (inPlace) {
        NSmartPtr<MMultichannelDest> channels;
        m_transportDest->multichannelDest(channels);
        if (NSocketNUDP* socket = NCast<NSocketNUDP>(channels.get()))
            return startSocketEncryption(socket, key);
    }
    // The answer travels on the still clear stream, then both directions
    // switch.
    answer.m_status = 0;
    sendCommand(answerCode, &answer);
    return wrapStreams(key);
}

NResult QVPServer::startSocketEncryption(NSocketNUDP* socket, NData* key)
{
    NSmartPtr<NSocketNUDP> protectedSocket(socket);
    QVPCmdEncryptionStarted answer;
    // What the viewer sends after its request is encrypted: reads are
    // decrypted from now on.
    NResult keyed = socket->enableReadEncryption(key);
    if (keyed.failed()) {
        NLog(kModule, this, kNLogLevelWarn, "socket read encryption failed (%d)", keyed.m_code);
        answer.m_status = kNResultFail;
        sendCommand(QVPCmd_EncryptionStartedInPlace, &answer);
        return NResult { kNResultOK };
    }
    answer.m_status = 0;
    sendCommand(QVPCmd_EncryptionStartedInPlace, &answer);
    // The answer and everything queued before it go out in the clear. The
    // transport and other callers may go on meanwhile; the reader itself
    // waits here, so no command of the viewer is handled before the switch.
    m_mutex.unlock();
    NResult flushed = socket->flush();
    m_mutex.lock();
    NLog(kModule, this, kNLogLevelInfo, "Data flushed");
    if (flushed.failed())
        NLog(kModule, this, kNLogLevelWarn, "flushing the socket failed (%d)", flushed.m_code);
    if (m_stopped)
        return NResult { kNResultOK };
    keyed = socket->enableWriteEncryption(key);
    if (keyed.failed()) {
        // The viewer was told encryption starts: it cannot go on in clear.
        NLog(kModule, this, kNLogLevelWarn, "socket write encryption failed (%d)", keyed.m_code);
        return keyed;
    }
    m_encrypted = true;
    NLog(kModule, this, kNLogLevelInfo, "encryption started in place");
    return NResult { kNResultOK };
}

NResult QVPServer::wrapStreams(NData* key)
{
    // Bytes the reader already holds beyond the request were sent after it,
    // so encrypted: they are decrypted first, never run as clear commands.
    NSmartPtr<NData> held;
    m_transportSrc->takeUnreadInput(held);
    NSmartPtr<NInputStream> inner = m_inputStream;
    if (held) {
        NLog(kModule, this, kNLogLevelDebug, "%llu bytes read ahead go to the decryption",
            (unsigned long long)held->length());
        inner = NMakeObject<NPrefixedInputStream>(held.get(), m_inputStream.get()).get();
    }
    NSmartPtr<NCryptInputStream> input = NMakeObject<NCryptInputStream>(inner.get());
    NSmartPtr<NCryptOutputStream> output = NMakeObject<NCryptOutputStream>(m_outputStream.get());
    NResult keyed = input->setKey(key);
    if (keyed.ok())
        keyed = output->setKey(key);
    if (keyed.failed()) {
        // The viewer was told encryption starts: it cannot go on in clear.
        NLog(kModule, this, kNLogLevelWarn, "stream cipher failed (%d)", keyed.m_code);
        return keyed;
    }
    // Sealing the next records overlaps the socket write of the previous
    // ones; the transport closes the stream, which ends its sender thread.
    output->enableWriteBehind();
    m_inputStream = input.get();
    m_outputStream = output.get();
    m_transportDest->setOutputStream(m_outputStream, false);
    m_transportSrc->setInputStream(m_inputStream);
    m_encrypted = true;
    NLog(kModule, this, kNLogLevelInfo, "encryption started");
    return NResult { kNResultOK };
}

bool QVPServer::isEncrypted()
{
    NMutexLocker locker(m_mutex);
    return m_encrypted;
}

NResult QVPServer::handleClientInfo(const uint8_t* body, uint64_t length, QVPServerCalls& calls)
{
    NLog(kModule, this, kNLogLevelInfo, "client info");
    QVPCmdClientInfo info;
    NByteReader reader { body, length, 0 };
    NResult parsed = info.decode(reader);
    if (parsed.m_code == kNResultOverflow)
        NLog(kModule, this, kNLogLevelWarn, "client info refused: a list of more than %lld entries",
            (long long)QVPCmdClientInfo::kMaxListEntries);
    if (parsed.failed())
        return parsed;
    m_clientInfo.m_firstString = info.m_firstString;
    m_clientInfo.m_secondString = info.m_secondString;
    m_clientInfo.m_firstList = info.m_firstList;
    m_clientInfo.m_thirdString = info.m_thirdString;
    m_clientInfo.m_secondList = info.m_secondList;
    if (m_clientInfoReceivedListeners.count())
        calls.add(m_clientInfoReceivedListeners, this);
    else
        sendServerInfoLocked();
    return NResult { kNResultOK };
}

std::vector<int64_t> QVPServer::clientCommands()
{
    NMutexLocker locker(m_mutex);
    return m_clientInfo.m_secondList;
}

void QVPServer::sendServerInfo()
{
    NMutexLocker locker(m_mutex);
    sendServerInfoLocked();
}

void QVPServer::sendServerInfoLocked()
{
    NLog(kModule, this, kNLogLevelInfo, "sending server info");
    QVPCmdServerInfo info;
    info.m_commands.assign(std::begin(kServerInfoCommands), std::end(kServerInfoCommands));
    if (m_params)
        m_params->osName(info.m_osName);
    if (info.m_osName) {
        m_params->osVersion(info.m_osVersion);
    } else {
        NSmartPtr<NDeviceInfo> device;
        NDeviceInfo::sharedInstance(device);
        if (device) {
            device->copyOSProductName(info.m_osName);
            device->copyOSVersionString(info.m_osVersion);
        }
    }
    if (m_params && m_params->m_observe)
        info.m_flags.push_back(0);
    sendCommand(QVPCmd_ServerInfo, &info);
}

NResult QVPServer::sendSessionList()
{
    QVPCmdSessionList record;
    if (m_sessionList) {
        NLog(kModule, this, kNLogLevelInfo, "session list: %N", m_sessionList.get());
        record.m_sessions = m_sessionList;
    } else {
        NLog(kModule, this, kNLogLevelInfo, "session list: empty");
    }
    sendCommand(QVPCmd_SessionList, &record);
    return NResult { kNResultOK };
}

NResult QVPServer::selectSession(const uint8_t* body, uint64_t length)
{
    QVPCmdSelectSession request;
    NByteReader reader { body, length, 0 };
    NResult parsed = request.decode(reader);
    if (parsed.failed())
        return parsed;
    NString* id = request.m_sessionId;
    int64_t result = 0;
    if (m_sessionList && id) {
        result = -1;
        for (uint64_t i = 0; i < m_sessionList->count(); ++i) {
            NDictionary* session = NCast<NDictionary>(m_sessionList->objectAtIndexNoRetain(i));
            if (!session)
                continue;
            NSmartPtr<NString> sessionID;
            session->stringForKey(NSTR("sessionID"), sessionID);
            if (!sessionID || !sessionID->isEqual(id))
                continue;
            m_selectedSession = id;
            NLog(kModule, this, kNLogLevelInfo, "selecting session %N", id);
            if (id->isEqual(kQVPSessionNew)) {
                NLog(kModule, this, kNLogLevelInfo, "it is virtual Mac session");
                m_virtualSession = true;
            } else if (!id->isEqual(kQVPSessionConsole)) {
                NSmartPtr<NNumber> isConsole;
                session->numberForKey(NSTR("isConsole"), isConsole);
                if (isConsole && !isConsole->boolValue()) {
                    NLog(kModule, this, kNLogLevelInfo, "it is virtual or RDP session - %N", id);
                    m_virtualSession = true;
                }
            }
            result = 0;
        }
    }
    NLog(kModule, this, kNLogLevelInfo, "processed session select, session: %N, result: %d.", id, int(result));
    QVPCmdSelectSessionResult answer(result);
    sendCommand(QVPCmd_SelectSessionResult, &answer);
    return NResult { kNResultOK };
}

void QVPServer::storeSessionList(NArray* sessionList)
{
    m_sessionList = sessionList;
    m_selectedSession = nullptr;
    if (!sessionList || !sessionList->count())
        return;
    NDictionary* first = NCast<NDictionary>(sessionList->objectAtIndexNoRetain(0));
    if (!first)
        return;
    first->stringForKey(NSTR("sessionID"), m_selectedSession);
    NLog(kModule, this, kNLogLevelInfo, "auto selecting default session %N", m_selectedSession.get());
}

void QVPServer::selectedSessionID(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_selectedSession;
}

bool QVPServer::isVirtualSession()
{
    NMutexLocker locker(m_mutex);
    return m_virtualSession;
}

void QVPServer::snapshot(QVPServerSnapshot& out)
{
    NMutexLocker locker(m_mutex);
    out.sessionToken = static_cast<NData*>(m_sessionToken.get());
    out.authTime = m_lastActiveTime;
    out.intent = m_intent;
    out.relayPort = m_relayRequested ? m_relayPort : 0;
    out.observing = m_isObserving;
    out.authenticated = m_authenticated;
    out.stopped = m_stopped;
    out.selectedSessionID = m_selectedSession;
    out.params = m_params;
}
