#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/thread/NSelector.h"

class NHTTPMessage;
class NHTTPMessageInputStream;
class NHTTPRequest;
class NHTTPResponse;
class NInputStreamAsyncReader;
class NMutableData;
class NRunLoop;
class NSocket;

// Told (stream, result): a header complete (0) or reading failed (-103 at the
// end of the stream, the parser's failure); a whole message complete (0) or
// not made into a request or response (-1).
using NHTTPMessageInputStreamListeners = NSelectorList<void(NSmartPtr<NHTTPMessageInputStream>, NResult)>;

// What the stream parses.
enum class NHTTPMessageMode : uint8_t {
    Request,  // the server side
    Response, // the client side
};

// Reads one HTTP message at a time from an inner stream on a run loop without
// blocking, tells the two listener lists when a header and when a whole
// message are complete, and otherwise reads like a plain input stream whose
// first bytes are those that arrived after the parsed part (a tunnel's or a
// websocket's first bytes, a pipelined request). Listeners run on the run
// loop's thread without the stream's lock, the stream retained for the call.
// One owner drives the reading from one loop.
//
// After a header report the stream reads no further on its own: the owner
// calls readMessageAsync again for the body, which is then reported to the
// message listeners. A message without a body (no Content-Length, or 0) is
// complete with its header and reported to the header listeners only; the
// next readMessageAsync starts the next message (a keep-alive connection's
// next request).
class NHTTPMessageInputStream : public NInputStream, public MStreamSocketInfo {
    N_CLASS(NHTTPMessageInputStream, NInputStream, MStreamSocketInfo)
public:
    NHTTPMessageInputStream(NInputStream* inner, NHTTPMessageMode mode);
    ~NHTTPMessageInputStream() override;
    static void create(NInputStream* inner, NHTTPMessageMode mode, NSmartPtr<NHTTPMessageInputStream>& out);

    // Owners add their bound methods before they start reading.
    NHTTPMessageInputStreamListeners& headerListeners() { return m_headerListeners; }
    NHTTPMessageInputStreamListeners& messageListeners() { return m_messageListeners; }

    // Continues reading the current message on `runLoop` (starting a new one
    // after a complete message). Bytes already buffered are parsed at once,
    // so a listener may be called before this returns.
    void readMessageAsync(NRunLoop* runLoop);
    // Ends an outstanding read without a report.
    void cancelRead();
    // The request or response made from the current message (or, after a
    // whole message, from that one, its body included), retained; null (and
    // a log line) when it cannot be made.
    void request(NSmartPtr<NHTTPRequest>& out);
    void response(NSmartPtr<NHTTPResponse>& out);

    // 0 at once while bytes are buffered, else the inner stream's wait.
    NResult wait(double seconds) override;
    // Buffered bytes first, then the inner stream's.
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;
    // Closes the inner stream too.
    void close() override;
    void runLoopSource(NSmartPtr<MRunLoopSource>& out) override;
    void socket(NSmartPtr<NSocket>& out) override;

private:
    // How many bytes one asynchronous read asks for.
    static constexpr uint64_t kReadSize = 8192;

    void startRead();
    void readDone(int32_t code);
    // Parses bytes for the current message; the untaken rest is buffered.
    // False (after telling the listeners) on a parse failure.
    bool feed(const uint8_t* bytes, uint64_t length);
    void check();
    void tell(NHTTPMessageInputStreamListeners& listeners, int32_t code);

    bool m_requestMode;
    // Guards the inner stream, the buffered bytes and the built request and
    // response.
    NMutexInlineRec m_streamMutex;
    NSmartPtr<NInputStream> m_inner;
    NSmartPtr<NMutableData> m_buffered;
    NSmartPtr<NHTTPRequest> m_request;
    NSmartPtr<NHTTPResponse> m_response;
    // Driven from the run loop by the one owner.
    NSmartPtr<NHTTPMessage> m_message;
    bool m_headerPhase = true;
    NSmartPtr<NRunLoop> m_runLoop;
    uint8_t m_readBuffer[kReadSize];
    uint64_t m_readLength = 0;
    bool m_reading = false;
    NSmartPtr<NInputStreamAsyncReader> m_reader;
    NHTTPMessageInputStreamListeners m_headerListeners;
    NHTTPMessageInputStreamListeners m_messageListeners;
};
