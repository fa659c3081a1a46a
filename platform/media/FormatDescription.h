#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "platform/media/MediaTime.h"

class NDictionary;

namespace vmac {

constexpr uint32_t kMediaTypeVideo = FourCC("vide");
constexpr uint32_t kMediaTypeAudio = FourCC("soun");
constexpr uint32_t kVideoCodecH264 = FourCC("avc1");
constexpr uint32_t kVideoCodecHEVC = FourCC("hvc1");
constexpr uint32_t kAudioFormatLinearPCM = FourCC("lpcm");

// Extension keys of a video format description and of its pixel aspect
// ratio, and the atom names under the sample-description atoms.
constexpr char kFormatExtensionPixelAspectRatio[] = "CVPixelAspectRatio";
constexpr char kPixelAspectRatioHorizontalSpacing[] = "HorizontalSpacing";
constexpr char kPixelAspectRatioVerticalSpacing[] = "VerticalSpacing";
constexpr char kFormatExtensionAtoms[] = "SampleDescriptionExtensionAtoms";
constexpr char kAtomAVCC[] = "avcC";
constexpr char kAtomHVCC[] = "hvcC";

// The description of an audio stream's packets.
struct AudioStreamDescription {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
};

// What a stream of samples holds: its media kind, codec or sample format,
// picture size (video) or stream description (audio), and a dictionary of
// extensions (NString keys; nested dictionaries, numbers and data). Made
// once, then read-only and shareable between threads.
class FormatDescription : public NObject {
    N_CLASS_NAMED(FormatDescription, "vmac::FormatDescription", NObject)
public:
    ~FormatDescription() override;

    // -5 for an empty size. The extensions (may be null) are copied.
    static NResult createVideo(uint32_t codec, int32_t width, int32_t height, NDictionary* extensions,
        NSmartPtr<FormatDescription>& out);
    static NResult createAudio(const AudioStreamDescription& description, NSmartPtr<FormatDescription>& out);

    // An 'avc1' description from one SPS followed by PPSs, with the avcC
    // atom built from them and the picture size read from the SPS. -5 when
    // the sets are not an SPS then PPSs, the SPS does not parse, or the NAL
    // length size is not 1, 2 or 4.
    static NResult createFromH264ParameterSets(uint32_t count, const uint8_t* const* sets, const uint64_t* sizes,
        int32_t nalLengthSize, NSmartPtr<FormatDescription>& out);
    // An 'hvc1' description from a VPS, an SPS and a PPS (in any order,
    // more of each allowed), with the hvcC atom built from them and the
    // picture size read from the SPS; `extensions` (may be null) are merged
    // in. -5 like the H.264 form.
    static NResult createFromHEVCParameterSets(uint32_t count, const uint8_t* const* sets, const uint64_t* sizes,
        int32_t nalLengthSize, NDictionary* extensions, NSmartPtr<FormatDescription>& out);

    uint32_t mediaType() const { return m_mediaType; }
    uint32_t mediaSubType() const { return m_subType; }
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    // Audio descriptions only; null otherwise.
    const AudioStreamDescription* streamDescription() const;
    // Null when the description has none.
    NDictionary* extensions() const { return m_extensions.get(); }

private:
    FormatDescription() = default;

    uint32_t m_mediaType = 0;
    uint32_t m_subType = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    AudioStreamDescription m_audio;
    NSmartPtr<NDictionary> m_extensions;
};

} // namespace vmac
