#include "platform/codec/ScriptedAudioCodec.h"

#include <algorithm>
#include <cstring>

#include "ZuShared/text/NString.h"

#define kModule "vmac"

namespace vmac {

ScriptedAudioCodec::ScriptedAudioCodec(std::shared_ptr<Script> script)
    : m_script(std::move(script))
{
}

ScriptedAudioCodec::~ScriptedAudioCodec() = default;

void ScriptedAudioCodec::makeComponent(const char* name, std::shared_ptr<Script> script, NSmartPtr<AudioComponent>& out)
{
    out = NMakeObject<AudioComponent>(kAudioComponentEncoder, kAudioFormatAAC, FourCC("test"), name,
        [script](NSmartPtr<AudioCodec>& codec) { codec = NMakeObject<ScriptedAudioCodec>(script).get(); });
}

int32_t ScriptedAudioCodec::copyFormatName(NSmartPtr<NString>& out)
{
    out = nullptr;
    if (m_script->formatName.empty())
        return kCodecUnknownProperty;
    NString::withCString(m_script->formatName.c_str(), out);
    return kCodecNoError;
}

int32_t ScriptedAudioCodec::getUInt32Property(uint32_t property, uint32_t& out)
{
    out = 0;
    if (property == kCodecPropertyMinimumInputPackets)
        out = m_script->minimumInputPackets;
    else if (property == kCodecPropertyMaximumPacketSize)
        out = m_script->maximumPacketSize;
    else
        return kCodecUnknownProperty;
    return kCodecNoError;
}

int32_t ScriptedAudioCodec::copyFormats(uint32_t property, std::vector<AudioStreamDescription>& out)
{
    out.clear();
    if (property != kCodecPropertyInputFormats && property != kCodecPropertyOutputFormats)
        return kCodecUnknownProperty;
    return kCodecNoError;
}

int32_t ScriptedAudioCodec::doInitialize(const AudioStreamDescription& input, const AudioStreamDescription& output,
    const void*, uint32_t)
{
    m_script->calls.push_back("initialize");
    m_script->input = input;
    m_script->output = output;
    return m_script->initializeStatus;
}

void ScriptedAudioCodec::doUninitialize()
{
    m_script->calls.push_back("uninitialize");
    m_buffered.clear();
}

int32_t ScriptedAudioCodec::doAppend(const void* data, uint32_t& ioBytes, uint32_t& ioPackets,
    const AudioPacketDescription*)
{
    uint32_t taken = m_script->takeLimit ? std::min(ioBytes, m_script->takeLimit) : ioBytes;
    if ((taken && !data) || m_script->takesNothing)
        taken = 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    m_buffered.insert(m_buffered.end(), bytes, bytes + taken);
    m_script->calls.push_back("append " + std::to_string(taken));
    ioBytes = taken;
    ioPackets = taken ? 1 : 0;
    return kCodecNoError;
}

int32_t ScriptedAudioCodec::doProduce(void* out, uint32_t& ioBytes, uint32_t& ioPackets,
    AudioPacketDescription* packets, uint32_t& status)
{
    uint32_t size = std::max<uint32_t>(m_script->packetBytes, 1);
    uint32_t most = std::min(ioPackets, m_script->packetsPerCall);
    uint32_t written = 0;
    uint32_t count = 0;
    while (count < most && m_buffered.size() - written >= size && written + size <= ioBytes) {
        if (out)
            std::memcpy(static_cast<uint8_t*>(out) + written, m_buffered.data() + written, size);
        if (packets)
            packets[count] = AudioPacketDescription { int64_t(written), 0, size };
        written += size;
        ++count;
    }
    m_buffered.erase(m_buffered.begin(), m_buffered.begin() + written);
    m_script->calls.push_back("produce " + std::to_string(written));
    ioBytes = written;
    ioPackets = count;
    if (m_buffered.size() >= size)
        status = kCodecProduceHasMore;
    else
        status = count ? kCodecProduceSuccess : kCodecProduceNeedsInput;
    return kCodecNoError;
}

int32_t ScriptedAudioCodec::doReset()
{
    m_script->calls.push_back("reset");
    m_buffered.clear();
    return kCodecNoError;
}

} // namespace vmac
