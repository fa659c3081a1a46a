#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/stream/NInputStream.h"

class NSourceStreamDoubler;

// The second reader of an NSourceStreamDoubler: it hands out, once and in
// order, the bytes that were read through the doubler. It never waits: wait()
// answers 0 when recorded bytes are there and -102 otherwise. Every
// operation may be called from any thread; it takes its own mutex before the
// doubler's.
class NDoublerInputStream : public NInputStream {
    N_CLASS(NDoublerInputStream, NInputStream)
public:
    explicit NDoublerInputStream(NSourceStreamDoubler* doubler);
    ~NDoublerInputStream() override;

    static void create(NSourceStreamDoubler* doubler, NSmartPtr<NDoublerInputStream>& out);

    // The time-out is not used.
    NResult wait(double seconds) override;
    // Takes up to `length` recorded bytes from the front of the record;
    // answers 0, also with 0 bytes.
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;

private:
    NMutexInlineRec m_bufferMutex;
    NSmartPtr<NSourceStreamDoubler> m_doubler;
};
