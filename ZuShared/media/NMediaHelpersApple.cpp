#include "ZuShared/media/NMediaHelpersApple.h"

#include <algorithm>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaSampleBufferCVPB.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NRawVideoConverter.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/media/BlockBuffer.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

#define kModule "NMediaHelpersApple"

namespace {

constexpr uint32_t kMaxHVCCArrays = 4;

// Reads a configuration record front to back; every step checks that the
// bytes it takes are there.
class RecordReader {
public:
    RecordReader(const uint8_t* bytes, uint64_t length, uint64_t position)
        : m_bytes(bytes)
        , m_length(length)
        , m_position(position)
    {
    }

    bool byte(uint32_t* out)
    {
        if (m_position >= m_length)
            return false;
        *out = m_bytes[m_position++];
        return true;
    }

    bool bigEndian16(uint32_t* out)
    {
        if (m_length - m_position < 2 || m_position > m_length)
            return false;
        *out = uint32_t(m_bytes[m_position]) << 8 | m_bytes[m_position + 1];
        m_position += 2;
        return true;
    }

    // A two-byte length and that many bytes.
    bool unit(const uint8_t** out, uint64_t* size)
    {
        uint32_t length = 0;
        if (!bigEndian16(&length) || length > m_length - m_position)
            return false;
        *out = m_bytes + m_position;
        *size = length;
        m_position += length;
        return true;
    }

private:
    const uint8_t* m_bytes;
    uint64_t m_length;
    uint64_t m_position;
};

void numberForStringKey(NDictionary* dictionary, const char* key, NSmartPtr<NObject>& out)
{
    out = nullptr;
    if (!dictionary)
        return;
    NSmartPtr<NString> text;
    NString::withUTF8String(key, text);
    dictionary->objectForKey(text, out);
}

void setPixelAspectRatio(NDictionary* extensions, NMutableMediaType* type)
{
    NSmartPtr<NObject> ratio;
    numberForStringKey(extensions, vmac::kFormatExtensionPixelAspectRatio, ratio);
    NDictionary* spacing = NCast<NDictionary>(ratio);
    if (!spacing)
        return;
    NSmartPtr<NObject> horizontal;
    NSmartPtr<NObject> vertical;
    numberForStringKey(spacing, vmac::kPixelAspectRatioHorizontalSpacing, horizontal);
    numberForStringKey(spacing, vmac::kPixelAspectRatioVerticalSpacing, vertical);
    NNumber* h = NCast<NNumber>(horizontal);
    NNumber* v = NCast<NNumber>(vertical);
    if (!h || !v || h->intValue() <= 0 || v->intValue() <= 0)
        return;
    type->setIntForKey(kNMediaTypeAspectWidth, h->intValue());
    type->setIntForKey(kNMediaTypeAspectHeight, v->intValue());
}

void setConfigurationRecord(NDictionary* extensions, const char* atomName, int32_t key, NMutableMediaType* type)
{
    NSmartPtr<NObject> atoms;
    numberForStringKey(extensions, vmac::kFormatExtensionAtoms, atoms);
    NSmartPtr<NObject> atom;
    numberForStringKey(NCast<NDictionary>(atoms), atomName, atom);
    if (NData* data = NCast<NData>(atom))
        type->setDataForKey(key, data);
}

} // namespace

void NMediaHelpersApple::sampleFromPixelBuffer(vmac::PixelBuffer* pixelBuffer, NMediaType* type, bool wrap,
    NDictionary* attachments, double timeStamp, NSmartPtr<NMediaSample>& out)
{
    out = nullptr;
    if (!pixelBuffer || !type)
        return;
    NSmartPtr<NObject> copy;
    type->mutableCopy(copy);
    NSmartPtr<NMutableMediaType> outputType = NCast<NMutableMediaType>(copy);
    int32_t width = int32_t(pixelBuffer->width());
    int32_t height = int32_t(pixelBuffer->height());
    outputType->setIntForKey(kNMediaTypeWidth, width);
    outputType->setIntForKey(kNMediaTypeHeight, height);

    if (wrap && outputType->subType() != kNMediaTypeYV12) {
        NSmartPtr<NMediaSampleBuffer> buffer = NMakeObject<NMediaSampleBufferCVPB>(pixelBuffer);
        NMediaSample::create(outputType, buffer, 0, attachments, timeStamp, out);
        return;
    }

    NResult locked = pixelBuffer->lockBaseAddress(vmac::kPixelBufferLockReadOnly);
    if (locked.failed()) {
        NLog(kModule, nullptr, 2, "CVPixelBufferLockBaseAddress() error %d.", locked.m_code);
        return;
    }
    const uint8_t* base = pixelBuffer->baseAddress();
    int32_t bytesPerRow = int32_t(pixelBuffer->bytesPerRow());
    NSmartPtr<NMediaSampleBuffer> buffer = NMakeObject<NMediaSampleBuffer>();
    if (outputType->subType() == kNMediaTypeYV12) {
        // The planes are made from '2vuy' pixels; any other layout would be
        // read past its rows.
        if (pixelBuffer->pixelFormat() != vmac::kPixelFormat2vuy) {
            NLog(kModule, nullptr, 1, "YV12 asked of a pixel buffer that holds no '2vuy' pixels");
            (void)pixelBuffer->unlockBaseAddress(vmac::kPixelBufferLockReadOnly);
            return;
        }
        // Narrow pictures round the chroma pitch up past half the luma
        // pitch; the buffer holds the last chroma row either way.
        NRawVideoConverter::PlanarLayout layout;
        if (!NRawVideoConverter::planarLayout(width, height, layout)) {
            NLog(kModule, nullptr, 1, "YV12 of a %dx%d pixel buffer makes planes beyond what a media type describes",
                width, height);
            (void)pixelBuffer->unlockBaseAddress(vmac::kPixelBufferLockReadOnly);
            return;
        }
        outputType->setIntForKey(kNMediaTypeYOffset, 0);
        outputType->setIntForKey(kNMediaTypeYPitch, layout.lumaPitch);
        outputType->setIntForKey(kNMediaTypeUOffset, layout.uOffset);
        outputType->setIntForKey(kNMediaTypeUPitch, layout.chromaPitch);
        outputType->setIntForKey(kNMediaTypeVOffset, layout.vOffset);
        outputType->setIntForKey(kNMediaTypeVPitch, layout.chromaPitch);
        buffer->appendZeroBytes(uint64_t(layout.size));
        NSmartPtr<NRawVideoConverter> converter = NMakeObject<NRawVideoConverter>();
        converter->packed422ToPlanar(base, bytesPerRow, width, height, 0, layout.lumaPitch, layout.uOffset,
            layout.vOffset, layout.chromaPitch, buffer->mutableBytes());
    } else {
        buffer->setBytes(base, uint64_t(height) * uint64_t(bytesPerRow));
        outputType->setIntForKey(kNMediaTypePitch, bytesPerRow);
    }
    NMediaSample::create(outputType, buffer, 0, attachments, timeStamp, out);
    NResult unlocked = pixelBuffer->unlockBaseAddress(vmac::kPixelBufferLockReadOnly);
    if (unlocked.failed())
        NLog(kModule, nullptr, 2, "CVPixelBufferUnlockBaseAddress() error %d.", unlocked.m_code);
}

void NMediaHelpersApple::copyPixelBuffer(NMediaSample* sample, NSmartPtr<vmac::PixelBuffer>& out)
{
    out = nullptr;
    if (!sample)
        return;
    if (NMediaSampleBufferCVPB* buffer = NCast<NMediaSampleBufferCVPB>(sample->bufferNoRetain()))
        out = buffer->pixelBuffer();
}

void NMediaHelpersApple::sampleFromSampleBuffer(vmac::SampleBuffer* sampleBuffer, NMediaType* type,
    NDictionary* attachments, double timeStamp, NSmartPtr<NMediaSample>& out)
{
    out = nullptr;
    if (!sampleBuffer)
        return;
    NSmartPtr<NMediaSampleBuffer> buffer = NMakeObject<NMediaSampleBuffer>(nullptr, 0);
    vmac::BlockBuffer* data = sampleBuffer->dataBuffer();
    uint64_t total = data ? data->dataLength() : 0;
    uint64_t offset = 0;
    while (offset < total) {
        uint64_t available = 0;
        const uint8_t* pointer = nullptr;
        NResult result = data->getDataPointer(offset, &available, nullptr, &pointer);
        if (result.failed() || available == 0) {
            // A failed read gives no length to advance by: the copy ends,
            // and a partial sample is not handed on.
            NLog(kModule, nullptr, 3, "failed CMBlockBufferGetDataPointer");
            return;
        }
        buffer->appendBytes(pointer, available);
        offset += available;
    }
    NMediaSample::create(type, buffer, 0, attachments, timeStamp, out);
}

void NMediaHelpersApple::mediaTypeFromFormatDescription(vmac::FormatDescription* description,
    NSmartPtr<NMediaType>& out)
{
    out = nullptr;
    if (!description)
        return;
    if (description->mediaType() == vmac::kMediaTypeAudio) {
        const vmac::AudioStreamDescription* stream = description->streamDescription();
        if (!stream || stream->formatID != vmac::kAudioFormatLinearPCM)
            return;
        NMediaType::createPCM(int32_t(stream->channelsPerFrame), int32_t(stream->sampleRate),
            int32_t(stream->bitsPerChannel), out);
        return;
    }
    if (description->mediaType() != vmac::kMediaTypeVideo)
        return;
    int32_t subType = 0;
    if (description->mediaSubType() == vmac::kVideoCodecH264)
        subType = kNMediaTypeAVCC;
    else if (description->mediaSubType() == vmac::kVideoCodecHEVC)
        subType = kNMediaTypeHVCC;
    else
        return;
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(subType, type);
    type->setIntForKey(kNMediaTypeWidth, description->width());
    type->setIntForKey(kNMediaTypeHeight, description->height());
    if (NDictionary* extensions = description->extensions()) {
        setPixelAspectRatio(extensions, type);
        if (subType == kNMediaTypeAVCC)
            setConfigurationRecord(extensions, vmac::kAtomAVCC, kNMediaTypeExtraDataAVCC, type);
        else
            setConfigurationRecord(extensions, vmac::kAtomHVCC, kNMediaTypeExtraDataHVCC, type);
    }
    out = type.get();
}

void NMediaHelpersApple::formatDescriptionFromAVCC(const uint8_t* bytes, uint64_t length,
    NSmartPtr<vmac::FormatDescription>& out)
{
    out = nullptr;
    if (!bytes || length < 6 || bytes[0] != 1) {
        NLog(kModule, nullptr, 1, "avcC record refused: not version 1 or too short");
        return;
    }
    int32_t nalLengthSize = (bytes[4] & 3) + 1;
    uint32_t spsCount = bytes[5] & 0x1F;
    RecordReader in(bytes, length, 6);
    const uint8_t* sets[2] = {};
    uint64_t sizes[2] = {};
    // The first SPS is used; any further ones are stepped over.
    for (uint32_t i = 0; i < spsCount; ++i) {
        const uint8_t* unit = nullptr;
        uint64_t size = 0;
        if (!in.unit(&unit, &size)) {
            NLog(kModule, nullptr, 1, "avcC record cut short in SPS %u", i);
            return;
        }
        if (i == 0) {
            sets[0] = unit;
            sizes[0] = size;
        }
    }
    uint32_t ppsCount = 0;
    if (spsCount == 0 || !in.byte(&ppsCount) || ppsCount == 0 || !in.unit(&sets[1], &sizes[1])) {
        NLog(kModule, nullptr, 1, "avcC record without an SPS and a PPS");
        return;
    }
    NResult result = vmac::FormatDescription::createFromH264ParameterSets(2, sets, sizes, nalLengthSize, out);
    if (result.failed())
        NLog(kModule, nullptr, 2, "H.264 format description from avcC failed: %d", result.m_code);
}

void NMediaHelpersApple::formatDescriptionFromHVCC(const uint8_t* bytes, uint64_t length,
    NSmartPtr<vmac::FormatDescription>& out)
{
    out = nullptr;
    if (!bytes || length < 23 || bytes[0] != 1) {
        NLog(kModule, nullptr, 1, "hvcC record refused: not version 1 or too short");
        return;
    }
    int32_t nalLengthSize = (bytes[21] & 3) + 1;
    uint32_t arrays = bytes[22];
    if (arrays > kMaxHVCCArrays) {
        NLog(kModule, nullptr, 1, "hvcC record with %u arrays refused", arrays);
        return;
    }
    RecordReader in(bytes, length, 23);
    const uint8_t* sets[kMaxHVCCArrays] = {};
    uint64_t sizes[kMaxHVCCArrays] = {};
    uint32_t count = 0;
    for (uint32_t i = 0; i < arrays; ++i) {
        uint32_t type = 0;
        uint32_t units = 0;
        if (!in.byte(&type) || !in.bigEndian16(&units)) {
            NLog(kModule, nullptr, 1, "hvcC record cut short in array %u", i);
            return;
        }
        // The first unit of each array is used; the others are stepped over.
        for (uint32_t j = 0; j < units; ++j) {
            const uint8_t* unit = nullptr;
            uint64_t size = 0;
            if (!in.unit(&unit, &size)) {
                NLog(kModule, nullptr, 1, "hvcC record cut short in array %u", i);
                return;
            }
            if (j == 0) {
                sets[count] = unit;
                sizes[count] = size;
                ++count;
            }
        }
    }
    NResult result
        = vmac::FormatDescription::createFromHEVCParameterSets(count, sets, sizes, nalLengthSize, nullptr, out);
    if (result.failed())
        NLog(kModule, nullptr, 2, "HEVC format description from hvcC failed: %d", result.m_code);
}

double NMediaHelpersApple::secondsFromCMTime(vmac::MediaTime time)
{
    return double(time.value) / double(time.timescale);
}

double NMediaHelpersApple::rateFromCMTime(vmac::MediaTime time)
{
    return double(time.timescale) / double(time.value);
}

vmac::MediaTime NMediaHelpersApple::cmTimeFromSeconds(double seconds)
{
    double value = seconds * 6000.0;
    // A time the 64-bit value cannot hold (or not a number) is no time.
    if (!(value > -9.2e18 && value < 9.2e18))
        return vmac::MediaTime { 0, 6000, 0, 0 };
    return vmac::MediaTime { int64_t(value), 6000, vmac::kMediaTimeValid, 0 };
}
