#include "protocol/QVPAudioInSplitter.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/media/NAudioDevices.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "protocol/QVPSoundSwitcher.h"

#define kModule "QVPAudioInSplttr"

N_REGISTER_CLASS_NAME(QVPAudioInSplitter);

namespace {

// Inputs a fan-out calls without allocating.
constexpr uint64_t kSplitterInlineInputs = 8;

// The inputs of one fan-out, each retained unless it is already being
// destroyed; released when the fan-out ends.
class SplitterFanOut {
public:
    explicit SplitterFanOut(const NGrowableArray<QVPSplitterAudioIn*>& inputs)
    {
        if (inputs.count > kSplitterInlineInputs)
            m_heap.resize(inputs.count);
        QVPSplitterAudioIn** slots = m_heap.count ? m_heap.items : m_inline;
        for (uint64_t i = 0; i < inputs.count; ++i) {
            if (inputs.items[i]->retainUnlessReleased())
                slots[m_count++] = inputs.items[i];
        }
        m_items = slots;
    }
    ~SplitterFanOut()
    {
        for (uint64_t i = 0; i < m_count; ++i)
            m_items[i]->release();
        m_heap.freeStorage();
    }
    SplitterFanOut(const SplitterFanOut&) = delete;
    SplitterFanOut& operator=(const SplitterFanOut&) = delete;

    uint64_t count() const { return m_count; }
    QVPSplitterAudioIn* at(uint64_t i) const { return m_items[i]; }

private:
    QVPSplitterAudioIn* m_inline[kSplitterInlineInputs] {};
    NGrowableArray<QVPSplitterAudioIn*> m_heap
        = NGrowableArray<QVPSplitterAudioIn*>::make(NGrowableArray<QVPSplitterAudioIn*>::kGrowable);
    QVPSplitterAudioIn** m_items = nullptr;
    uint64_t m_count = 0;
};

} // namespace

// QVPSplitterAudioIn

QVPSplitterAudioIn::QVPSplitterAudioIn(QVPAudioInSplitter* splitter, NMediaType* pcmType)
    : m_splitter(splitter)
    , m_pcmType(pcmType)
{
}

QVPSplitterAudioIn::~QVPSplitterAudioIn()
{
    if (m_splitter)
        m_splitter->removeInput(this);
}

NResult QVPSplitterAudioIn::setDevice(NAudioDevice*)
{
    return NResult { kNResultNotImplemented };
}

void QVPSplitterAudioIn::copyOutputTypes(NSmartPtr<NArray>& out)
{
    NArray::withObject(m_pcmType.get(), out);
}

NResult QVPSplitterAudioIn::setOutputType(NMediaType*)
{
    return NResult { kNResultOK };
}

NResult QVPSplitterAudioIn::setState(int32_t state)
{
    NMutexLocker locker(m_mutex);
    m_state = state;
    return NResult { kNResultOK };
}

int32_t QVPSplitterAudioIn::state()
{
    NMutexLocker locker(m_mutex);
    return m_state;
}

void QVPSplitterAudioIn::onSample(NMediaSample* sample)
{
    if (state() != 1)
        return;
    notifySample(sample);
}

void QVPSplitterAudioIn::onStatus(int32_t code)
{
    notifyStatus(code);
}

// QVPAudioInSplitter

QVPAudioInSplitter::QVPAudioInSplitter() = default;

QVPAudioInSplitter::~QVPAudioInSplitter()
{
    m_inputs.freeStorage();
}

void QVPAudioInSplitter::shared(NSmartPtr<QVPAudioInSplitter>& out)
{
    NClassFactory::sharedInstanceOf(out);
}

void QVPAudioInSplitter::currentSwitcher(NSmartPtr<QVPSoundSwitcher>& out)
{
    if (m_switcherForTesting) {
        out = m_switcherForTesting;
        return;
    }
    QVPSoundSwitcher::shared(out);
}

void QVPAudioInSplitter::createInput(NSmartPtr<QVPSplitterAudioIn>& out)
{
    out = nullptr;
    NMutexLocker locker(m_mutex);
    NSmartPtr<QVPSoundSwitcher> switcher;
    currentSwitcher(switcher);
    if (!switcher) {
        NLog(kModule, this, kNLogLevelDebug, "don't have switcher");
        return;
    }

    // A capture still runs when inputs exist, and also when the last one
    // left and no callback has come since to stop it: it is shared again.
    bool running = m_inputs.count > 0 || (m_playing && m_baseInput);
    if (running) {
        if (!m_device) {
            NLog(kModule, this, kNLogLevelDebug, "don't have switcher");
            return;
        }
        NResult switched = switcher->switchOn(m_device);
        if (switched.failed()) {
            NLog(kModule, this, kNLogLevelDebug, "audio switcher error %d", switched.m_code);
            return;
        }
    } else {
        NLog(kModule, this, kNLogLevelDebug, "creating base AudioIn.");
        if (m_baseInput)
            m_baseInput->removeListeners(this);
        NAudioIn::create(m_baseInput);
        if (m_baseInput) {
            m_baseInput->addSampleListener(this, &QVPAudioInSplitter::onBaseSample);
            m_baseInput->addStatusListener(this, &QVPAudioInSplitter::onBaseStatus);
        }
        NResult switched = switcher->switchOn(m_device);
        if (switched.failed()) {
            NLog(kModule, this, kNLogLevelDebug, "audio switcher error %d", switched.m_code);
            NLog(kModule, this, kNLogLevelDebug, "base audio in fail");
            return;
        }
        bool started = false;
        if (m_baseInput && m_baseInput->setDevice(m_device.get()).ok()) {
            NSmartPtr<NArray> types;
            m_baseInput->copyOutputTypes(types);
            choosePcmType(types, m_pcmType);
            if (!m_pcmType) {
                NLog(kModule, this, kNLogLevelDebug, "no suitable pcm type is found");
            } else if (m_baseInput->setOutputType(m_pcmType.get()).ok()) {
                NLog(kModule, this, kNLogLevelDebug, "starting playback");
                m_playing = true;
                (void)m_baseInput->setState(1);
                started = true;
            }
        }
        if (!started) {
            NLog(kModule, this, kNLogLevelDebug, "base audio in fail");
            // Never started: letting it go here waits for no capture thread.
            if (m_baseInput)
                m_baseInput->removeListeners(this);
            m_baseInput = nullptr;
            switcher->switchOff();
            return;
        }
    }

    out = NMakeObject<QVPSplitterAudioIn>(this, m_pcmType.get());
    m_inputs.append(out.get());
}

void QVPAudioInSplitter::removeInput(QVPSplitterAudioIn* input)
{
    NMutexLocker locker(m_mutex);
    for (uint64_t i = 0; i < m_inputs.count; ++i) {
        if (m_inputs.items[i] == input) {
            m_inputs.removeAt(i);
            break;
        }
    }
    NSmartPtr<QVPSoundSwitcher> switcher;
    currentSwitcher(switcher);
    if (switcher)
        switcher->switchOff();
}

void QVPAudioInSplitter::onBaseSample(NAudioIn*, NMediaSample* sample)
{
    NMutexLocker locker(m_mutex);
    {
        SplitterFanOut fanOut(m_inputs);
        for (uint64_t i = 0; i < fanOut.count(); ++i)
            fanOut.at(i)->onSample(sample);
    }
    stopIfUnused();
}

void QVPAudioInSplitter::onBaseStatus(NAudioIn*, int32_t code)
{
    NMutexLocker locker(m_mutex);
    {
        SplitterFanOut fanOut(m_inputs);
        for (uint64_t i = 0; i < fanOut.count(); ++i)
            fanOut.at(i)->onStatus(code);
    }
    stopIfUnused();
}

void QVPAudioInSplitter::stopIfUnused()
{
    if (m_inputs.count > 0 || !m_playing)
        return;
    NLog(kModule, this, kNLogLevelDebug, "stopping playback");
    m_playing = false;
    if (m_baseInput) {
        (void)m_baseInput->setState(0);
        m_baseInput->removeListeners(this);
    }
    m_baseInput = nullptr;
}

void QVPAudioInSplitter::choosePcmType(NArray* types, NSmartPtr<NMediaType>& out)
{
    out = nullptr;
    uint64_t count = types ? types->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        NMediaType* type = NCast<NMediaType>(types->objectAtIndexNoRetain(i));
        if (!type)
            continue;
        NLog(kModule, nullptr, kNLogLevelInfo, "%N", type);
        int32_t channels = type->intForKey(kNMediaTypeChannels);
        int32_t rate = type->intForKey(kNMediaTypeSampleRate);
        if (channels < 2 || (rate != 48000 && rate != 44100))
            continue;
        NMediaType::createPCM(2, rate, type->intForKey(kNMediaTypeDepthBits), out);
        return;
    }
}

void QVPAudioInSplitter::setSwitcherForTesting(QVPSoundSwitcher* switcher)
{
    NMutexLocker locker(m_mutex);
    m_switcherForTesting = switcher;
}

uint64_t QVPAudioInSplitter::inputCount()
{
    NMutexLocker locker(m_mutex);
    return m_inputs.count;
}

bool QVPAudioInSplitter::isPlaying()
{
    NMutexLocker locker(m_mutex);
    return m_playing;
}

void QVPAudioInSplitter::copyBaseInput(NSmartPtr<NAudioIn>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_baseInput;
}
