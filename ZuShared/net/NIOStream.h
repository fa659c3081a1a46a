#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class MOutputStreamAsyncWrite;
class MRunLoopSource;
class NInputStream;
class NIOStream;
class NMutableData;
class NOutputStream;
class NRunLoop;
class NSocket;

// Called with (stream, the bytes read or null, result).
using NIOStreamReadCompletion = NSelectorBase<void(NSmartPtr<NIOStream>, NSmartPtr<NMutableData>, NResult)>;
// Called with (stream, result) when a write finished.
using NIOStreamWriteCompletion = NSelectorBase<void(NSmartPtr<NIOStream>, NResult)>;

// A pair of byte streams (in practice the two streams of one socket or one
// websocket) read and written asynchronously on one run loop: a read asks
// for an exact number of bytes and completes once they have all arrived; a
// write hands bytes to the output stream's asynchronous writer and completes
// when they are written.
//
// Lives on its run loop's thread: every operation is called there and every
// callback arrives there, with the stream retained for the call; there is no
// lock. A read's outcome never arrives from inside read() itself. A read
// completion is taken out of the stream before it is called, so it may start
// the next read at once; the data it gets is the stream's own buffer, which
// that next read empties. Release the last reference on the loop's thread.
class NIOStream : public NObject {
    N_CLASS(NIOStream, NObject)
public:
    // `name` tags the read source on the loop ("NIOStream" when null); it is
    // not copied. The output must implement MOutputStreamAsyncWrite.
    NIOStream(NRunLoop* runLoop, NInputStream* input, NOutputStream* output, const char* name);
    ~NIOStream() override;

    static void create(NRunLoop* runLoop, NInputStream* input, NOutputStream* output, const char* name,
        NSmartPtr<NIOStream>& out);
    // Over new socket streams of `socket`, which only this stream holds.
    static void createWithSocket(NRunLoop* runLoop, NSocket* socket, const char* name, NSmartPtr<NIOStream>& out);

    // Reads `count` more bytes. The completion gets (stream, buffer, 0) once
    // they are all there, or (stream, null, code) on a failure: the input's
    // read failure (-103 at the end), -1 for an error event, -103 for an end
    // event. With a chunk callback every piece goes to it as it arrives, and
    // the completion gets no data.
    void read(uint64_t count, NSmartPtr<NIOStreamReadCompletion> completion,
        NSmartPtr<NIOStreamReadCompletion> chunkCallback);
    // Copies the bytes and starts writing them: 0, or -1 when the output
    // cannot write at all. The completion gets the write's result; writes
    // issued while one is pending are appended in order and report once.
    NResult write(const void* bytes, uint64_t length, NSmartPtr<NIOStreamWriteCompletion> completion);
    // Ends all activity: no completion is called afterwards. The streams stay
    // open.
    void stop();

    // The socket under the input stream, retained; null when there is none.
    void socket(NSmartPtr<NSocket>& out);
    uint64_t totalBytesRead();
    uint64_t totalBytesWritten();
    int64_t bytesWanted() const { return m_bytesWanted; }
    NInputStream* input() const { return m_input.get(); }
    NOutputStream* output() const { return m_output.get(); }
    NRunLoop* runLoop() const { return m_runLoop.get(); }

private:
    const char* sourceTag() const { return m_name ? m_name : "NIOStream"; }
    void armReadSource();
    void disarmReadSource();
    // Reads what is there: 0, or the failing read's result (reported).
    int32_t pumpRead();
    void onReadable(MRunLoopSource* source, uint32_t events);
    void onQueuedRead();
    void onWriteDone(NSmartPtr<NOutputStream> stream, NResult result);
    void callRead(NSmartPtr<NIOStreamReadCompletion> completion, NMutableData* data, int32_t code);
    void giveBackLargeReadBuffer();

    NSmartPtr<NInputStream> m_input;
    NSmartPtr<NOutputStream> m_output;
    MOutputStreamAsyncWrite* m_asyncWriter = nullptr; // an interface of m_output
    const char* m_name;
    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<NIOStreamReadCompletion> m_readCompletion;
    NSmartPtr<NIOStreamReadCompletion> m_chunkCallback;
    NSmartPtr<NIOStreamWriteCompletion> m_writeCompletion;
    NSmartPtr<NSelectorBase<void(MRunLoopSource*, uint32_t)>> m_readSourceSelector;
    NSmartPtr<NSelector> m_queuedReadSelector;
    int64_t m_bytesWanted = 0;
    NSmartPtr<NMutableData> m_readBuffer;
    uint64_t m_readFilled = 0; // bytes of a whole read that have come
    NSmartPtr<MRunLoopSource> m_armedSource;
    bool m_readSourceArmed = false;
    bool m_writePending = false;
};
