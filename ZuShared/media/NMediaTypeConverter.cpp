#include "ZuShared/media/NMediaTypeConverter.h"

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/system/NLog.h"

#define kModule "NMediaTypeConverter"

namespace {

constexpr uint8_t kStartCode[4] = { 0, 0, 0, 1 };
constexpr uint64_t kMaxParameterSet = 0xFFFF;

uint16_t readLittle16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t readLittle32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void appendLength16(NMutableData* data, uint64_t length)
{
    data->appendByte(uint8_t(length >> 8));
    data->appendByte(uint8_t(length));
}

} // namespace

bool NWaveFormat::read(const void* bytes, uint64_t length, NWaveFormat* out)
{
    if (!bytes || length < kSize)
        return false;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    out->formatTag = readLittle16(p);
    out->channels = readLittle16(p + 2);
    out->samplesPerSec = readLittle32(p + 4);
    out->avgBytesPerSec = readLittle32(p + 8);
    out->blockAlign = readLittle16(p + 12);
    out->bitsPerSample = readLittle16(p + 14);
    return true;
}

void NMediaTypeConverter::mediaTypeFromWaveFormat(const NWaveFormat& header, NSmartPtr<NMutableMediaType>& out)
{
    out = nullptr;
    int32_t subType = 0;
    switch (header.formatTag) {
    case 1:
        subType = kNMediaTypePCM;
        break;
    case 0xA106:
        NLog(kModule, nullptr, 3, "NWAVE_FORMAT_MPEG4_AAC");
        subType = kNMediaTypeMP4A;
        break;
    case 0x55:
        NLog(kModule, nullptr, 3, "NWAVE_FORMAT_MPEGLAYER3");
        return;
    case 0xFFFE:
        NLog(kModule, nullptr, 3, "NWAVE_FORMAT_EXTENSIBLE");
        return;
    default:
        return;
    }
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createAudio(subType, type);
    type->setIntForKey(kNMediaTypeSampleRate, int32_t(header.samplesPerSec));
    type->setIntForKey(kNMediaTypeChannels, header.channels);
    type->setIntForKey(kNMediaTypeDepthBits, header.bitsPerSample);
    type->setIntForKey(kNMediaTypeAvgBytesPerSec, int32_t(header.avgBytesPerSec));
    type->setIntForKey(kNMediaTypeBlockAlign, header.blockAlign);
    out = type.get();
}

int64_t NMediaTypeConverter::findStartCode(const uint8_t* bytes, uint64_t length)
{
    if (!bytes || length < 5)
        return INT64_MAX;
    for (uint64_t i = 0; i + 5 <= length; ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1)
            return int64_t(i);
    }
    return INT64_MAX;
}

void NMediaTypeConverter::avccFromAnnexB(const uint8_t* bytes, uint64_t length, int32_t nalLengthSize,
    NSmartPtr<NData>& out)
{
    out = nullptr;
    if (!bytes || length < 9 || findStartCode(bytes, length) != 0 || nalLengthSize < 1 || nalLengthSize > 4)
        return;
    // The SPS runs to the next start code or to the end.
    int64_t next = findStartCode(bytes + 4, length - 4);
    uint64_t spsEnd = next == INT64_MAX ? length : 4 + uint64_t(next);
    uint64_t spsLength = spsEnd - 4;
    if (spsLength < 4 || spsLength > kMaxParameterSet) {
        NLog(kModule, nullptr, 1, "SPS of %llu bytes refused", (unsigned long long)spsLength);
        return;
    }
    const uint8_t* sps = bytes + 4;
    NSmartPtr<NMutableData> record;
    NMutableData::create(record);
    const uint8_t header[6] = { 1, sps[1], sps[2], sps[3], uint8_t(0xFC | (nalLengthSize - 1)), 0xE1 };
    record->appendBytes(header, sizeof header);
    appendLength16(record, spsLength);
    record->appendBytes(sps, spsLength);

    uint64_t countAt = record->length();
    record->appendByte(0);
    uint64_t count = 0;
    uint64_t position = spsEnd;
    while (position < length) {
        // position is at a start code.
        uint64_t start = position + 4;
        int64_t following = findStartCode(bytes + start, length - start);
        uint64_t end = following == INT64_MAX ? length : start + uint64_t(following);
        uint64_t size = end - start;
        if (size > kMaxParameterSet || ++count > 255) {
            NLog(kModule, nullptr, 1, "parameter sets beyond what a record holds");
            return;
        }
        appendLength16(record, size);
        record->appendBytes(bytes + start, size);
        position = end;
    }
    record->mutableBytes()[countAt] = uint8_t(count);
    out = record.get();
}

void NMediaTypeConverter::annexBFromAVCC(const uint8_t* bytes, uint64_t length, int32_t* nalLengthSize,
    NSmartPtr<NData>& out)
{
    out = nullptr;
    if (!bytes || length < 8 || bytes[0] != 1)
        return;
    if (nalLengthSize)
        *nalLengthSize = (bytes[4] & 3) + 1;
    NSmartPtr<NMutableData> sets;
    NMutableData::create(sets);
    uint64_t spsLength = uint64_t(bytes[6]) << 8 | bytes[7];
    uint64_t position = 8;
    if (spsLength > length - position) {
        NLog(kModule, nullptr, 1, "avcC SPS of %llu bytes runs past the record", (unsigned long long)spsLength);
        return;
    }
    sets->appendBytes(kStartCode, 4);
    sets->appendBytes(bytes + position, spsLength);
    position += spsLength;
    if (position >= length) {
        NLog(kModule, nullptr, 1, "avcC record without a PPS count");
        return;
    }
    uint32_t count = bytes[position++];
    for (uint32_t i = 0; i < count; ++i) {
        if (length - position < 2) {
            NLog(kModule, nullptr, 1, "avcC record cut short at PPS %u", i);
            return;
        }
        uint64_t ppsLength = uint64_t(bytes[position]) << 8 | bytes[position + 1];
        position += 2;
        if (ppsLength > length - position) {
            NLog(kModule, nullptr, 1, "avcC PPS of %llu bytes runs past the record", (unsigned long long)ppsLength);
            return;
        }
        sets->appendBytes(kStartCode, 4);
        sets->appendBytes(bytes + position, ppsLength);
        position += ppsLength;
    }
    if (sets->length() == 0)
        return;
    out = sets.get();
}
