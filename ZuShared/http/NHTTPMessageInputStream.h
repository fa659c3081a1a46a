#pragma once

#include <cstdint>

#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/thread/NSelector.h"

// Declarations only: the networking layer defines this class.

class NHTTPMessageInputStream;
class NHTTPRequest;
class NHTTPResponse;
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
class NHTTPMessageInputStream : public NInputStream, public MStreamSocketInfo {
    N_CLASS(NHTTPMessageInputStream, NInputStream, MStreamSocketInfo)
public:
    NHTTPMessageInputStream(NInputStream* inner, NHTTPMessageMode mode);
    ~NHTTPMessageInputStream() override;
    static void create(NInputStream* inner, NHTTPMessageMode mode, NSmartPtr<NHTTPMessageInputStream>& out);

    // Owners add their bound methods before they start reading.
    NHTTPMessageInputStreamListeners& headerListeners();
    NHTTPMessageInputStreamListeners& messageListeners();

    // Continues reading the current message on `runLoop` (starting a new one
    // after a complete message). After a header report the stream reads no
    // further until this is called again.
    void readMessageAsync(NRunLoop* runLoop);
    // Ends an outstanding read without a report.
    void cancelRead();
    // The request or response made from the current message, retained; null
    // (and a log line) when it cannot be made.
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
};
