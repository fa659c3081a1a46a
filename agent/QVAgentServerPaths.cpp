// The bound on the paths not yet admitted: the brokers of the gateway's
// requests and the protocol servers whose viewer has not been authorised.
// Anyone who knows the computer id can have the gateway send requests, and
// anyone who reaches a direct listener can open connections; each path
// holds descriptors and threads until its hello and authentication
// deadlines close it. Counted per party and in all, so that the viewer with
// the code still gets in while strangers open path after path.
//
// At a bound a newcomer makes room by closing the least advanced path
// counted against it, never by being turned away while a path that has
// come less far holds a place:
//   1. a path whose attempt was refused (it can never be admitted);
//   2. the oldest path that has not said its hello (a gateway request's
//      broker until its viewer reaches the tunnel service counts here; a
//      direct TCP viewer whose first bytes have reached this host, read or
//      not, has said it);
//   3. the oldest path that said its hello but has not handed in its
//      credentials;
// and never a path whose credentials this module is deciding on (delayed
// after a failure, waiting for the person at the computer or for a session
// agent): when only those are left, the newcomer is refused.
//
// Why the oldest, and not one at random: a path that will log in is silent
// only until its hello arrives, one round trip. Closed oldest first, a
// silent path stays until every silent path that came before it has gone:
// with n silent places it outlasts the next n - 1 arrivals (63 when no path
// has come further, 7 of its own party), and the path that goes is the one
// that had the longest time to say something. Once it has said its hello it
// goes only when no path that has said less is left. Chosen at random, a
// newcomer would go at the very next arrival one time in 64 and outlast 64
// arrivals only about one time in three. No rule can keep a path that
// never speaks against arrivals without end: each arrival either closes a
// path or is refused.
//
// Everything here runs under the module's lock; paths are closed on the
// server thread (the brokers live on its loop).
#include "agent/QVAgentServer.h"

#include <sys/socket.h>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerParams.h"
#include "transport/QVHyperConnection.h"

#define kModule "QVAgentServer"

namespace {

// The code an evicted path's session ends with (the session limit's).
constexpr int32_t kEvictedPathCode = -10138;

const char* stageName(QVAgentServer::PathStage stage)
{
    switch (stage) {
    case QVAgentServer::PathStage::Refused:
        return "refused";
    case QVAgentServer::PathStage::Silent:
        return "silent";
    case QVAgentServer::PathStage::Hello:
        return "greeting";
    case QVAgentServer::PathStage::Asked:
        return "deciding";
    }
    return "?";
}

// Whether the peer of a TCP connection has sent anything, read by its
// reader or still waiting for it. A viewer's hello is sent the moment it
// connects; on a busy machine its reader thread may wait long for its turn
// while the accept loop goes on taking newcomers, and what the viewer did
// is what counts. Bytes waiting first: taken by the reader between the two
// looks, they are counted as read right after.
bool peerHasSpoken(NSocket* socket)
{
    if (!socket)
        return false;
    int fd = socket->descriptor();
    char byte = 0;
    if (fd >= 0 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
        return true;
    return socket->bytesRead() > 0;
}

} // namespace

void QVAgentServer::pathPartyOf(QVPServerParams* params, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!params)
        return;
    // The address alone: the port and the transport change with every
    // connection the same machine opens.
    if (params->m_peerAddress) {
        NSmartPtr<NString> address;
        params->m_peerAddress->stringValue(address);
        NString::withFormat(out, NSTR("address %N"), address.get());
        return;
    }
    if (params->m_machineUid)
        NString::withFormat(out, NSTR("viewer %N"), params->m_machineUid.get());
}

QVAgentServer::PathStage QVAgentServer::stageOf(UnadmittedPath& entry)
{
    if (entry.refused)
        return PathStage::Refused;
    if (entry.asked)
        return PathStage::Asked;
    if (QVHyperConnection* broker = NCast<QVHyperConnection>(entry.path.get())) {
        // The viewer reached the tunnel service and said who it is: it is
        // there, speaking, as one that said its hello. Kept for the
        // protocol server that follows on the path.
        NSmartPtr<NString> viewer;
        broker->peerMachineUID(viewer);
        entry.shown = entry.shown || viewer;
    } else if (QVPServer* server = NCast<QVPServer>(entry.path.get())) {
        // A server that stopped has only to be taken out of the lists.
        if (server->isStopped())
            return PathStage::Refused;
        entry.shown = entry.shown || server->isHelloReceived() || peerHasSpoken(entry.socket.get());
    }
    return entry.shown ? PathStage::Hello : PathStage::Silent;
}

uint64_t QVAgentServer::unadmittedCountOf(NString* party, NObject* except)
{
    NMutexLocker locker(m_mutex);
    uint64_t count = 0;
    for (const UnadmittedPath& entry : m_unadmitted) {
        if (entry.path.get() == except)
            continue;
        if (!party || (entry.party && entry.party->isEqual(party)))
            ++count;
    }
    return count;
}

ptrdiff_t QVAgentServer::pathToClose(NString* party, NObject* newcomer, PathStage& stage)
{
    ptrdiff_t chosen = -1;
    for (size_t i = 0; i < m_unadmitted.size(); ++i) {
        UnadmittedPath& entry = m_unadmitted[i];
        if (entry.path.get() == newcomer)
            continue;
        if (party && !(entry.party && entry.party->isEqual(party)))
            continue;
        PathStage at = stageOf(m_unadmitted[i]);
        if (at == PathStage::Asked)
            continue;
        // The list is in arrival order: the first of the lowest stage is the
        // oldest of it.
        if (chosen < 0 || at < stage) {
            chosen = ptrdiff_t(i);
            stage = at;
        }
    }
    return chosen;
}

bool QVAgentServer::makeRoomForPath(NString* party, NObject* newcomer)
{
    NMutexLocker locker(m_mutex);
    if (party) {
        while (unadmittedCountOf(party, newcomer) >= kMaxUnadmittedPerParty) {
            PathStage stage = PathStage::Asked;
            ptrdiff_t victim = pathToClose(party, newcomer, stage);
            if (victim < 0) {
                NLog(kModule, nullptr, 2,
                    "%llu paths of %N are not admitted yet, each waiting for a decision: refusing another",
                    (unsigned long long)kMaxUnadmittedPerParty, party);
                return false;
            }
            NLog(kModule, nullptr, 2, "%llu paths of %N are not admitted yet: closing its oldest %s one for a newcomer",
                (unsigned long long)kMaxUnadmittedPerParty, party, stageName(stage));
            closeUnadmittedPath(size_t(victim));
        }
    }
    while (unadmittedCountOf(nullptr, newcomer) >= kMaxUnadmittedPaths) {
        PathStage stage = PathStage::Asked;
        ptrdiff_t victim = pathToClose(nullptr, newcomer, stage);
        if (victim < 0) {
            NLog(kModule, nullptr, 2, "%llu paths not admitted yet, each waiting for a decision: refusing another",
                (unsigned long long)kMaxUnadmittedPaths);
            return false;
        }
        NLog(kModule, nullptr, 2, "%llu paths not admitted yet: closing the oldest %s one (of %N) for a newcomer",
            (unsigned long long)kMaxUnadmittedPaths, stageName(stage), m_unadmitted[size_t(victim)].party.get());
        closeUnadmittedPath(size_t(victim));
    }
    return true;
}

void QVAgentServer::countPath(NObject* path, NString* party, NSocket* socket)
{
    NMutexLocker locker(m_mutex);
    UnadmittedPath entry;
    entry.path = path;
    entry.party = party;
    entry.socket = socket;
    m_unadmitted.push_back(entry);
}

void QVAgentServer::admitRequestedPath(QVHyperConnection* broker)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<QVHyperConnection> held(broker);
    NSmartPtr<NString> party;
    for (const UnadmittedPath& entry : m_unadmitted) {
        if (entry.path.get() == broker) {
            party = entry.party;
            break;
        }
    }
    if (m_hyperConnections->indexOfObject(broker) == NNotFound)
        return;
    if (makeRoomForPath(party, broker))
        return;
    forgetPath(broker);
    dropBroker(broker);
}

void QVAgentServer::forgetPath(NObject* path)
{
    NMutexLocker locker(m_mutex);
    for (auto it = m_unadmitted.begin(); it != m_unadmitted.end(); ++it) {
        if (it->path.get() == path) {
            m_unadmitted.erase(it);
            return;
        }
    }
}

void QVAgentServer::replacePath(NObject* broker, NObject* server)
{
    NMutexLocker locker(m_mutex);
    for (UnadmittedPath& entry : m_unadmitted) {
        if (entry.path.get() == broker) {
            entry.path = server;
            return;
        }
    }
}

void QVAgentServer::markPath(NObject* path, bool asked, bool refused)
{
    NMutexLocker locker(m_mutex);
    for (UnadmittedPath& entry : m_unadmitted) {
        if (entry.path.get() != path)
            continue;
        entry.asked = asked;
        entry.refused = refused;
        return;
    }
}

void QVAgentServer::closeUnadmittedPath(size_t index)
{
    UnadmittedPath entry = m_unadmitted[index];
    m_unadmitted.erase(m_unadmitted.begin() + ptrdiff_t(index));
    if (QVHyperConnection* broker = NCast<QVHyperConnection>(entry.path.get())) {
        dropBroker(broker);
        return;
    }
    if (QVPServer* server = NCast<QVPServer>(entry.path.get())) {
        endSession(server, kEvictedPathCode);
        publishClients();
    }
}

void QVAgentServer::dropBroker(QVHyperConnection* broker)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<QVHyperConnection> held(broker);
    if (m_hyperConnections->indexOfObject(broker) == NNotFound)
        return;
    broker->establishedListeners().removeTarget(this);
    broker->failedListeners().removeTarget(this);
    m_hyperConnections->removeObject(broker);
    broker->cancel();
    endAppNapActivity();
}

uint64_t QVAgentServer::unadmittedPathCountForTesting()
{
    NMutexLocker locker(m_mutex);
    return m_unadmitted.size();
}
