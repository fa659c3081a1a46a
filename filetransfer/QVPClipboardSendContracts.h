#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

class QVFileContract;
class QVPConnectionAllowance;

// The sending file contracts of one connection's clipboard channels, with
// their places in the connection's allowance (QVPConnectionAllowance::
// kSendContracts at once): each holds the index of the copied files until
// the viewer closes it or its channel's server goes. Every clipboard server
// of the connection keeps its contracts here under an owner id of its own,
// so that room for a new one is made among all of them.
//
// At the bound a new contract ends the one of the connection that the
// viewer asked for a block least recently (one never asked for a block
// counts from its making), whichever channel made it, but never one asked
// within kInUseSeconds: a download under way goes on, and the new
// contract is refused instead.
//
// Any thread. Its mutex is taken after the servers' and nothing but the
// allowance is called under it. A contract that ends here is handed to the
// caller, which releases it without this lock: its last reference closes
// its files. Its server, which reads blocks of its contracts under its own
// lock, holds a reference for each read, so a contract never ends under a
// read.
class QVPClipboardSendContracts : public NObject {
    N_CLASS(QVPClipboardSendContracts, NObject)
public:
    // A contract asked for a block within this is in use: the viewer is
    // fetching its files.
    static constexpr double kInUseSeconds = 60;

    // The connection's (the one of `allowance`), made at the first call.
    static void forConnection(QVPConnectionAllowance* allowance, NSmartPtr<QVPClipboardSendContracts>& out);
    // A new owner id, unique in the process.
    static uint64_t newOwner();
    // Sets kInUseSeconds for the whole process (tests); 0 or less restores it.
    static void setInUseSecondsForTesting(double seconds);
    // kInUseSeconds, or what the tests set.
    static double inUseSeconds();

    explicit QVPClipboardSendContracts(QVPConnectionAllowance* allowance);
    ~QVPClipboardSendContracts() override;

    // A contract ended to make room.
    struct Ended {
        uint64_t owner = 0;
        int32_t contractId = -1;
        // Since the viewer last asked it for a block (or since its making).
        double idleSeconds = 0;
        // Of the owner's offer the new contract is for, nobody fetching it.
        bool unfetchedOfTheCopy = false;
        NSmartPtr<QVFileContract> contract;
    };
    // Before a new contract of `owner` for its offer `copy`: ends the
    // oldest of the owner's contracts of that offer that nobody asked a
    // block of, so that at most `mostUnfetched` - 1 are left, then takes a
    // place for the new one, ending the connection's least recently asked
    // contract while no place is free. False, with no place taken, when
    // every contract kept was asked within kInUseSeconds. What ended is
    // appended to `ended`.
    bool makeRoom(uint64_t owner, uint64_t copy, size_t mostUnfetched, std::vector<Ended>& ended);
    // Gives back a place makeRoom took that no contract was entered in.
    void giveBack();
    // Enters the contract in the place makeRoom took.
    void add(uint64_t owner, int32_t contractId, uint64_t copy, QVFileContract* contract);
    // The owner's contract of the id, marked asked for a block now when
    // `asked`; null when there is none (never made, closed, or ended to
    // make room).
    void find(uint64_t owner, int32_t contractId, bool asked, NSmartPtr<QVFileContract>& out);
    // Forgets the contract and gives its place back; `out` is the contract,
    // null when there was none.
    void remove(uint64_t owner, int32_t contractId, NSmartPtr<QVFileContract>& out);
    // Forgets every contract of the owner (its server goes).
    void removeOwner(uint64_t owner, std::vector<NSmartPtr<QVFileContract>>& out);
    // The contracts kept for the connection.
    size_t count();

private:
    static double now();

    struct Entry {
        NSmartPtr<QVFileContract> contract;
        uint64_t copy = 0;
        bool fetched = false;
        // When the viewer last asked it for a block, else its making.
        double lastAsked = 0;
        // The order of making: the older one first where times are equal.
        uint64_t made = 0;
    };
    using Key = std::pair<uint64_t, int32_t>;
    // Takes the entry out and appends it to `ended`.
    void end(std::map<Key, Entry>::iterator found, double at, bool unfetchedOfTheCopy, std::vector<Ended>& ended);

    NMutexInlineRec m_mutex;
    // Owns this object (through its shared objects).
    QVPConnectionAllowance* const m_allowance;
    std::map<Key, Entry> m_contracts;
    uint64_t m_made = 0;
};
