#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/NInputStream.h"

// Decodes the chunked transfer coding of HTTP/1.1 from a source stream and
// hands out only the chunk data; the end of the stream (-103) comes after
// the terminating zero-size chunk, any trailer fields and the final empty
// line. The HTTP client puts it between the transport and the body reader
// when a response says "Transfer-Encoding: chunked"; a decompressing stream
// can sit on top of it.
//
// A chunk size line is the hexadecimal size, optionally followed by an
// extension (from a ";" or a blank after the digits up to the CR), then CR
// LF; the digits of an extension never count towards the size. Trailer
// fields after the last chunk are skipped. Sizes beyond 2^63 - 1 are
// refused (-4), and so are an extension or a trailer section beyond 16 KiB;
// a line break other than CR LF, a size line without digits, digits
// followed by any other byte (such as "0x5"), or a chunk whose data is not
// followed by CR LF is a framing error (-1). A source that ends before the last chunk gives -6 (incomplete), so a
// cut body is never taken for a whole one; one that ends right after the
// last chunk's size line has delivered everything and ends the stream.
//
// Only the bytes of the chunk being read are asked of the source, never
// more, so what follows the body on a connection stays in the source.
// Every operation holds the stream's own lock, except that wait() lets go
// of it while the source waits. The HTTP client reads it on its exchange
// thread.
class NHTTPChunkedInputStream : public NInputStream {
    N_CLASS(NHTTPChunkedInputStream, NInputStream)
public:
    NHTTPChunkedInputStream();
    ~NHTTPChunkedInputStream() override;

    // A new stream without a source.
    static void create(NSmartPtr<NHTTPChunkedInputStream>& out);

    // Decodes this stream next (retained), starting at a chunk size line
    // with all decoding state reset; answers 0.
    NResult setSource(NInputStream* source);

    // 0 at once after the end or a decoding failure (read answers it); -3
    // when the stream is closed; -120 without a
    // source; otherwise the source's wait, with the lock released meanwhile.
    NResult wait(double seconds) override;
    // Up to `length` data bytes into the buffer, count in `got`: 0 (also
    // with a count of 0 when only framing bytes were there; wait and read
    // again); -102 when the source had nothing at all; -103 after the end
    // (`got` untouched); -1 for a framing error, -4 for an oversized chunk,
    // extension or trailer, -6 when the source ended early, or the source's
    // failure (logged "chunked fail"). `got` is not set with -1 and -4.
    // After -1, -4 or -6 the stream keeps failing with the same code: its
    // place in the coding is lost.
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;
    // The source's run-loop source.
    void runLoopSource(NSmartPtr<MRunLoopSource>& out) override;

private:
    enum class State : uint8_t {
        Size,           // hex digits of the chunk size
        Extension,      // the rest of the size line
        SizeLineEnd,    // LF after the size line's CR
        Data,           // chunk bytes
        DataEnd,        // CR after the data
        DataLineEnd,    // LF after that CR
        TrailerStart,   // CR of the final empty line, or a trailer field
        TrailerLine,    // a trailer field, skipped up to its CR
        TrailerLineEnd, // LF after a trailer field's CR
        FinalLineEnd,   // LF of the final empty line
    };
    enum class Step : uint8_t {
        Continue,
        Ended,
        FramingError,
        Overflow,
    };

    Step feed(uint8_t byte);
    void reset();

    NMutexInlineRec m_lock;
    NSmartPtr<NInputStream> m_source;
    bool m_ended = false;
    int32_t m_failure = 0; // the sticky -1, -4 or -6
    State m_state = State::Size;
    uint64_t m_size = 0;
    uint32_t m_sizeDigits = 0;
    int64_t m_remaining = -1;
    uint32_t m_skippedBytes = 0; // of the current extension or trailer section
};
