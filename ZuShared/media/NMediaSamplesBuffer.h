#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NMediaSample;
class NMutableArray;

// A first-in-first-out queue of samples between threads (the sound channel
// pushes from the capture callback and pops on its sending thread). Every
// operation holds m_mutex. The count and duration limits are kept for the
// owner; the queue itself does not enforce them.
class NMediaSamplesBuffer : public NObject {
    N_CLASS(NMediaSamplesBuffer, NObject)
public:
    NMediaSamplesBuffer();
    ~NMediaSamplesBuffer() override;

    void push(NMediaSample* sample);
    // The oldest sample, or null when empty.
    void popFirst(NSmartPtr<NMediaSample>& out);
    uint64_t count();
    void clear();
    void reset() { clear(); }
    // The oldest sample's time stamp; -1.0 when empty or when it has none.
    double firstTimeStamp();
    // The newest time stamp minus the oldest, plus the newest sample's own
    // length when it is PCM (0.02 s when its format is incomplete).
    double bufferedDuration();

    void setCountLimit(int32_t limit);
    void setDurationLimit(double seconds);
    int32_t countLimit();
    double durationLimit();

private:
    NMutexInlineRec m_mutex;
    NSmartPtr<NMutableArray> m_samples;
    int32_t m_countLimit = 0;
    double m_durationLimit = 0;
};

// Samples ordered by time stamp (equal stamps keep their arrival order).
// Every operation holds m_mutex.
class NMediaJitterBuffer : public NObject {
    N_CLASS(NMediaJitterBuffer, NObject)
public:
    // The delay is kept for the owner; ordering does not use it.
    explicit NMediaJitterBuffer(double delay);
    ~NMediaJitterBuffer() override;

    virtual NResult insert(NMediaSample* sample);
    // The sample with the smallest time stamp, or null.
    virtual void popFirst(NSmartPtr<NMediaSample>& out);
    uint64_t count();
    double delay() const { return m_delay; }

private:
    NMutexInlineRec m_mutex;
    double m_delay;
    NSmartPtr<NMutableArray> m_samples;
};
