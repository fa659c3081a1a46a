#pragma once

#include <cstdint>

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NZLibHelper.h"

// An input stream that inflates a compressed source stream: the HTTP client
// reads gzip and deflate bodies through it. The compressed bytes are taken
// from the source 16 KiB at a time, up to an expected compressed length when
// one is set (or until the source ends), and inflated into the reader's
// buffer.
//
// read() answers the inflated bytes (0, possibly with none, when the source
// has nothing yet), -103 once the compressed stream has ended, and a failure
// when the compressed data stops before the stream's end: -1 when the
// expected length is used up, -6 when the source ends early, the source's
// own failure otherwise. Bytes inflated before a failure are counted in
// `got`. gzip data may hold several members one after the other (as `cat
// a.gz b.gz` makes): every one is inflated, and the end comes where the
// source (or the expected length) ends after a member. Bytes after the end
// of the compressed stream that are none of it (for gzip: no further
// member) are a failure, -130, and logged; the bytes before them stay read.
//
// Its own mutex serialises reads; the source's wait() is called without it.
class NGUnZipStream : public NInputStream {
    N_CLASS(NGUnZipStream, NInputStream)
public:
    explicit NGUnZipStream(NZLibFormat format);
    ~NGUnZipStream() override;

    // The compressed source (retained). Returns 0.
    NResult setSource(NInputStream* source);
    // Expects `length` more compressed bytes (-1: until the source ends);
    // the inflate stream goes on, so one object reads one compressed body.
    void setCompressedLength(int64_t length);

    // 0 at once when inflated bytes or the end are at hand, else the
    // source's wait(); -120 without a source.
    NResult wait(double seconds) override;
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;
    void runLoopSource(NSmartPtr<MRunLoopSource>& out) override;

private:
    // One inflate step of the pending input into the buffer.
    NResult inflatePending(uint8_t*& buffer, uint64_t& room, uint64_t& produced);
    // Ends the stream with -130 for bytes that follow its end.
    NResult trailingBytes(uint64_t count);
    // Drops `count` bytes from the front of the pending input.
    void consumePending(uint64_t count);
    // Room for `count` more bytes of input after the pending ones (which
    // are moved to the front first); the caller adds what it wrote to the
    // count.
    uint8_t* pendingRoom(uint64_t count);

    NMutexInlineRec m_gunzipMutex;
    NZLibFormat m_format;
    NSmartPtr<NInputStream> m_source;
    int64_t m_expectedLength = -1;
    int64_t m_taken = 0;
    NSmartPtr<NZLibHelper> m_helper;
    NGrowableArray<uint8_t> m_pending = NGrowableArray<uint8_t>::make(
        NGrowableArray<uint8_t>::kGrowable | NGrowableArray<uint8_t>::kNeverShrink);
    uint64_t m_pendingStart = 0; // bytes before it have been inflated
    bool m_hasPending = false;
    bool m_ended = false;
    // A gzip member has ended; another may follow.
    bool m_betweenMembers = false;
    // What every read answers once the stream has ended.
    NResult m_endResult { kNResultEOF };
};
