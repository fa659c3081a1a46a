#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/codec/AudioCodecs.h"

namespace vmac {

// A codec component whose behaviour a test writes down: it passes its
// input through, cut into packets of `packetBytes`, writes at most
// `packetsPerCall` packets per produce call (answering "more waiting" while
// whole packets remain) and records every call it receives.
class ScriptedAudioCodec : public AudioCodec {
    N_CLASS_NAMED(ScriptedAudioCodec, "vmac::ScriptedAudioCodec", AudioCodec)
public:
    struct Script {
        int32_t initializeStatus = kCodecNoError;
        std::string formatName; // empty: the property is unknown
        uint32_t minimumInputPackets = 1;
        uint32_t maximumPacketSize = 0;
        uint32_t takeLimit = 0; // most bytes one append takes; 0: all
        bool takesNothing = false;
        uint32_t packetBytes = 64;
        uint32_t packetsPerCall = 1;
        // What happened: "initialize", "append N" (N bytes taken),
        // "produce N" (N bytes written), "reset", "uninitialize".
        std::vector<std::string> calls;
        AudioStreamDescription input;
        AudioStreamDescription output;
    };

    explicit ScriptedAudioCodec(std::shared_ptr<Script> script);
    ~ScriptedAudioCodec() override;

    // A component of kind 'aenc' (sub type 'aac ') making codecs that follow
    // the script.
    static void makeComponent(const char* name, std::shared_ptr<Script> script, NSmartPtr<AudioComponent>& out);

    int32_t copyFormatName(NSmartPtr<NString>& out) override;
    int32_t getUInt32Property(uint32_t property, uint32_t& out) override;
    int32_t copyFormats(uint32_t property, std::vector<AudioStreamDescription>& out) override;

protected:
    int32_t doInitialize(const AudioStreamDescription& input, const AudioStreamDescription& output,
        const void* cookie, uint32_t cookieSize) override;
    void doUninitialize() override;
    int32_t doAppend(const void* data, uint32_t& ioBytes, uint32_t& ioPackets,
        const AudioPacketDescription* packets) override;
    int32_t doProduce(void* out, uint32_t& ioBytes, uint32_t& ioPackets, AudioPacketDescription* packets,
        uint32_t& status) override;
    int32_t doReset() override;

private:
    std::shared_ptr<Script> m_script;
    std::vector<uint8_t> m_buffered;
};

} // namespace vmac
