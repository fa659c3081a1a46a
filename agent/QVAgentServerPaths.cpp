// The bound on the paths not yet admitted: the brokers of the gateway's
// requests and the protocol servers whose viewer has not been authorised.
// Anyone who knows the computer id can have the gateway send requests, and
// anyone who reaches a direct listener can open connections; each path
// holds descriptors and threads until its hello and authentication
// deadlines close it. Counted per party and in all, so that the viewer with
// the code still gets in while strangers open path after path. Everything
// here runs under the module's lock; paths are counted and closed on the
// server thread (the brokers live on its loop).
#include "agent/QVAgentServer.h"

#include "ZuShared/collections/NMutableArray.h"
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

uint64_t QVAgentServer::unadmittedCountOf(NString* party)
{
    NMutexLocker locker(m_mutex);
    if (!party)
        return 0;
    uint64_t count = 0;
    for (const UnadmittedPath& entry : m_unadmitted) {
        if (entry.party && entry.party->isEqual(party))
            ++count;
    }
    return count;
}

bool QVAgentServer::partyAtPathBound(NString* party)
{
    NMutexLocker locker(m_mutex);
    if (!party || unadmittedCountOf(party) < kMaxUnadmittedPerParty)
        return false;
    NLog(kModule, nullptr, 2, "%llu paths of %N are not admitted yet, refusing another",
        (unsigned long long)kMaxUnadmittedPerParty, party);
    return true;
}

bool QVAgentServer::makeRoomForPath(NString* party)
{
    NMutexLocker locker(m_mutex);
    if (partyAtPathBound(party))
        return false;
    while (m_unadmitted.size() >= kMaxUnadmittedPaths)
        closeOldestPathOfLargestParty();
    return true;
}

void QVAgentServer::countPath(NObject* path, NString* party)
{
    NMutexLocker locker(m_mutex);
    m_unadmitted.push_back({ NSmartPtr<NObject>(path), NSmartPtr<NString>(party) });
}

void QVAgentServer::trimUnadmittedPaths()
{
    NMutexLocker locker(m_mutex);
    while (m_unadmitted.size() > kMaxUnadmittedPaths)
        closeOldestPathOfLargestParty();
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

void QVAgentServer::closeOldestPathOfLargestParty()
{
    // The party holding the most paths loses its oldest; among parties that
    // hold as many, the one whose oldest path is oldest. Paths without a
    // party count as one party each. The list is short (the total bound):
    // counted by scanning it.
    size_t victim = 0;
    uint64_t most = 0;
    for (size_t i = 0; i < m_unadmitted.size(); ++i) {
        NString* party = m_unadmitted[i].party.get();
        uint64_t held = party ? unadmittedCountOf(party) : 1;
        if (held > most) {
            most = held;
            victim = i;
        }
    }
    UnadmittedPath entry = m_unadmitted[victim];
    m_unadmitted.erase(m_unadmitted.begin() + ptrdiff_t(victim));
    NLog(kModule, nullptr, 2, "%llu paths not admitted yet: closing the oldest of %N, which holds %llu",
        (unsigned long long)kMaxUnadmittedPaths, entry.party.get(), (unsigned long long)most);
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
