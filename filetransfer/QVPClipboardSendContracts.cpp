#include "filetransfer/QVPClipboardSendContracts.h"

#include <atomic>
#include <chrono>
#include <climits>

#include "filetransfer/QVFileContract.h"
#include "protocol/QVPConnectionAllowance.h"

namespace {

constexpr char kSharedName[] = "QVPClipboardSendContracts";

std::atomic<uint64_t> s_nextOwner { 1 };
std::atomic<double> s_inUseSecondsForTesting { 0 };

} // namespace

void QVPClipboardSendContracts::forConnection(QVPConnectionAllowance* allowance,
    NSmartPtr<QVPClipboardSendContracts>& out)
{
    NSmartPtr<NObject> shared;
    allowance->sharedObject(
        kSharedName,
        [allowance](NSmartPtr<NObject>& made) { made = NMakeObject<QVPClipboardSendContracts>(allowance).get(); },
        shared);
    out = NCast<QVPClipboardSendContracts>(shared.get());
}

uint64_t QVPClipboardSendContracts::newOwner()
{
    return s_nextOwner.fetch_add(1, std::memory_order_relaxed);
}

void QVPClipboardSendContracts::setInUseSecondsForTesting(double seconds)
{
    s_inUseSecondsForTesting.store(seconds, std::memory_order_relaxed);
}

double QVPClipboardSendContracts::inUseSeconds()
{
    double seconds = s_inUseSecondsForTesting.load(std::memory_order_relaxed);
    return seconds > 0 ? seconds : kInUseSeconds;
}

double QVPClipboardSendContracts::now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QVPClipboardSendContracts::QVPClipboardSendContracts(QVPConnectionAllowance* allowance)
    : m_allowance(allowance)
{
}

QVPClipboardSendContracts::~QVPClipboardSendContracts() = default;

void QVPClipboardSendContracts::end(std::map<Key, Entry>::iterator found, double at, bool unfetchedOfTheCopy,
    std::vector<Ended>& ended)
{
    Ended gone;
    gone.owner = found->first.first;
    gone.contractId = found->first.second;
    gone.idleSeconds = at - found->second.lastAsked;
    gone.unfetchedOfTheCopy = unfetchedOfTheCopy;
    gone.contract = found->second.contract;
    m_contracts.erase(found);
    ended.push_back(std::move(gone));
}

bool QVPClipboardSendContracts::makeRoom(uint64_t owner, uint64_t copy, size_t mostUnfetched,
    std::vector<Ended>& ended)
{
    NMutexLocker locker(m_mutex);
    double at = now();
    // A viewer that accepts one offer again and again keeps the newest few
    // nobody fetched from: the earlier ones are those its person is least
    // likely still to save.
    for (;;) {
        size_t unfetched = 0;
        auto oldest = m_contracts.end();
        for (auto it = m_contracts.begin(); it != m_contracts.end(); ++it) {
            const Entry& entry = it->second;
            if (it->first.first != owner || entry.copy != copy || entry.fetched)
                continue;
            ++unfetched;
            if (oldest == m_contracts.end() || entry.made < oldest->second.made)
                oldest = it;
        }
        if (unfetched + 1 <= mostUnfetched || oldest == m_contracts.end())
            break;
        end(oldest, at, true, ended);
        m_allowance->give(QVPConnectionAllowance::Kind::SendContracts);
    }
    if (m_allowance->take(QVPConnectionAllowance::Kind::SendContracts))
        return true;
    // Every place is taken: the one least recently asked for a block gives
    // its place to the new contract, unless it is in use.
    double inUseSince = at - inUseSeconds();
    auto least = m_contracts.end();
    for (auto it = m_contracts.begin(); it != m_contracts.end(); ++it) {
        const Entry& entry = it->second;
        if (entry.lastAsked > inUseSince)
            continue;
        if (least == m_contracts.end() || entry.lastAsked < least->second.lastAsked
            || (entry.lastAsked == least->second.lastAsked && entry.made < least->second.made))
            least = it;
    }
    if (least == m_contracts.end())
        return false;
    end(least, at, false, ended);
    return true;
}

void QVPClipboardSendContracts::giveBack()
{
    m_allowance->give(QVPConnectionAllowance::Kind::SendContracts);
}

void QVPClipboardSendContracts::add(uint64_t owner, int32_t contractId, uint64_t copy, QVFileContract* contract)
{
    NMutexLocker locker(m_mutex);
    Entry& entry = m_contracts[{ owner, contractId }];
    entry.contract = contract;
    entry.copy = copy;
    entry.fetched = false;
    entry.lastAsked = now();
    entry.made = m_made++;
}

void QVPClipboardSendContracts::find(uint64_t owner, int32_t contractId, bool asked,
    NSmartPtr<QVFileContract>& out)
{
    NMutexLocker locker(m_mutex);
    auto found = m_contracts.find({ owner, contractId });
    if (found == m_contracts.end()) {
        out = nullptr;
        return;
    }
    if (asked) {
        found->second.fetched = true;
        found->second.lastAsked = now();
    }
    out = found->second.contract;
}

void QVPClipboardSendContracts::remove(uint64_t owner, int32_t contractId, NSmartPtr<QVFileContract>& out)
{
    NMutexLocker locker(m_mutex);
    auto found = m_contracts.find({ owner, contractId });
    if (found == m_contracts.end()) {
        out = nullptr;
        return;
    }
    out = found->second.contract;
    m_contracts.erase(found);
    m_allowance->give(QVPConnectionAllowance::Kind::SendContracts);
}

void QVPClipboardSendContracts::removeOwner(uint64_t owner, std::vector<NSmartPtr<QVFileContract>>& out)
{
    NMutexLocker locker(m_mutex);
    for (auto it = m_contracts.lower_bound({ owner, INT32_MIN }); it != m_contracts.end() && it->first.first == owner;) {
        out.push_back(it->second.contract);
        it = m_contracts.erase(it);
        m_allowance->give(QVPConnectionAllowance::Kind::SendContracts);
    }
}

size_t QVPClipboardSendContracts::count()
{
    NMutexLocker locker(m_mutex);
    return m_contracts.size();
}
