#include "ZuShared/media/NMediaSamplesBuffer.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"

#define kModule "NMediaSamplesBuffer"

namespace {

// The length of one sample whose PCM format says nothing usable.
constexpr double kDefaultSampleDuration = 0.02;

NMediaSample* sampleAt(NMutableArray* samples, uint64_t index)
{
    return static_cast<NMediaSample*>(samples->objectAtIndexNoRetain(index));
}

} // namespace

NMediaSamplesBuffer::NMediaSamplesBuffer()
{
    NMutableArray::create(m_samples);
}

NMediaSamplesBuffer::~NMediaSamplesBuffer() = default;

void NMediaSamplesBuffer::push(NMediaSample* sample)
{
    NMutexLocker locker(m_mutex);
    m_samples->addObject(sample);
}

void NMediaSamplesBuffer::popFirst(NSmartPtr<NMediaSample>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    if (m_samples->count() == 0)
        return;
    out = sampleAt(m_samples, 0);
    m_samples->removeObjectAtIndex(0);
}

uint64_t NMediaSamplesBuffer::count()
{
    NMutexLocker locker(m_mutex);
    return m_samples->count();
}

void NMediaSamplesBuffer::clear()
{
    NMutexLocker locker(m_mutex);
    m_samples->removeAllObjects();
}

double NMediaSamplesBuffer::firstTimeStamp()
{
    NMutexLocker locker(m_mutex);
    if (m_samples->count() == 0)
        return -1.0;
    NMediaSample* first = sampleAt(m_samples, 0);
    if (!(first->flags() & kNMediaSampleFlagsTimeStampMask))
        return -1.0;
    return first->timeStamp();
}

double NMediaSamplesBuffer::bufferedDuration()
{
    NMutexLocker locker(m_mutex);
    uint64_t count = m_samples->count();
    if (count == 0)
        return 0.0;
    NMediaSample* oldest = sampleAt(m_samples, 0);
    NMediaSample* newest = sampleAt(m_samples, count - 1);
    double duration = newest->timeStamp() - oldest->timeStamp();
    NMediaType* type = newest->typeNoRetain();
    if (!type || type->majorType() != NMediaMajorTypeAudio || type->subType() != kNMediaTypePCM)
        return duration;
    int64_t sampleRate = type->int64ForKey(kNMediaTypeSampleRate);
    int64_t channels = type->int64ForKey(kNMediaTypeChannels);
    int64_t depthBits = type->int64ForKey(kNMediaTypeDepthBits);
    NMediaSampleBuffer* buffer = newest->bufferNoRetain();
    int64_t bytesPerSecond = sampleRate * channels * (depthBits / 8);
    if (buffer && sampleRate && channels && depthBits && bytesPerSecond)
        return duration + double(buffer->length()) / double(bytesPerSecond);
    return duration + kDefaultSampleDuration;
}

void NMediaSamplesBuffer::setCountLimit(int32_t limit)
{
    NMutexLocker locker(m_mutex);
    m_countLimit = limit;
}

void NMediaSamplesBuffer::setDurationLimit(double seconds)
{
    NMutexLocker locker(m_mutex);
    m_durationLimit = seconds;
}

int32_t NMediaSamplesBuffer::countLimit()
{
    NMutexLocker locker(m_mutex);
    return m_countLimit;
}

double NMediaSamplesBuffer::durationLimit()
{
    NMutexLocker locker(m_mutex);
    return m_durationLimit;
}

NMediaJitterBuffer::NMediaJitterBuffer(double delay)
    : m_delay(delay)
{
    NMutableArray::create(m_samples);
}

NMediaJitterBuffer::~NMediaJitterBuffer() = default;

NResult NMediaJitterBuffer::insert(NMediaSample* sample)
{
    NMutexLocker locker(m_mutex);
    double stamp = sample->timeStamp();
    uint64_t count = m_samples->count();
    for (uint64_t i = 0; i < count; ++i) {
        if (sampleAt(m_samples, i)->timeStamp() > stamp) {
            m_samples->insertObjectAtIndex(sample, i);
            return NResult { kNResultOK };
        }
    }
    m_samples->addObject(sample);
    return NResult { kNResultOK };
}

void NMediaJitterBuffer::popFirst(NSmartPtr<NMediaSample>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    if (m_samples->count() == 0)
        return;
    out = sampleAt(m_samples, 0);
    m_samples->removeObjectAtIndex(0);
}

uint64_t NMediaJitterBuffer::count()
{
    NMutexLocker locker(m_mutex);
    return m_samples->count();
}
