#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

class NRunLoop;

// What the channel modules of one connection may hold together of the
// things a viewer can make them hold: receive sessions and the files and
// listings open for it, tasks waiting for a thread and their threads,
// messages waiting behind clipboard reads and the reading threads, file
// contracts offered to it. Each module counts what it holds here as well as
// in its own collections, so that a viewer that opens more channels gets no
// more of the host than one that uses one channel: every channel of the
// connection draws on the same figures. A module started without the
// connection's allowance (a test's, or a module alone) makes one of its
// own, which then bounds that module alone.
//
// take() answers false, and changes nothing, when the amount would pass the
// kind's limit; give() hands back what take() gave. Any thread may call any
// operation; room listeners run on their run loop once a kind that was
// refused has room again.
class QVPConnectionAllowance : public NObject {
    N_CLASS(QVPConnectionAllowance, NObject)
public:
    enum class Kind : uint8_t {
        // Receive sessions (each may hold one file open).
        ReceiveSessions,
        // Files and folder listings a file server holds open for the viewer.
        OpenFiles,
        OpenListings,
        // Tasks waiting for a task thread; the viewer's paths they hold, and
        // the bytes those take once decoded.
        WaitingTasks,
        WaitingTaskPaths,
        WaitingTaskBytes,
        // Task threads running send sessions at once, and those running
        // the short tasks (icons, path statistics), which never wait
        // behind send sessions.
        TaskThreads,
        ShortTaskThreads,
        // Messages waiting behind clipboard reads, and the bytes they hold
        // decoded.
        ClipboardWaiting,
        ClipboardWaitingBytes,
        // Reads of the clipboard for the viewer's open channels, and the
        // threads reading it, those of closed channels whose read has not
        // returned yet among them.
        ClipboardReaders,
        ClipboardReadingThreads,
        // Sending file contracts kept for the viewer (each holds an index
        // of the copied files).
        SendContracts,
        // Bytes of the viewer's requests the channels hold back until the
        // output has room for their answers.
        HeldRequestBytes,
        Count,
    };
    static constexpr size_t kKindCount = size_t(Kind::Count);

    // The limits, for the connection as a whole.
    // A receive session holds a file open while its data comes: 16 of them
    // take no more descriptors than a busy upload needs.
    static constexpr uint64_t kReceiveSessions = 16;
    // A viewer's file browser keeps a few files and listings open at once;
    // 64 of each, with the receive sessions, keep one viewer's descriptors
    // near 150, so that 1,024 serve several viewers at their worst.
    static constexpr uint64_t kOpenFiles = 64;
    static constexpr uint64_t kOpenListings = 64;
    // A send session of many paths holds all of them while it waits.
    static constexpr uint64_t kWaitingTasks = 1024;
    static constexpr uint64_t kWaitingTaskPaths = 65536;
    static constexpr uint64_t kWaitingTaskBytes = 32 << 20;
    // Five per file server, eight for all of a connection's file servers;
    // as many again for short tasks.
    static constexpr uint64_t kTaskThreads = 8;
    static constexpr uint64_t kShortTaskThreads = 8;
    // As many messages as the X clipboard lets wait for its board; a
    // message may carry 16 MiB, so their bytes are bounded too.
    static constexpr uint64_t kClipboardWaiting = 64;
    static constexpr uint64_t kClipboardWaitingBytes = 64 << 20;
    // One read at a time per clipboard channel; two channels of one viewer
    // reading at once are already more than a viewer needs.
    static constexpr uint64_t kClipboardReaders = 2;
    // A channel closed while its read waits gives its place back at once,
    // but its thread waits until the read returns (the promise timeout at
    // most): a viewer that closes and reopens its channel meanwhile is
    // served, one that does so without end is not served a thread each.
    static constexpr uint64_t kClipboardReadingThreads = 8;
    // Each holds the index of the copied files until the viewer closes it.
    static constexpr uint64_t kSendContracts = 8;
    // A viewer asks ahead for what it will read: a few hundred requests
    // for a pipelined download, each a few dozen bytes. 1 MiB holds tens
    // of thousands; beyond it the connection's reader waits for room.
    static constexpr uint64_t kHeldRequestBytes = 1 << 20;

    QVPConnectionAllowance();
    ~QVPConnectionAllowance() override;

    // Takes `amount` of `kind`: false (nothing taken) when that would pass
    // the limit. `beyondWhenEmpty` lets one amount larger than the limit
    // be taken when nothing of the kind is held (one message larger than
    // the whole bound is served on its own rather than never).
    bool take(Kind kind, uint64_t amount = 1, bool beyondWhenEmpty = false);
    void give(Kind kind, uint64_t amount = 1);
    uint64_t held(Kind kind);

    // Called on `runLoop` each time some of a kind that take() refused has
    // been given back (the listener takes what it needs again). Kept
    // weakly: a listener whose target is gone is skipped.
    void addRoomListener(NSmartPtr<NSelectorBase<void(Kind)>> listener);
    void removeRoomListeners(const void* target);

    // The object of `name` that the modules of one kind share for the
    // connection (the clipboard channels' sending file contracts): the
    // first call makes it with `make` (under this object's lock: it makes
    // the object and calls nothing), the later ones get the same. Kept
    // until the allowance goes.
    void sharedObject(const char* name, const std::function<void(NSmartPtr<NObject>&)>& make,
        NSmartPtr<NObject>& out);

private:
    NMutexInlineRec m_mutex;
    uint64_t m_held[kKindCount] = {};
    uint64_t m_limit[kKindCount] = {};
    bool m_refused[kKindCount] = {};
    NSelectorList<void(Kind)> m_roomListeners;
    std::vector<std::pair<std::string, NSmartPtr<NObject>>> m_shared;
};
