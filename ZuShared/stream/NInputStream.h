#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/NStream.h"
#include "ZuShared/thread/MRunLoopSourcePoll.h"

class NMutableData;

// A byte source with a non-blocking core: read() never waits; wait() waits
// up to a time-out for something to read. A run loop watches a stream through
// the source that runLoopSource() hands out, or polls the stream itself (an
// input stream is a polled run-loop source).
//
// The closed flag, the time-out and the counter are guarded by m_mutex, so
// close() and cancel() may come from any thread. Reads are not serialised
// here: each concrete stream locks what it needs. A concrete stream's wait()
// returns -3 when the stream is closed while it waits.
class NInputStream : public NStream, public MRunLoopSourcePoll {
    N_CLASS(NInputStream, NStream, MRunLoopSourcePoll)
public:
    ~NInputStream() override;

    // 1 when a read can make progress, 8 at the end, 4 on a failure, 0 when
    // nothing is there yet; 4 when `requested` lacks the readable bit.
    uint32_t pollEvents(uint32_t requested) override;
    virtual void setTimeout(double seconds);
    // wait() with the stream's own time-out.
    virtual NResult waitWithTimeout();
    // 0 when a read can make progress, -102 when nothing arrived in time,
    // -103 at the end, -3 when the stream was closed while waiting, other
    // codes for failures of the underlying resource.
    virtual NResult wait(double seconds) = 0;
    // Copies what is there, up to `length` bytes, and stores the count in
    // `got`: 0; -102 when nothing is there (never waits); -103 at the end
    // (count 0).
    virtual NResult read(void* buffer, uint64_t length, uint64_t* got) = 0;
    // Reads exactly `length` bytes, waiting as needed: 0; -103 with the bytes
    // read so far in `got` when the stream ends early; -2 when more than the
    // time-out has passed since the start; -3 (and `got` untouched) when the
    // stream was closed during a wait; another failing read's code.
    virtual NResult readFully(void* buffer, uint64_t length, uint64_t* got);
    // Sets the closed flag; streams that own a resource release it as well.
    virtual void close();
    // Everything up to the end of the stream; null on a time-out or failure.
    virtual void readToEnd(NSmartPtr<NMutableData>& out);
    // The source a run loop should watch for this stream, retained; null
    // here (the stream itself can then be polled).
    virtual void runLoopSource(NSmartPtr<MRunLoopSource>& out);

    void cancel() override { close(); }
    uint64_t totalBytesRead();
    bool isClosed();
    double timeout();

protected:
    // For streams that keep statistics: adds a successful read's bytes.
    void addBytesRead(uint64_t count);

    NMutexInlineRec m_mutex;
    bool m_closed = false;
    double m_timeout = 60.0;
    uint64_t m_bytesRead = 0;
};
