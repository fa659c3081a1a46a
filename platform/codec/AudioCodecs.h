#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "platform/machine/Machine.h"
#include "platform/media/FormatDescription.h"

class NMutableArray;
class NString;

namespace vmac {

constexpr uint32_t kAudioComponentEncoder = FourCC("aenc");
constexpr uint32_t kAudioFormatAAC = FourCC("aac ");
// Linear PCM flags: signed integer samples, packed.
constexpr uint32_t kLinearPCMSignedInteger = 0x4;
constexpr uint32_t kLinearPCMPacked = 0x8;

// Properties a codec answers.
constexpr uint32_t kCodecPropertyFormatName = FourCC("lfor");
constexpr uint32_t kCodecPropertyMinimumInputPackets = FourCC("mnip");
constexpr uint32_t kCodecPropertyMaximumPacketSize = FourCC("pakb");
constexpr uint32_t kCodecPropertyInputFormats = FourCC("ifm#");
constexpr uint32_t kCodecPropertyOutputFormats = FourCC("ofm#");

// Codec statuses; the low 16 bits of each are not zero.
constexpr int32_t kCodecNoError = 0;
constexpr int32_t kCodecStateError = int32_t(FourCC("!stt"));
constexpr int32_t kCodecUnsupportedFormat = int32_t(FourCC("!fmt"));
constexpr int32_t kCodecUnknownProperty = int32_t(FourCC("!prp"));
constexpr int32_t kCodecBadSize = int32_t(FourCC("!siz"));
constexpr int32_t kCodecEncodingFailed = int32_t(FourCC("!enc"));

// What a produce call leaves in its status argument.
enum : uint32_t {
    kCodecProduceFailure = 1,
    kCodecProduceSuccess = 2,
    kCodecProduceHasMore = 3, // more output is waiting: call again
    kCodecProduceNeedsInput = 4,
};

// Where one packet lies in a buffer of packets.
struct AudioPacketDescription {
    int64_t startOffset = 0;
    uint32_t variableFrames = 0;
    uint32_t byteSize = 0;
};

// One instance of an audio codec component: initialised once with the
// input and output stream descriptions, then given input and asked for
// output packets. One thread at a time. The public calls check the
// machine's fault points ("codec.initialize", "codec.appendInput",
// "codec.produceOutput", "codec.reset") before the codec's own work.
class AudioCodec : public NObject {
    N_CLASS_NAMED(AudioCodec, "vmac::AudioCodec", NObject)
public:
    ~AudioCodec() override;

    // Each answers a status (kCodecNoError on success).
    virtual int32_t copyFormatName(NSmartPtr<NString>& out);
    virtual int32_t getUInt32Property(uint32_t property, uint32_t& out);
    virtual int32_t copyFormats(uint32_t property, std::vector<AudioStreamDescription>& out);

    int32_t initialize(const AudioStreamDescription& input, const AudioStreamDescription& output,
        const void* cookie, uint32_t cookieSize);
    int32_t uninitialize();
    // Takes what it can of `ioBytes` bytes in `ioPackets` packets and says how
    // many bytes and packets it took.
    int32_t appendInputData(const void* data, uint32_t& ioBytes, uint32_t& ioPackets,
        const AudioPacketDescription* packets);
    // Writes at most `ioPackets` packets and `ioBytes` bytes into `out` (with
    // their descriptions when `packets` is not null) and says how many;
    // `status` tells whether more is waiting.
    int32_t produceOutputPackets(void* out, uint32_t& ioBytes, uint32_t& ioPackets,
        AudioPacketDescription* packets, uint32_t& status);
    // Drops buffered input and output and starts a new stream.
    int32_t reset();
    bool isInitialized() const { return m_initialized; }

protected:
    virtual int32_t doInitialize(const AudioStreamDescription& input, const AudioStreamDescription& output,
        const void* cookie, uint32_t cookieSize) = 0;
    virtual void doUninitialize() { }
    virtual int32_t doAppend(const void* data, uint32_t& ioBytes, uint32_t& ioPackets,
        const AudioPacketDescription* packets) = 0;
    virtual int32_t doProduce(void* out, uint32_t& ioBytes, uint32_t& ioPackets, AudioPacketDescription* packets,
        uint32_t& status) = 0;
    virtual int32_t doReset() = 0;

private:
    bool m_initialized = false;
};

// An installed codec component: its kind, sub type, maker and name, and how
// to make an instance.
class AudioComponent : public NObject {
    N_CLASS_NAMED(AudioComponent, "vmac::AudioComponent", NObject)
public:
    using Creator = std::function<void(NSmartPtr<AudioCodec>&)>;

    AudioComponent(uint32_t type, uint32_t subType, uint32_t manufacturer, const char* name, Creator creator);
    ~AudioComponent() override;

    uint32_t type() const { return m_type; }
    uint32_t subType() const { return m_subType; }
    uint32_t manufacturer() const { return m_manufacturer; }
    void copyName(NSmartPtr<NString>& out) const;
    // Fault point "codec.instantiate"; a negative code without an instance.
    NResult instantiate(NSmartPtr<AudioCodec>& out);

private:
    uint32_t m_type;
    uint32_t m_subType;
    uint32_t m_manufacturer;
    NSmartPtr<NString> m_name;
    Creator m_creator;
};

// The machine's installed audio codec components, found by kind.
//
// Section "codecs": { "audioEncoders": [ name, ... ] } lists the installed
// encoders from the built-in ones ("AAC encoder": MPEG-4 AAC-LC over
// libavcodec), in search order; [] installs none. Default: the AAC
// encoder. "openCLOnProcessor": true lets the screen codec run its OpenCL
// path on a processor device when the machine has no GPU device (by
// default only a GPU device is taken).
//
// Any thread may search.
class AudioCodecs : public Service {
    N_CLASS_NAMED(AudioCodecs, "vmac::AudioCodecs", Service)
public:
    static constexpr char kSectionName[] = "codecs";
    static constexpr char kAACEncoderName[] = "AAC encoder";

    AudioCodecs();
    ~AudioCodecs() override;

    static void current(NSmartPtr<AudioCodecs>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    // The next component after `previous` (null: from the first) whose kind,
    // sub type and maker match; 0 in `subType` or `manufacturer` matches any.
    void findNext(AudioComponent* previous, uint32_t type, uint32_t subType, uint32_t manufacturer,
        NSmartPtr<AudioComponent>& out);

    // For tests: installs a component after the others.
    void addComponentForTesting(AudioComponent* component);

    // Whether an OpenCL processor device may stand in for a GPU device.
    bool openCLOnProcessor();

private:
    NMutexInlineRec m_mutex;
    bool m_openCLOnProcessor = false;
    NSmartPtr<NMutableArray> m_components;
};

} // namespace vmac
