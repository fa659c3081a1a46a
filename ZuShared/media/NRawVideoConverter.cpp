#include "ZuShared/media/NRawVideoConverter.h"

#include <algorithm>
#include <cstdint>

#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"

#define kModule "NRawVideoConverter"

namespace {

struct FixedRGB {
    int32_t r;
    int32_t g;
    int32_t b;
};

// Y, U, V to R, G, B with 8 fractional bits; negative values become 0.
FixedRGB fixedRGB(int32_t y, int32_t u, int32_t v)
{
    int32_t r = 256 * y + 292 * (v - 128) - 4096;
    int32_t g = 256 * y - 100 * (u - 128) - 148 * (v - 128) - 4096;
    int32_t b = 256 * y + 519 * (u - 128) - 4096;
    return FixedRGB { std::max(r, 0), std::max(g, 0), std::max(b, 0) };
}

uint32_t component8(int32_t value)
{
    return value < 65280 ? uint32_t(value >> 8) : 255;
}

uint16_t pixel565(FixedRGB c)
{
    uint32_t red = std::min(c.r >> 11, 31);
    uint32_t green = c.g < 0xFC00 ? uint32_t(c.g >> 10) : 63;
    uint32_t blue = std::min(c.b >> 11, 31);
    return uint16_t(red << 11 | green << 5 | blue);
}

// Walks a YV12 picture pixel by pixel and stores each converted pixel.
template<typename Pixel, typename Store>
void planarToRGB(const uint8_t* source, int32_t width, int32_t height, int32_t yOffset, int32_t yPitch,
    int32_t uOffset, int32_t vOffset, int32_t chromaPitch, Pixel* destination, Store store)
{
    for (int32_t i = 0; i < height; ++i) {
        const uint8_t* y = source + yOffset + int64_t(i) * yPitch;
        const uint8_t* u = source + uOffset + int64_t(i / 2) * chromaPitch;
        const uint8_t* v = source + vOffset + int64_t(i / 2) * chromaPitch;
        Pixel* row = destination + int64_t(i) * width;
        for (int32_t x = 0; x < width; ++x)
            row[x] = store(fixedRGB(y[x], u[x / 2], v[x / 2]));
    }
}

// 2VUY rows from Y, U and V planes with their own pitches.
void packPlanes(int32_t width, int32_t height, const uint8_t* y, int32_t yPitch, const uint8_t* u, int32_t uPitch,
    const uint8_t* v, int32_t vPitch, uint8_t* destination, int32_t destinationPitch)
{
    for (int32_t i = 0; i < height; ++i) {
        const uint8_t* yRow = y + int64_t(i) * yPitch;
        const uint8_t* uRow = u + int64_t(i / 2) * uPitch;
        const uint8_t* vRow = v + int64_t(i / 2) * vPitch;
        uint8_t* out = destination + int64_t(i) * destinationPitch;
        for (int32_t j = 0; j < width / 2; ++j) {
            out[4 * j] = uRow[j];
            out[4 * j + 1] = yRow[2 * j];
            out[4 * j + 2] = vRow[j];
            out[4 * j + 3] = yRow[2 * j + 1];
        }
    }
}

// Whether `length` bytes hold `rows` rows of `rowLength` bytes `pitch` apart
// from `offset`.
bool holdsRows(uint64_t length, int64_t offset, int64_t pitch, int64_t rows, int64_t rowLength)
{
    if (offset < 0 || pitch < 0 || rows <= 0 || rowLength < 0)
        return rows == 0;
    int64_t end = offset + (rows - 1) * pitch + rowLength;
    return uint64_t(end) <= length;
}

} // namespace

NRawVideoConverter::NRawVideoConverter() = default;

NRawVideoConverter::~NRawVideoConverter() = default;

void NRawVideoConverter::create(NSmartPtr<NRawVideoConverter>& out)
{
    NClassFactory::newInstanceOf(out);
    if (!out)
        out = NMakeObject<NRawVideoConverter>();
}

bool NRawVideoConverter::planarLayout(int32_t width, int32_t height, PlanarLayout& out)
{
    out = PlanarLayout();
    if (width < 0 || height < 0 || width > INT32_MAX - 3)
        return false;
    int64_t lumaPitch = (int64_t(width) + 3) & ~int64_t(3);
    int64_t chromaPitch = (int64_t(width) / 2 + 3) & ~int64_t(3);
    int64_t uOffset = lumaPitch * height;
    int64_t vOffset = uOffset + (chromaPitch * height) / 2;
    int64_t size = std::max<int64_t>(uOffset + uOffset / 2, vOffset + chromaPitch * ((int64_t(height) + 1) / 2));
    if (vOffset > INT32_MAX)
        return false;
    out.lumaPitch = int32_t(lumaPitch);
    out.chromaPitch = int32_t(chromaPitch);
    out.uOffset = int32_t(uOffset);
    out.vOffset = int32_t(vOffset);
    out.size = size;
    return true;
}

void NRawVideoConverter::planarToPacked422(int32_t width, int32_t height, const uint8_t* y, int32_t yPitch,
    const uint8_t* u, const uint8_t* v, int32_t chromaPitch, uint8_t* destination, int32_t destinationPitch)
{
    packPlanes(width, height, y, yPitch, u, chromaPitch, v, chromaPitch, destination, destinationPitch);
}

void NRawVideoConverter::packed422ToPlanar(const uint8_t* source, int32_t sourcePitch, int32_t width, int32_t height,
    int32_t yOffset, int32_t yPitch, int32_t uOffset, int32_t vOffset, int32_t chromaPitch, uint8_t* destination)
{
    for (int32_t i = 0; i < height; ++i) {
        const uint8_t* in = source + int64_t(i) * sourcePitch;
        uint8_t* y = destination + yOffset + int64_t(i) * yPitch;
        uint8_t* u = destination + uOffset + int64_t(i / 2) * chromaPitch;
        uint8_t* v = destination + vOffset + int64_t(i / 2) * chromaPitch;
        for (int32_t j = width / 2 - 1; j >= 0; --j) {
            u[j] = in[4 * j];
            y[2 * j] = in[4 * j + 1];
            v[j] = in[4 * j + 2];
            y[2 * j + 1] = in[4 * j + 3];
        }
    }
}

void NRawVideoConverter::splitChromaPlanes(const uint8_t* source, int32_t sourcePitch, int32_t width, int32_t height,
    uint8_t* uDestination, uint8_t* vDestination, int32_t destinationPitch)
{
    for (int32_t i = 0; i < height / 2; ++i) {
        const uint8_t* in = source + int64_t(i) * sourcePitch;
        uint8_t* u = uDestination + int64_t(i) * destinationPitch;
        uint8_t* v = vDestination + int64_t(i) * destinationPitch;
        for (int32_t j = 0; j < width / 2; ++j) {
            u[j] = in[2 * j];
            v[j] = in[2 * j + 1];
        }
    }
}

void NRawVideoConverter::planarToRGB565(const uint8_t* source, int32_t width, int32_t height, int32_t yOffset,
    int32_t yPitch, int32_t uOffset, int32_t vOffset, int32_t chromaPitch, uint16_t* destination)
{
    planarToRGB(source, width, height, yOffset, yPitch, uOffset, vOffset, chromaPitch, destination, pixel565);
}

void NRawVideoConverter::planarToBGRX(const uint8_t* source, int32_t width, int32_t height, int32_t yOffset,
    int32_t yPitch, int32_t uOffset, int32_t vOffset, int32_t chromaPitch, uint32_t* destination)
{
    planarToRGB(source, width, height, yOffset, yPitch, uOffset, vOffset, chromaPitch, destination, [](FixedRGB c) {
        return component8(c.b) | component8(c.g) << 8 | component8(c.r) << 16;
    });
}

void NRawVideoConverter::planarToRGBX(const uint8_t* source, int32_t width, int32_t height, int32_t yOffset,
    int32_t yPitch, int32_t uOffset, int32_t vOffset, int32_t chromaPitch, uint32_t* destination)
{
    planarToRGB(source, width, height, yOffset, yPitch, uOffset, vOffset, chromaPitch, destination, [](FixedRGB c) {
        return component8(c.r) | component8(c.g) << 8 | component8(c.b) << 16;
    });
}

void NRawVideoConverter::setInputType(NMediaType* type, NSmartPtr<NMediaType>& out)
{
    out = nullptr;
    m_inputType = type;
    m_outputType = nullptr;
    if (!type)
        return;
    if (type->subType() == kNMediaTypeYV12)
        NMediaType::createVideo(kNMediaType2VUY, m_outputType);
    else if (type->subType() == kNMediaType2VUY)
        NMediaType::createVideo(kNMediaTypeYV12, m_outputType);
    out = m_outputType;
}

void NRawVideoConverter::convert(NMediaSample* sample, NSmartPtr<NMediaSample>& out)
{
    out = nullptr;
    if (!sample || !m_inputType || !m_outputType || !sample->bufferNoRetain())
        return;
    if (m_inputType->subType() == kNMediaType2VUY)
        convertPackedToPlanar(sample, out);
    else if (m_inputType->subType() == kNMediaTypeYV12)
        convertPlanarToPacked(sample, out);
}

void NRawVideoConverter::convertPackedToPlanar(NMediaSample* sample, NSmartPtr<NMediaSample>& out)
{
    int32_t width = m_inputType->intForKey(kNMediaTypeWidth);
    int32_t height = m_inputType->intForKey(kNMediaTypeHeight);
    int32_t sourcePitch = m_inputType->intForKey(kNMediaTypePitch);
    NMediaSampleBuffer* input = sample->bufferNoRetain();
    const uint8_t* bytes = input->bytes();
    if (width <= 0 || height <= 0 || width > 65536 || height > 65536 || !bytes
        || !holdsRows(input->length(), 0, sourcePitch, height, int64_t(width / 2) * 4)) {
        NLog(kModule, this, 1, "2VUY sample of %llu bytes does not hold %dx%d with pitch %d",
            (unsigned long long)input->length(), width, height, sourcePitch);
        return;
    }
    PlanarLayout layout;
    if (!planarLayout(width, height, layout)) {
        NLog(kModule, this, 1, "2VUY picture of %dx%d makes planes beyond what a media type describes", width, height);
        return;
    }
    const int32_t lumaPitch = layout.lumaPitch;
    const int32_t chromaPitch = layout.chromaPitch;
    const int32_t uOffset = layout.uOffset;
    const int32_t vOffset = layout.vOffset;
    const int64_t size = layout.size;

    NSmartPtr<NObject> copy;
    m_outputType->mutableCopy(copy);
    NMutableMediaType* type = NCast<NMutableMediaType>(copy);
    type->setIntForKey(kNMediaTypeWidth, width);
    type->setIntForKey(kNMediaTypeHeight, height);
    type->setIntForKey(kNMediaTypeYOffset, 0);
    type->setIntForKey(kNMediaTypeYPitch, lumaPitch);
    type->setIntForKey(kNMediaTypeUOffset, uOffset);
    type->setIntForKey(kNMediaTypeUPitch, chromaPitch);
    type->setIntForKey(kNMediaTypeVOffset, vOffset);
    type->setIntForKey(kNMediaTypeVPitch, chromaPitch);
    // Zeroed: the padding of the rows goes out with the frame.
    NSmartPtr<NMediaSampleBuffer> buffer = NMakeObject<NMediaSampleBuffer>();
    buffer->appendZeroBytes(uint64_t(size));
    packed422ToPlanar(bytes, sourcePitch, width, height, 0, lumaPitch, uOffset, vOffset, chromaPitch,
        buffer->mutableBytes());
    NMediaSample::create(type, buffer, 0, nullptr, -1.0, out);
}

void NRawVideoConverter::convertPlanarToPacked(NMediaSample* sample, NSmartPtr<NMediaSample>& out)
{
    int32_t width = m_inputType->intForKey(kNMediaTypeWidth);
    int32_t height = m_inputType->intForKey(kNMediaTypeHeight);
    int32_t yOffset = m_inputType->intForKey(kNMediaTypeYOffset);
    int32_t yPitch = m_inputType->intForKey(kNMediaTypeYPitch);
    int32_t uOffset = m_inputType->intForKey(kNMediaTypeUOffset);
    int32_t uPitch = m_inputType->intForKey(kNMediaTypeUPitch);
    int32_t vOffset = m_inputType->intForKey(kNMediaTypeVOffset);
    int32_t vPitch = m_inputType->intForKey(kNMediaTypeVPitch);
    NMediaSampleBuffer* input = sample->bufferNoRetain();
    const uint8_t* bytes = input->bytes();
    uint64_t length = input->length();
    int32_t chromaRows = (height + 1) / 2;
    if (width <= 0 || height <= 0 || width > 65536 || height > 65536 || !bytes
        || !holdsRows(length, yOffset, yPitch, height, width)
        || !holdsRows(length, uOffset, uPitch, chromaRows, width / 2)
        || !holdsRows(length, vOffset, vPitch, chromaRows, width / 2)) {
        NLog(kModule, this, 1, "YV12 sample of %llu bytes does not hold the %dx%d planes its type names",
            (unsigned long long)length, width, height);
        return;
    }
    int32_t rowBytes = (2 * width + 15) & ~15;
    NSmartPtr<NMutableMediaType> type;
    NMutableMediaType::createVideo(m_outputType->subType(), type);
    type->setIntForKey(kNMediaTypeWidth, width);
    type->setIntForKey(kNMediaTypeHeight, height);
    NSmartPtr<NMediaSampleBuffer> buffer = NMakeObject<NMediaSampleBuffer>();
    buffer->appendZeroBytes(uint64_t(rowBytes) * uint64_t(height));
    packPlanes(width, height, bytes + yOffset, yPitch, bytes + uOffset, uPitch, bytes + vOffset, vPitch,
        buffer->mutableBytes(), rowBytes);
    NMediaSample::create(type, buffer, 0, nullptr, -1.0, out);
}
