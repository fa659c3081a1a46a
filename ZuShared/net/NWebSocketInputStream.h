#pragma once

#include <cstdint>

#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/thread/NSelector.h"

// Declarations only: the networking layer defines this class.

class NRunLoop;
class NSocket;
class NWebSocketInputStream;

// Payload bytes of a control frame (close, ping, pong or another opcode from
// 3): announced once with no bytes, then its payload.
constexpr int32_t kNResultWebSocketControlFrame = -150;
// Payload bytes of a text frame.
constexpr int32_t kNResultWebSocketTextFrame = -151;

// Called on the run loop's thread with (stream, result with -150 and -151
// turned into 0, the frame's opcode, the bytes, their count, whether they end
// a final frame).
using NWebSocketReadCompletion
    = NSelectorBase<void(NSmartPtr<NWebSocketInputStream>, NResult, int32_t, const uint8_t*, uint64_t, bool)>;

// Takes websocket frames (RFC 6455) apart and delivers their payload bytes as
// a byte stream; the result code of each read tells whether they belong to a
// binary (0), a text (-151) or a control frame (-150). It answers no ping,
// joins no message and enforces no limit. wait() and runLoopSource() are the
// inner stream's: readiness is that of the raw bytes. One reader at a time.
class NWebSocketInputStream : public NInputStream, public MStreamSocketInfo {
    N_CLASS(NWebSocketInputStream, NInputStream, MStreamSocketInfo)
public:
    // Reads frames from `inner` (a socket, TLS or HTTP message stream).
    explicit NWebSocketInputStream(NInputStream* inner);
    ~NWebSocketInputStream() override;
    static void create(NInputStream* inner, NSmartPtr<NWebSocketInputStream>& out);

    NResult wait(double seconds) override;
    // 0, -150 or -151 with payload bytes (a header split across inner reads
    // answers the inner -102 until it is complete), or the inner failure.
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;
    // Closes the inner stream too.
    void close() override;
    void runLoopSource(NSmartPtr<MRunLoopSource>& out) override;
    // The inner stream's socket, when it has one.
    void socket(NSmartPtr<NSocket>& out) override;

    // The current frame's opcode and payload bytes left; both optional.
    NResult frameInfo(int32_t* opcode, int64_t* remaining);
    // One read of up to 8192 bytes on the run loop.
    void readAsync(NRunLoop* runLoop, NSmartPtr<NWebSocketReadCompletion> completion);
    void cancelAsyncRead();
};
