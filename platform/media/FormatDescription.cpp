#include "platform/media/FormatDescription.h"

#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NString.h"

#define kModule "vmac"

namespace vmac {

namespace {

constexpr int64_t kMaxPictureSide = 65535;

// Reads the bits of a parameter set's payload, with the emulation-prevention
// bytes (the 03 of 00 00 03) taken out. Every read checks the end: a read
// past it fails and leaves the reader failed.
class NALPayloadBits {
public:
    NALPayloadBits(const uint8_t* bytes, uint64_t length, uint64_t headerLength)
    {
        int zeros = 0;
        for (uint64_t i = headerLength; i < length; ++i) {
            if (zeros >= 2 && bytes[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = bytes[i] == 0 ? zeros + 1 : 0;
            m_payload.push_back(bytes[i]);
        }
    }

    bool ok() const { return m_ok; }

    uint32_t bits(int n)
    {
        uint32_t value = 0;
        for (int i = 0; i < n; ++i) {
            if (m_position >= m_payload.size() * 8) {
                m_ok = false;
                return 0;
            }
            uint8_t byte = m_payload[m_position / 8];
            value = value << 1 | ((byte >> (7 - m_position % 8)) & 1);
            ++m_position;
        }
        return value;
    }

    void skip(int n)
    {
        while (n > 0 && m_ok) {
            int step = n > 32 ? 32 : n;
            bits(step);
            n -= step;
        }
    }

    // Exp-Golomb, unsigned; a code longer than 32 bits fails.
    uint32_t ue()
    {
        int zeros = 0;
        while (m_ok && bits(1) == 0) {
            if (++zeros > 31) {
                m_ok = false;
                return 0;
            }
        }
        if (!m_ok)
            return 0;
        uint64_t value = (uint64_t(1) << zeros) - 1 + bits(zeros);
        return uint32_t(value);
    }

    int32_t se()
    {
        uint32_t code = ue();
        return code & 1 ? int32_t((code + 1) / 2) : -int32_t(code / 2);
    }

private:
    std::vector<uint8_t> m_payload;
    uint64_t m_position = 0;
    bool m_ok = true;
};

bool isHighProfile(uint32_t profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

void skipScalingList(NALPayloadBits& in, int size)
{
    int64_t last = 8;
    int64_t next = 8;
    for (int j = 0; j < size && in.ok(); ++j) {
        if (next != 0)
            next = ((last + in.se()) % 256 + 256) % 256;
        last = next == 0 ? last : next;
    }
}

bool pictureSizeFromH264SPS(const uint8_t* sps, uint64_t length, int32_t* width, int32_t* height)
{
    NALPayloadBits in(sps, length, 1);
    uint32_t profile = in.bits(8);
    in.skip(16); // constraint flags, level
    in.ue();     // seq_parameter_set_id
    uint32_t chromaFormat = 1;
    if (isHighProfile(profile)) {
        chromaFormat = in.ue();
        if (chromaFormat > 3)
            return false;
        if (chromaFormat == 3)
            in.bits(1);
        in.ue();
        in.ue();
        in.bits(1);
        if (in.bits(1)) {
            int lists = chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists && in.ok(); ++i) {
                if (in.bits(1))
                    skipScalingList(in, i < 6 ? 16 : 64);
            }
        }
    }
    in.ue(); // log2_max_frame_num_minus4
    uint32_t pocType = in.ue();
    if (pocType == 0) {
        in.ue();
    } else if (pocType == 1) {
        in.bits(1);
        in.se();
        in.se();
        uint32_t cycle = in.ue();
        if (cycle > 255)
            return false;
        for (uint32_t i = 0; i < cycle && in.ok(); ++i)
            in.se();
    } else if (pocType != 2) {
        return false;
    }
    in.ue();     // max_num_ref_frames
    in.bits(1);  // gaps_in_frame_num_value_allowed_flag
    int64_t widthInMacroblocks = int64_t(in.ue()) + 1;
    int64_t heightInMapUnits = int64_t(in.ue()) + 1;
    uint32_t frameMacroblocksOnly = in.bits(1);
    if (!frameMacroblocksOnly)
        in.bits(1);
    in.bits(1); // direct_8x8_inference_flag
    int64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (in.bits(1)) {
        cropLeft = in.ue();
        cropRight = in.ue();
        cropTop = in.ue();
        cropBottom = in.ue();
    }
    if (!in.ok())
        return false;
    int64_t cropUnitX = chromaFormat == 1 || chromaFormat == 2 ? 2 : 1;
    int64_t cropUnitY = (chromaFormat == 1 ? 2 : 1) * (2 - frameMacroblocksOnly);
    if (chromaFormat == 0) {
        cropUnitX = 1;
        cropUnitY = 2 - frameMacroblocksOnly;
    }
    int64_t w = widthInMacroblocks * 16 - cropUnitX * (cropLeft + cropRight);
    int64_t h = (2 - frameMacroblocksOnly) * heightInMapUnits * 16 - cropUnitY * (cropTop + cropBottom);
    if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide)
        return false;
    *width = int32_t(w);
    *height = int32_t(h);
    return true;
}

struct HEVCSequenceFacts {
    uint8_t profileTierLevel[12];
    uint32_t maxSubLayersMinus1;
    uint32_t temporalIdNesting;
    uint32_t chromaFormat;
    uint32_t lumaDepthMinus8;
    uint32_t chromaDepthMinus8;
    int32_t width;
    int32_t height;
};

bool readHEVCSPS(const uint8_t* sps, uint64_t length, HEVCSequenceFacts* facts)
{
    NALPayloadBits in(sps, length, 2);
    in.bits(4);
    facts->maxSubLayersMinus1 = in.bits(3);
    facts->temporalIdNesting = in.bits(1);
    for (uint8_t& byte : facts->profileTierLevel)
        byte = uint8_t(in.bits(8));
    uint32_t subLayers = facts->maxSubLayersMinus1;
    if (subLayers > 6)
        return false;
    uint32_t profilePresent[8] = {};
    uint32_t levelPresent[8] = {};
    for (uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = in.bits(1);
        levelPresent[i] = in.bits(1);
    }
    if (subLayers > 0)
        in.skip(int(8 - subLayers) * 2);
    for (uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i])
            in.skip(88);
        if (levelPresent[i])
            in.skip(8);
    }
    in.ue(); // sps_seq_parameter_set_id
    facts->chromaFormat = in.ue();
    if (facts->chromaFormat > 3)
        return false;
    bool separatePlanes = facts->chromaFormat == 3 && in.bits(1);
    int64_t w = in.ue();
    int64_t h = in.ue();
    int64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (in.bits(1)) {
        cropLeft = in.ue();
        cropRight = in.ue();
        cropTop = in.ue();
        cropBottom = in.ue();
    }
    facts->lumaDepthMinus8 = in.ue();
    facts->chromaDepthMinus8 = in.ue();
    if (!in.ok() || facts->lumaDepthMinus8 > 8 || facts->chromaDepthMinus8 > 8)
        return false;
    uint32_t chroma = separatePlanes ? 0 : facts->chromaFormat;
    int64_t subWidth = chroma == 1 || chroma == 2 ? 2 : 1;
    int64_t subHeight = chroma == 1 ? 2 : 1;
    w -= subWidth * (cropLeft + cropRight);
    h -= subHeight * (cropTop + cropBottom);
    if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide)
        return false;
    facts->width = int32_t(w);
    facts->height = int32_t(h);
    return true;
}

void appendAtomLength16(std::vector<uint8_t>& out, uint64_t value)
{
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

bool isNALLengthSize(int32_t size)
{
    return size == 1 || size == 2 || size == 4;
}

// Nests `atom` under the sample-description atoms of `extensions`.
void putAtom(NMutableDictionary* extensions, const char* name, const std::vector<uint8_t>& atom)
{
    NSmartPtr<NString> atomsKey;
    NString::withUTF8String(kFormatExtensionAtoms, atomsKey);
    NSmartPtr<NObject> existing;
    extensions->objectForKey(atomsKey, existing);
    NSmartPtr<NMutableDictionary> atoms;
    if (NCast<NDictionary>(existing))
        NMutableDictionary::mutableCopyOf(existing, atoms);
    if (!atoms)
        NMutableDictionary::create(atoms);
    NSmartPtr<NData> data;
    NData::withBytes(atom.data(), atom.size(), data);
    NSmartPtr<NString> nameKey;
    NString::withUTF8String(name, nameKey);
    atoms->setObjectForKey(data, nameKey);
    extensions->setObjectForKey(atoms, atomsKey);
}

} // namespace

FormatDescription::~FormatDescription() = default;

NResult FormatDescription::createVideo(uint32_t codec, int32_t width, int32_t height, NDictionary* extensions,
    NSmartPtr<FormatDescription>& out)
{
    out = nullptr;
    if (width <= 0 || height <= 0)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<FormatDescription> description = NSmartPtr<FormatDescription>(new FormatDescription());
    description->m_mediaType = kMediaTypeVideo;
    description->m_subType = codec;
    description->m_width = width;
    description->m_height = height;
    if (extensions) {
        NSmartPtr<NMutableDictionary> copy;
        NMutableDictionary::mutableCopyOf(extensions, copy);
        description->m_extensions = copy.get();
    }
    out = description.get();
    return NResult { kNResultOK };
}

NResult FormatDescription::createAudio(const AudioStreamDescription& stream, NSmartPtr<FormatDescription>& out)
{
    NSmartPtr<FormatDescription> description = NSmartPtr<FormatDescription>(new FormatDescription());
    description->m_mediaType = kMediaTypeAudio;
    description->m_subType = stream.formatID;
    description->m_audio = stream;
    out = description.get();
    return NResult { kNResultOK };
}

const AudioStreamDescription* FormatDescription::streamDescription() const
{
    return m_mediaType == kMediaTypeAudio ? &m_audio : nullptr;
}

NResult FormatDescription::createFromH264ParameterSets(uint32_t count, const uint8_t* const* sets,
    const uint64_t* sizes, int32_t nalLengthSize, NSmartPtr<FormatDescription>& out)
{
    out = nullptr;
    if (count < 2 || count > 32 || !isNALLengthSize(nalLengthSize))
        return NResult { kNResultInvalidArguments };
    for (uint32_t i = 0; i < count; ++i) {
        if (!sets[i] || sizes[i] < 2 || sizes[i] > 0xFFFF)
            return NResult { kNResultInvalidArguments };
        uint8_t type = sets[i][0] & 0x1F;
        if (type != (i == 0 ? 7 : 8))
            return NResult { kNResultInvalidArguments };
    }
    if (sizes[0] < 4)
        return NResult { kNResultInvalidArguments };
    int32_t width = 0;
    int32_t height = 0;
    if (!pictureSizeFromH264SPS(sets[0], sizes[0], &width, &height))
        return NResult { kNResultInvalidArguments };

    std::vector<uint8_t> atom { 1, sets[0][1], sets[0][2], sets[0][3], uint8_t(0xFC | (nalLengthSize - 1)), 0xE1 };
    appendAtomLength16(atom, sizes[0]);
    atom.insert(atom.end(), sets[0], sets[0] + sizes[0]);
    atom.push_back(uint8_t(count - 1));
    for (uint32_t i = 1; i < count; ++i) {
        appendAtomLength16(atom, sizes[i]);
        atom.insert(atom.end(), sets[i], sets[i] + sizes[i]);
    }
    NSmartPtr<NMutableDictionary> extensions;
    NMutableDictionary::create(extensions);
    putAtom(extensions, kAtomAVCC, atom);
    return createVideo(kVideoCodecH264, width, height, extensions, out);
}

NResult FormatDescription::createFromHEVCParameterSets(uint32_t count, const uint8_t* const* sets,
    const uint64_t* sizes, int32_t nalLengthSize, NDictionary* given, NSmartPtr<FormatDescription>& out)
{
    out = nullptr;
    if (count < 3 || count > 32 || !isNALLengthSize(nalLengthSize))
        return NResult { kNResultInvalidArguments };
    // The arrays of the record, in the order VPS, SPS, PPS.
    constexpr uint8_t kTypes[3] = { 32, 33, 34 };
    std::vector<uint32_t> byType[3];
    for (uint32_t i = 0; i < count; ++i) {
        if (!sets[i] || sizes[i] < 3 || sizes[i] > 0xFFFF)
            return NResult { kNResultInvalidArguments };
        uint8_t type = (sets[i][0] >> 1) & 0x3F;
        if (type < 32 || type > 34)
            return NResult { kNResultInvalidArguments };
        byType[type - 32].push_back(i);
    }
    for (const auto& list : byType) {
        if (list.empty())
            return NResult { kNResultInvalidArguments };
    }
    HEVCSequenceFacts facts {};
    uint32_t spsIndex = byType[1].front();
    if (!readHEVCSPS(sets[spsIndex], sizes[spsIndex], &facts))
        return NResult { kNResultInvalidArguments };

    std::vector<uint8_t> atom { 1 };
    atom.insert(atom.end(), facts.profileTierLevel, facts.profileTierLevel + 12);
    atom.insert(atom.end(), { 0xF0, 0x00, 0xFC, uint8_t(0xFC | facts.chromaFormat),
                                uint8_t(0xF8 | facts.lumaDepthMinus8), uint8_t(0xF8 | facts.chromaDepthMinus8), 0,
                                0 });
    atom.push_back(uint8_t((facts.maxSubLayersMinus1 + 1) << 3 | facts.temporalIdNesting << 2 | (nalLengthSize - 1)));
    atom.push_back(3);
    for (int t = 0; t < 3; ++t) {
        atom.push_back(uint8_t(0x80 | kTypes[t]));
        appendAtomLength16(atom, byType[t].size());
        for (uint32_t index : byType[t]) {
            appendAtomLength16(atom, sizes[index]);
            atom.insert(atom.end(), sets[index], sets[index] + sizes[index]);
        }
    }
    NSmartPtr<NMutableDictionary> extensions;
    if (given)
        NMutableDictionary::mutableCopyOf(given, extensions);
    if (!extensions)
        NMutableDictionary::create(extensions);
    putAtom(extensions, kAtomHVCC, atom);
    return createVideo(kVideoCodecHEVC, facts.width, facts.height, extensions, out);
}

} // namespace vmac
