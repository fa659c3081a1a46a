#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/NInputStream.h"

class NSocket;

// One connected socket as an input stream, for everything built on streams
// (TLS, websockets, HTTP, the session transport). read() never blocks; wait()
// waits on the socket without the stream's lock, so a close() from another
// thread ends it with -3. A run loop watches the socket itself
// (runLoopSource). cancel() is close(), which closes the socket.
class NSocketInputStream : public NInputStream, public MStreamSocketInfo {
    N_CLASS(NSocketInputStream, NInputStream, MStreamSocketInfo)
public:
    explicit NSocketInputStream(NSocket* socket);
    ~NSocketInputStream() override;
    // A new stream over the socket (retained).
    static void create(NSocket* socket, NSmartPtr<NSocketInputStream>& out);

    // The socket's readiness: 0, -102 nothing in time, -103 end, -3 closed
    // meanwhile, or the socket's failure; -1 without a socket.
    NResult wait(double seconds) override;
    // What the socket has: 0 with the count, -102 nothing now (`got`
    // untouched), -103 at the end, -120 after the socket closed, -1 after
    // close().
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;
    // Closes the stream and the socket, and lets go of the socket.
    void close() override;
    // The socket's own run-loop source, retained; null once closed.
    void runLoopSource(NSmartPtr<MRunLoopSource>& out) override;
    // The socket, retained; null once closed.
    void socket(NSmartPtr<NSocket>& out) override;

private:
    // Guards the socket member and reads; the base's own mutex guards the
    // closed flag and the counter.
    NMutexInlineRec m_socketMutex;
    NSmartPtr<NSocket> m_socket;
};
