#include "platform/codec/AudioCodecs.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"
#include "platform/codec/AACEncoderCodec.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac"

namespace vmac {

N_REGISTER_CLASS(AudioCodecs, Service, 1);

namespace {

int32_t codecFault(const char* point)
{
    NResult fault = Faults::check(point);
    return fault.failed() ? fault.m_code : kCodecNoError;
}

void makeBuiltInComponent(NString* name, NSmartPtr<AudioComponent>& out)
{
    out = nullptr;
    if (name->stdString() == AudioCodecs::kAACEncoderName) {
        out = NMakeObject<AudioComponent>(kAudioComponentEncoder, kAudioFormatAAC, FourCC("zulv"),
            AudioCodecs::kAACEncoderName, [](NSmartPtr<AudioCodec>& codec) { codec = NMakeObject<AACEncoderCodec>().get(); });
    }
}

} // namespace

AudioCodec::~AudioCodec() = default;

int32_t AudioCodec::copyFormatName(NSmartPtr<NString>& out)
{
    out = nullptr;
    return kCodecUnknownProperty;
}

int32_t AudioCodec::getUInt32Property(uint32_t, uint32_t& out)
{
    out = 0;
    return kCodecUnknownProperty;
}

int32_t AudioCodec::copyFormats(uint32_t, std::vector<AudioStreamDescription>& out)
{
    out.clear();
    return kCodecUnknownProperty;
}

int32_t AudioCodec::initialize(const AudioStreamDescription& input, const AudioStreamDescription& output,
    const void* cookie, uint32_t cookieSize)
{
    if (m_initialized)
        return kCodecStateError;
    int32_t status = codecFault("codec.initialize");
    if (status == kCodecNoError)
        status = doInitialize(input, output, cookie, cookieSize);
    m_initialized = status == kCodecNoError;
    return status;
}

int32_t AudioCodec::uninitialize()
{
    if (m_initialized)
        doUninitialize();
    m_initialized = false;
    return kCodecNoError;
}

int32_t AudioCodec::appendInputData(const void* data, uint32_t& ioBytes, uint32_t& ioPackets,
    const AudioPacketDescription* packets)
{
    if (!m_initialized) {
        ioBytes = 0;
        ioPackets = 0;
        return kCodecStateError;
    }
    int32_t status = codecFault("codec.appendInput");
    if (status != kCodecNoError) {
        ioBytes = 0;
        ioPackets = 0;
        return status;
    }
    return doAppend(data, ioBytes, ioPackets, packets);
}

int32_t AudioCodec::produceOutputPackets(void* out, uint32_t& ioBytes, uint32_t& ioPackets,
    AudioPacketDescription* packets, uint32_t& status)
{
    status = kCodecProduceFailure;
    int32_t result = m_initialized ? codecFault("codec.produceOutput") : kCodecStateError;
    if (result != kCodecNoError) {
        ioBytes = 0;
        ioPackets = 0;
        return result;
    }
    return doProduce(out, ioBytes, ioPackets, packets, status);
}

int32_t AudioCodec::reset()
{
    if (!m_initialized)
        return kCodecStateError;
    int32_t status = codecFault("codec.reset");
    return status == kCodecNoError ? doReset() : status;
}

AudioComponent::AudioComponent(uint32_t type, uint32_t subType, uint32_t manufacturer, const char* name,
    Creator creator)
    : m_type(type)
    , m_subType(subType)
    , m_manufacturer(manufacturer)
    , m_creator(std::move(creator))
{
    NString::withCString(name, m_name);
}

AudioComponent::~AudioComponent() = default;

void AudioComponent::copyName(NSmartPtr<NString>& out) const
{
    out = m_name;
}

NResult AudioComponent::instantiate(NSmartPtr<AudioCodec>& out)
{
    out = nullptr;
    NResult fault = Faults::check("codec.instantiate");
    if (fault.failed())
        return fault;
    m_creator(out);
    return out ? NResult {} : NResult { -1 };
}

AudioCodecs::AudioCodecs()
{
    NMutableArray::create(m_components);
}

AudioCodecs::~AudioCodecs() = default;

void AudioCodecs::current(NSmartPtr<AudioCodecs>& out)
{
    Machine::service(out);
}

NResult AudioCodecs::configure(ScenarioSection& section)
{
    NSmartPtr<NArray> names;
    NResult result = section.readArray("audioEncoders", names);
    if (result.failed())
        return result;
    Fact<bool> onProcessor;
    result = section.readBool("openCLOnProcessor", onProcessor);
    if (result.failed())
        return result;
    NSmartPtr<NMutableArray> components;
    NMutableArray::create(components);
    if (!names) {
        NSmartPtr<NString> name;
        NString::withCString(kAACEncoderName, name);
        NSmartPtr<AudioComponent> component;
        makeBuiltInComponent(name, component);
        components->addObject(component);
    }
    for (uint64_t i = 0; names && i < names->count(); ++i) {
        NString* name = NCast<NString>(names->objectAtIndexNoRetain(i));
        NSmartPtr<AudioComponent> component;
        if (name)
            makeBuiltInComponent(name, component);
        if (!component)
            return ScenarioSection::refuse(section.name() + ".audioEncoders", "each entry names a built-in encoder");
        components->addObject(component);
    }
    NMutexLocker locker(m_mutex);
    m_components = components;
    m_openCLOnProcessor = onProcessor.source == FactSource::Given && onProcessor.value;
    return NResult {};
}

bool AudioCodecs::openCLOnProcessor()
{
    NMutexLocker locker(m_mutex);
    return m_openCLOnProcessor;
}

void AudioCodecs::findNext(AudioComponent* previous, uint32_t type, uint32_t subType, uint32_t manufacturer,
    NSmartPtr<AudioComponent>& out)
{
    out = nullptr;
    NMutexLocker locker(m_mutex);
    uint64_t index = 0;
    if (previous) {
        while (index < m_components->count() && m_components->objectAtIndexNoRetain(index) != previous)
            ++index;
        ++index;
    }
    for (; index < m_components->count(); ++index) {
        AudioComponent* component = static_cast<AudioComponent*>(m_components->objectAtIndexNoRetain(index));
        if (component->type() != type || (subType && component->subType() != subType)
            || (manufacturer && component->manufacturer() != manufacturer))
            continue;
        out = component;
        return;
    }
}

void AudioCodecs::addComponentForTesting(AudioComponent* component)
{
    NMutexLocker locker(m_mutex);
    m_components->addObject(component);
}

} // namespace vmac
