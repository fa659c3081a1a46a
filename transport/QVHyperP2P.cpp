#include "transport/QVHyperP2P.h"

#include <cstring>

#include "ZuShared/coding/NAESCryptorECB.h"
#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NIOUDPStream.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NRandomStream.h"
#include "ZuShared/text/NString.h"

#define kModule "QVHyperP2P"

namespace {

constexpr double kP2PResendSeconds = 0.02;

} // namespace

QVHyperP2P::QVHyperP2P(NRunLoop* runLoop, NString* token, NSocket* socket, NString* machineUID,
    NString* peerMachineUID, NAESCryptorECB* cryptor, int32_t blockSize)
    : m_runLoop(runLoop)
    , m_socket(socket)
    , m_token(token)
    , m_machineUID(machineUID)
    , m_peerMachineUID(peerMachineUID)
    , m_cryptor(cryptor)
    , m_blockSize(blockSize > 0 ? blockSize : 16)
{
    NMutableArray::create(m_candidates);
    NRandomStream::newInstance(m_random);
}

QVHyperP2P::~QVHyperP2P()
{
    stop();
}

uint64_t QVHyperP2P::candidateCountForTesting() const
{
    return m_candidates->count();
}

void QVHyperP2P::startPartyWait()
{
    if (!m_socket) {
        NLog(kModule, nullptr, 3, "not starting party wait, no udp");
        return;
    }
    NLog(kModule, nullptr, 3, "start party wait");
    m_udpStream = NMakeObject<NIOUDPStream>(m_socket.get());
    m_udpStream->startReading(m_runLoop.get(), NIOUDPStreamDatagramCallback::create(this, &QVHyperP2P::onDatagram));
}

void QVHyperP2P::sealDatagram(NMutableDictionary* dictionary, NAESCryptorECB* cryptor, int32_t blockSize,
    NRandomStream* random, NSmartPtr<NMutableData>& out)
{
    out = nullptr;
    NSmartPtr<NMutableData> plist;
    NPropertyList::binaryData(dictionary, plist);
    if (!plist)
        return;
    if (!cryptor) {
        out = plist;
        return;
    }
    NSmartPtr<NMutableData> block;
    NMutableData::create(block);
    uint32_t length = uint32_t(plist->length());
    uint8_t prefix[4] = { uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24) };
    block->appendBytes(prefix, 4);
    block->appendData(plist.get());
    // At least one random byte, then up to the next multiple of the block.
    do {
        uint8_t byte = 0;
        uint64_t got = 0;
        if (random)
            (void)random->readFully(&byte, 1, &got);
        block->appendByte(byte);
    } while (block->length() % uint64_t(blockSize) != 0);
    if (cryptor->encrypt(block->mutableBytes(), block->length(), nullptr).failed())
        return;
    out = block;
}

void QVHyperP2P::openDatagram(const void* bytes, uint64_t length, NAESCryptorECB* cryptor, int32_t blockSize,
    NSmartPtr<NMutableDictionary>& out)
{
    out = nullptr;
    NSmartPtr<NObject> object;
    if (cryptor) {
        if (blockSize <= 0 || length % uint64_t(blockSize) != 0 || length == 0) {
            NLog(kModule, nullptr, 3, "unaligned datagram, ignoring");
            return;
        }
        NSmartPtr<NMutableData> plain;
        NMutableData::withLength(length, plain);
        if (cryptor->decrypt(bytes, length, plain->mutableBytes()).failed())
            return;
        if (length < 4)
            return;
        const uint8_t* p = plain->bytes();
        uint64_t declared = uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24;
        // 64-bit arithmetic: a length near 2^32 must not wrap past the check.
        if (4 + declared > length)
            return;
        NPropertyList::withBinaryBytes(p + 4, declared, object);
    } else {
        NPropertyList::withBinaryBytes(bytes, length, object);
    }
    NMutableDictionary::mutableCopyOf(NCast<NDictionary>(object.get()), out);
}

void QVHyperP2P::onDatagram(NSmartPtr<NIOUDPStream>, NSmartPtr<NSocketEndpoint> sender, NSmartPtr<NMutableData> data,
    NResult result)
{
    if (m_stopped)
        return;
    NSmartPtr<QVHyperP2P> protectedThis(this);
    NSmartPtr<NMutableDictionary> dictionary;
    if (result.m_code == 0 && data)
        openDatagram(data->bytes(), data->length(), m_cryptor.get(), m_blockSize, dictionary);
    if (dictionary && sender) {
        NSmartPtr<NString> machine, token;
        NSmartPtr<NNumber> ack;
        dictionary->getString(NSTR("machine_uid"), machine);
        dictionary->getNumber(NSTR("is_ack"), ack);
        dictionary->getString(NSTR("token"), token);
        bool isAck = ack && ack->boolValue();
        NLog(kModule, nullptr, 3, "from %N machine %N ack %d", sender, machine, isAck ? 1 : 0);
        bool valid = NIsEqual(m_peerMachineUID.get(), machine.get()) && (!token || NIsEqual(token.get(), m_token.get()));
        if (!valid) {
            NLog(kModule, nullptr, 3, "wrong machine uid");
        } else {
            // The sender is copied: the stream refills its endpoint in place.
            NSmartPtr<NObject> copy;
            sender->copy(copy);
            NSocketEndpoint* from = NCast<NSocketEndpoint>(copy.get());
            // A valid datagram's token is this side's own.
            Proof proof = m_cryptor ? Proof::Encryption : token ? Proof::Token : Proof::None;
            bool candidate = from && m_candidates->containsObject(from);
            if (from && !candidate)
                takeSender(from, proof);
            m_peerSeen = true;
            // The acknowledged endpoint becomes the path: only a datagram
            // that proves the session, or one from an endpoint the peer named
            // through the tunnel service, may set it. Anyone who knows the
            // peer's machine uid can write the rest, from any address.
            if (isAck && from && proof == Proof::None && !candidate) {
                NLog(kModule, nullptr, 2, "acknowledgement from %N proves no session, not taken", from);
            } else if (isAck && from) {
                NLog(kModule, nullptr, 3, "acked ep");
                m_restartTimer.invalidate();
                m_ackedEndpoint = from;
                m_ackedListeners.invoke(this, NSmartPtr<NSocketEndpoint>(from));
            }
        }
    }
    if (!m_stopped && m_udpStream)
        m_udpStream->startReading(m_runLoop.get(), NIOUDPStreamDatagramCallback::create(this, &QVHyperP2P::onDatagram));
}

void QVHyperP2P::takeSender(NSocketEndpoint* from, Proof proof)
{
    // Without the token or the encryption anyone who knows the peer's
    // machine uid could have written the datagram, from any address: its
    // sender would be sent datagrams every 20 ms on a stranger's word.
    if (proof == Proof::None) {
        NLog(kModule, nullptr, 2, "datagram from %N proves no session, not taken as a candidate", from);
        return;
    }
    if (m_candidates->count() >= kQVHyperMaxPeerCandidates) {
        NLog(kModule, nullptr, 2, "new endpoint %N not taken, %llu candidates already", from,
            (unsigned long long)kQVHyperMaxPeerCandidates);
        return;
    }
    NLog(kModule, nullptr, 3, "This is new endpoint, not in candidates, adding");
    m_candidates->addObject(from);
    startResending();
}

void QVHyperP2P::startConnectAttempts(NArray* candidates)
{
    m_attemptsStarted = true;
    NLog(kModule, nullptr, 3, "startConnectAttempts to: %N", candidates);
    m_restartTimer = m_runLoop->addTimer(NRunLoopTimerCallback::create(this, &QVHyperP2P::onRestartTimer), false,
        "QVHyperP2P restart", m_restartSeconds);
    uint64_t dropped = 0;
    for (uint64_t i = 0; candidates && i < candidates->count(); ++i) {
        if (m_candidates->count() < kQVHyperMaxPeerCandidates)
            m_candidates->addObject(candidates->objectAtIndexNoRetain(i));
        else
            ++dropped;
    }
    if (dropped)
        NLog(kModule, nullptr, 2, "%llu candidates beyond %llu dropped", (unsigned long long)dropped,
            (unsigned long long)kQVHyperMaxPeerCandidates);
    startResending();
}

void QVHyperP2P::startResending()
{
    if (!m_attemptsStarted || m_resendTimer.id() >= 0 || !m_socket || !m_candidates->count() || m_stopped)
        return;
    NLog(kModule, nullptr, 3, "starting connect attempts");
    sendDatagrams();
    m_resendTimer = m_runLoop->addTimer(NRunLoopTimerCallback::create(this, &QVHyperP2P::onResendTimer), true,
        "QVHyperP2P resend", kP2PResendSeconds);
}

void QVHyperP2P::onResendTimer(NRunLoop*, int32_t)
{
    sendDatagrams();
}

void QVHyperP2P::sendDatagrams()
{
    ++m_ticks;
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    dictionary->setOrRemoveObjectForKey(m_machineUID.get(), NSTR("machine_uid"));
    if (m_peerSeen)
        dictionary->setBoolForKey(true, NSTR("is_ack"));
    dictionary->setOrRemoveObjectForKey(m_token.get(), NSTR("token"));
    NSmartPtr<NMutableData> datagram;
    sealDatagram(dictionary.get(), m_cryptor.get(), m_blockSize, m_random.get(), datagram);
    if (!datagram)
        return;
    NSmartPtr<NSocketEndpoint> local;
    m_socket->localEndpoint(local);
    for (uint64_t i = 0; i < m_candidates->count(); ++i) {
        NSocketEndpoint* candidate = NCast<NSocketEndpoint>(m_candidates->objectAtIndexNoRetain(i));
        if (!candidate)
            continue;
        if (!local || !local->addressNoRetain() || !candidate->addressNoRetain()
            || candidate->addressNoRetain()->type() != local->addressNoRetain()->type()) {
            NLog(kModule, nullptr, 3, "Wrong socket address family %N", candidate);
            continue;
        }
        uint64_t sent = 0;
        if (m_socket->write(datagram->bytes(), datagram->length(), &sent, candidate).m_code < 0)
            NLog(kModule, nullptr, 3, "send datagram fail");
    }
}

void QVHyperP2P::onRestartTimer(NRunLoop*, int32_t)
{
    m_restartTimer.invalidate();
    stop();
    NSmartPtr<QVHyperP2P> protectedThis(this);
    m_failedListeners.invoke(this);
}

void QVHyperP2P::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_restartTimer.invalidate();
    m_resendTimer.invalidate();
    if (m_udpStream)
        m_udpStream->stopReading();
    NLog(kModule, nullptr, 3, "stopped P2P");
}
