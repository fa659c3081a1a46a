#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/NInputStream.h"

class NDoublerInputStream;
class NMutableData;

// An input stream that passes its source through and records every byte
// read through it, so that a second reader (an NDoublerInputStream) sees the
// same bytes. Nothing in the system creates one today. The record grows
// until the second reader takes the bytes. Every operation may be called
// from any thread.
class NSourceStreamDoubler : public NInputStream {
    N_CLASS(NSourceStreamDoubler, NInputStream)
public:
    explicit NSourceStreamDoubler(NInputStream* source);
    ~NSourceStreamDoubler() override;

    static void create(NInputStream* source, NSmartPtr<NSourceStreamDoubler>& out);

    // The source's wait and read; the bytes a successful read brings are
    // also recorded.
    NResult wait(double seconds) override;
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;

    // 0 when the record holds bytes, -1 when it is empty.
    NResult hasRecordedData();

private:
    friend class NDoublerInputStream;

    NMutexInlineRec m_bufferMutex;
    NSmartPtr<NMutableData> m_record;
    NSmartPtr<NInputStream> m_source;
};
