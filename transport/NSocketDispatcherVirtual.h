#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/MCancellable.h"
#include "transport/NSocketVirtualFrame.h"

class NDestStreamingBuffer;
class NInputStream;
class NMutableData;
class NOutputStream;
class NSocketHandleVirtual;
class NSocketVirtual;
class NThread;

// Many virtual socket connections over one pair of byte streams. A reader
// thread of its own ("NSocketDispatcherVirtualReader") reads the frames of
// NSocketVirtualFrame.h and routes them to the handles; every frame written
// goes through one streaming buffer of 128 KiB with a writer thread of its
// own, so frames never interleave. Connections are NSocketVirtual sockets
// made by listen() or createSocket().
//
// Any thread may call any operation. m_mutex serialises frame writes and
// the handle list; the reader holds it only to look a handle up, never
// while it reads or waits for room in a connection's buffer. A connect to a
// full backlog, or beyond kMaxConnections, is rejected like one to a port
// nobody listens on, and so is one beyond a listener's connection limit
// (before anything is accepted); data for a connection this side closed
// is dropped, also when it crosses the close; an error frame from the peer, a
// broken stream or a connect request without its port fails every handle.
//
// The owner calls cancel() when it is done: the reader thread keeps the
// dispatcher until it ends.
class NSocketDispatcherVirtual : public NObject, public MCancellable {
    N_CLASS(NSocketDispatcherVirtual, NObject, MCancellable)
public:
    static constexpr uint64_t kOutputSize = 0x20000;
    // Data frames leave this much of the output free for control frames.
    static constexpr uint64_t kOutputReserve = 65541;
    // The most connections the peer may have open or waiting for accept at
    // once: each may become a relay with a socket of its own on this host,
    // so a peer that connects without end would otherwise take every
    // descriptor of the process. A connect beyond it is rejected like one
    // to a full backlog.
    static constexpr uint64_t kMaxConnections = 64;

    // `input` and `output` are retained; nothing is read before start().
    NSocketDispatcherVirtual(NInputStream* input, NOutputStream* output);
    ~NSocketDispatcherVirtual() override;
    static void create(NInputStream* input, NOutputStream* output, NSmartPtr<NSocketDispatcherVirtual>& out);

    // Starts the reader thread once.
    void start();
    // A new socket over a new handle on the virtual port (its listen() makes
    // it listen); null after cancel. The port is not checked here.
    void listen(uint16_t port, NSmartPtr<NSocketVirtual>& out);
    // The same with port 0, for an outgoing connection.
    void createSocket(NSmartPtr<NSocketVirtual>& out);
    // Once: closes both streams, cancels the reader thread (without waiting)
    // and fails every handle with -3. Every operation then answers -103.
    void cancel() override;
    // Waits until the reader thread has ended (at once when it never
    // started). Not on the reader thread.
    void waitUntilStopped();

    // Takes the frame at the front of the bytes and handles it as the reader
    // would, on the calling thread (tests and the fuzzer, never while the
    // reader runs): 0 with its size in `used`; -10 while it is incomplete;
    // or the code that would fail the dispatcher.
    NResult processFrame(const uint8_t* bytes, uint64_t length, uint64_t* used);

    // The operations of the sockets.
    // -103 after cancel, -100 when another handle has the port.
    NResult bindPort(NSocketHandleVirtual* handle, uint16_t port);
    // Numbers the connection and sends its connect request.
    NResult sendConnectRequest(NSocketHandleVirtual* handle, uint16_t port);
    // At most one data frame, as long as the output keeps kOutputReserve
    // free: 0 with the count, -101 when there is no room, -103 after cancel.
    NResult sendData(NSocketHandleVirtual* handle, const void* bytes, uint64_t length, uint64_t* written);
    // Room in the output for a full data frame, waiting up to `seconds`: 0,
    // -101 still none, -3 stopped, or the output's write error.
    NResult waitForOutput(double seconds);
    NResult sendDisconnect(NSocketHandleVirtual* handle);
    // The oldest pending connection of a listening handle as a connected
    // socket, and its accept frame: that frame's result; -1 when none is
    // pending; -103 after cancel.
    NResult accept(NSocketHandleVirtual* listening, NSmartPtr<NSocketVirtual>& out);
    // A socket is gone: its handle leaves the list; a connected one is
    // closed and its disconnect frame sent, and late data for its
    // connection is dropped.
    void forgetHandle(NSocketHandleVirtual* handle);

private:
    void makeSocket(uint16_t port, NSmartPtr<NSocketVirtual>& out);
    void readerBody();
    bool readerShouldStop();
    NResult dispatchFrame(const NSocketVirtualFrame& frame, const uint8_t* header, const uint8_t* payload);
    NResult handleConnectRequest(const NSocketVirtualFrame& frame, const uint8_t* header, const uint8_t* payload);
    NResult handleAccepted(const NSocketVirtualFrame& frame);
    NResult handleRejected(const NSocketVirtualFrame& frame);
    NResult handleData(const NSocketVirtualFrame& frame, const uint8_t* payload);
    NResult handleDisconnect(const NSocketVirtualFrame& frame);
    // The first handle with the id in the state, retained; null when none.
    NSmartPtr<NSocketHandleVirtual> findHandle(uint16_t id, int32_t state);
    // Connections of a listening handle's port accepted whose sockets are
    // not closed, and its connects waiting for accept (m_mutex held).
    uint64_t connectionsOf(NSocketHandleVirtual* listener);
    NResult writeFrame(uint8_t type, uint16_t id, const void* payload, uint16_t length);
    void fail(int32_t code);
    // Connections open or connecting, and connect requests waiting for
    // accept (m_mutex held).
    uint64_t connectionCount();
    void outputFailed(NDestStreamingBuffer* buffer, int32_t code);

    NMutexInlineRec m_mutex;
    NSmartPtr<NInputStream> m_input;
    NSmartPtr<NDestStreamingBuffer> m_output;
    NSmartPtr<NThread> m_thread;
    std::vector<NSmartPtr<NSocketHandleVirtual>> m_handles;
    // Connections this side closed: their late data is dropped.
    std::set<uint16_t> m_closedIds;
    // Handles of accepted connections whose sockets still exist (counted
    // against their listener's connection limit while not closed).
    std::vector<NSmartPtr<NSocketHandleVirtual>> m_accepted;
    NSmartPtr<NMutableData> m_payloadBuffer;
    uint16_t m_lastId = 0;
    bool m_cancelled = false;
    bool m_started = false;
};
