#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/thread/NSelector.h"

class NInputStreamAsyncReader;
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
// binary (0), a text (-151) or a control frame (-150). It answers no ping and
// joins no message; a 64-bit length with its top bit set fails the read (-1). wait() and runLoopSource() are the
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

private:
    // Collects and parses the header (the mutex held): 0 once complete, or
    // the inner stream's failure.
    int32_t collectHeader();
    void parseHeader();
    // Reads payload bytes of the current frame and unmasks them.
    int32_t readPayload(void* buffer, uint64_t length, uint64_t* got);
    void resetHeader();
    void onAsyncRead(int32_t code);

    static constexpr uint64_t kAsyncReadSize = 8192;
    static constexpr int kHeaderCapacity = 16;

    NMutexInlineRec m_streamMutex;
    int m_frameState = 0; // 0 header wanted, 1 binary, 2 text, 3 control payload
    NSmartPtr<NInputStream> m_inner;
    NSmartPtr<NInputStreamAsyncReader> m_asyncReader;
    uint8_t m_headerBuffer[kHeaderCapacity] = {};
    int m_headerHave = 0;
    int m_headerNeed = 2;
    bool m_finalFlag = false;
    int64_t m_remaining = 0;
    int m_opcode = 0;
    int m_lastOpcode = 0;
    bool m_controlPending = false;
    uint8_t m_maskPosition = 0;
    bool m_masked = false;
    uint8_t m_maskKey[4] = {};
    bool m_lengthInvalid = false;
    NSmartPtr<NWebSocketReadCompletion> m_asyncCompletion;
    uint8_t m_asyncBuffer[kAsyncReadSize];
    uint64_t m_asyncCount = 0;
    // The byte count of the last read, whatever its code.
    uint64_t m_lastGot = 0;
};
