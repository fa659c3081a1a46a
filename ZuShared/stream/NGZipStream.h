#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/stream/NZLibHelper.h"

// An output stream that deflates what is written to it into a destination
// stream, in pieces of at most 128 bytes. finish() ends the compressed
// stream (or, in a finish mode other than 0, only flushes it).
//
// Its own mutex serialises writes; the destination is written without it.
class NGZipStream : public NOutputStream {
    N_CLASS(NGZipStream, NOutputStream)
public:
    explicit NGZipStream(NZLibFormat format);
    ~NGZipStream() override;

    // Each returns 0.
    NResult setDestination(NOutputStream* destination);
    NResult setFinishMode(int32_t mode);
    // Takes effect when the first bytes are compressed.
    NResult setCompressionLevel(int32_t level);

    // -1 for 0 bytes or without a destination; a compression failure; the
    // last destination write's result.
    NResult write(const void* buffer, uint64_t length) override;
    virtual NResult finish();

private:
    NResult passOn(NMutexLocker& locker, uint64_t produced);

    NMutexInlineRec m_gzipMutex;
    NZLibFormat m_format;
    NSmartPtr<NOutputStream> m_destination;
    NSmartPtr<NZLibHelper> m_helper;
    int32_t m_level = 9;
    int32_t m_finishMode = 0;
    uint8_t m_chunk[128];
};
