#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"
#include "ZuShared/stream/NOutputStream.h"

class NMutableData;
class NRunLoop;

// Which side of a websocket writes: a client masks every frame with a fresh
// key, a server does not.
enum class NWebSocketRole : uint8_t {
    Server = 0,
    Client = 1,
};

// Wraps every write into one final websocket frame (RFC 6455): binary unless
// a text, ping, pong or close frame is asked for. Each frame is built and
// handed to the inner stream under the stream's lock, so frames never
// interleave. cancel() is close(), which closes the inner stream.
class NWebSocketOutputStream : public NOutputStream, public MOutputStreamAsyncWrite {
    N_CLASS(NWebSocketOutputStream, NOutputStream, MOutputStreamAsyncWrite)
public:
    NWebSocketOutputStream(NOutputStream* inner, NWebSocketRole role);
    ~NWebSocketOutputStream() override;
    static void create(NOutputStream* inner, NWebSocketRole role, NSmartPtr<NWebSocketOutputStream>& out);

    // One binary frame; the inner write's result.
    NResult write(const void* buffer, uint64_t length) override;
    void close() override;

    // One binary frame through the inner stream's asynchronous write; -1
    // when the inner stream has none.
    NResult writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
        NSmartPtr<NOutputStreamWriteCompletion> completion) override;
    NResult writeTextAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
        NSmartPtr<NOutputStreamWriteCompletion> completion);
    // Empty ping, pong and close frames.
    NResult pingAsync(NRunLoop* runLoop, NSmartPtr<NOutputStreamWriteCompletion> completion);
    NResult pongAsync(NRunLoop* runLoop, NSmartPtr<NOutputStreamWriteCompletion> completion);
    NResult closeAsync(NRunLoop* runLoop, NSmartPtr<NOutputStreamWriteCompletion> completion);
    void cancelAsyncWrite() override;

    // XORs `length` bytes with the key, starting at key byte `position`
    // (eight bytes at a time); the websocket's masking in both directions.
    static void applyMask(uint8_t* bytes, uint64_t length, const uint8_t key[4], uint64_t position);

private:
    // Builds one final frame of `opcode` into m_frameBuffer (the mutex held).
    void buildFrame(uint8_t opcode, const void* bytes, uint64_t length);
    NResult writeFrameAsync(uint8_t opcode, NRunLoop* runLoop, const void* bytes, uint64_t length,
        NSmartPtr<NOutputStreamWriteCompletion> completion, bool count);

    NMutexInlineRec m_streamMutex;
    NSmartPtr<NOutputStream> m_inner;
    MOutputStreamAsyncWrite* m_innerAsync = nullptr; // the inner stream, cast
    bool m_masking = false;
    uint8_t m_maskKey[4] = {};
    uint8_t m_maskPosition = 0;
    NSmartPtr<NMutableData> m_frameBuffer;
};
