#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/MStreamSeeking.h"
#include "ZuShared/stream/NInputStream.h"

class NData;

// A seekable input stream over bytes in memory: an NData it keeps, or raw
// bytes it does not copy. Nothing is ever waited for. Its position, end flag
// and source are guarded by its own mutex (the base's mutex keeps guarding
// the base's fields).
class NDataInputStream : public NInputStream, public MStreamSeeking {
    N_CLASS(NDataInputStream, NInputStream, MStreamSeeking)
public:
    NDataInputStream();
    ~NDataInputStream() override;

    // Over an NData (retained; must not be null).
    static void withData(NData* data, NSmartPtr<NDataInputStream>& out);
    // Over bytes that are not copied: the caller keeps them alive and
    // unchanged while the stream reads them.
    static void withBytes(const void* bytes, uint64_t length, NSmartPtr<NDataInputStream>& out);

    // Replace the source and start again at position 0. setBytes leaves a
    // kept NData as it is.
    void setData(NData* data);
    void setBytes(const void* bytes, uint64_t length);

    // Always 0 at once.
    NResult wait(double seconds) override;
    // -1 without bytes; -103 once the end was reached (until the source is
    // replaced; seeking does not clear it).
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;

    // -5 for a position beyond the length (the length itself is allowed).
    NResult seek(uint64_t position) override;
    uint64_t tell() override;
    uint64_t seekToEnd() override;

private:
    NMutexInlineRec m_dataMutex;
    NSmartPtr<NData> m_data;
    const uint8_t* m_bytes = nullptr;
    uint64_t m_length = 0;
    uint64_t m_position = 0;
    bool m_atEnd = false;
};
