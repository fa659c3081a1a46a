#include "ZuShared/media/graphics/NThumbnailer.h"

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/graphics/NBitmapCanvas.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NImageEncoder.h"
#include "ZuShared/system/NLog.h"

#define kModule "NThumbnailer"

NThumbnailer::NThumbnailer(int64_t width, int64_t height, NImageEncoder* encoder)
    : m_encoder(encoder)
    , m_width(width)
    , m_height(height)
{
}

NThumbnailer::~NThumbnailer() = default;

void NThumbnailer::create(int64_t width, int64_t height, NImageEncoder* encoder, NSmartPtr<NThumbnailer>& out)
{
    out = NSmartPtr<NThumbnailer>(new NThumbnailer(width, height, encoder));
}

NIntSize NThumbnailer::fitSize(int64_t width, int64_t height, int64_t boxWidth, int64_t boxHeight)
{
    if (width <= 0 || height <= 0)
        return NIntSize { 0, 0 };
    // 128-bit products: sizes near the 64-bit range cannot wrap.
    if (__int128(boxHeight) * width > __int128(boxWidth) * height)
        return NIntSize { boxWidth, int64_t(__int128(boxWidth) * height / width) };
    return NIntSize { int64_t(__int128(boxHeight) * width / height), boxHeight };
}

bool NThumbnailer::drawFitted(NBitmap* source, NThumbnailMode mode, uint32_t background)
{
    NIntSize sourceSize = source->size();
    int64_t sw = sourceSize.width;
    int64_t sh = sourceSize.height;
    int64_t W = m_width;
    int64_t H = m_height;
    NSmartPtr<NBitmapCanvas> canvas;
    NBitmapCanvas::create(m_work.get(), canvas);
    NIntRect whole { 0, 0, sw, sh };
    switch (mode) {
    case kNThumbnailFill: {
        if (m_work->setSize(W, H).failed())
            return false;
        float sourceAspect = float(sw) / float(sh);
        float boxAspect = float(W) / float(H);
        NIntRect crop;
        if (sourceAspect > boxAspect) {
            int64_t cw = int64_t(boxAspect * float(sh));
            crop = NIntRect { (sw - cw) / 2, 0, cw, sh };
        } else {
            int64_t ch = int64_t(float(sw) / boxAspect);
            crop = NIntRect { 0, (sh - ch) / 2, sw, ch };
        }
        canvas->drawBitmapInRect(source, crop, NIntRect { 0, 0, W, H });
        break;
    }
    case kNThumbnailStretch:
        if (m_work->setSize(W, H).failed())
            return false;
        canvas->drawBitmapInRect(source, whole, NIntRect { 0, 0, W, H });
        break;
    case kNThumbnailFit: {
        NIntSize fitted = fitSize(sw, sh, W, H);
        if (m_work->setSize(fitted.width, fitted.height).failed())
            return false;
        canvas->drawBitmapInRect(source, whole, NIntRect { 0, 0, fitted.width, fitted.height });
        break;
    }
    default: {
        if (m_work->setSize(W, H).failed())
            return false;
        NIntSize fitted = fitSize(sw, sh, W, H);
        int64_t ox = (W - fitted.width) / 2;
        int64_t oy = (H - fitted.height) / 2;
        if (__int128(sw) * H > __int128(sh) * W) {
            canvas->fillPixelsRGBA32(background, NIntRect { 0, 0, W, oy });
            canvas->fillPixelsRGBA32(background, NIntRect { 0, fitted.height + oy, W, H - fitted.height - oy });
        } else {
            canvas->fillPixelsRGBA32(background, NIntRect { 0, 0, ox, H });
            canvas->fillPixelsRGBA32(background, NIntRect { fitted.width + ox, 0, W - fitted.width - ox, H });
        }
        canvas->drawBitmapInRect(source, whole, NIntRect { ox, oy, fitted.width, fitted.height });
        break;
    }
    }
    return true;
}

void NThumbnailer::makeThumbnail(NBitmap* source, NThumbnailMode mode, uint32_t background,
    NSmartPtr<NMutableData>& out)
{
    out = nullptr;
    if (!source || !m_encoder)
        return;
    NIntSize sourceSize = source->size();
    if (sourceSize.width <= 0 || sourceSize.height <= 0 || m_width <= 0 || m_height <= 0) {
        NLog(kModule, this, kNLogLevelWarn, "no thumbnail of a %lldx%lld picture in a %lldx%lld box",
            (long long)sourceSize.width, (long long)sourceSize.height, (long long)m_width, (long long)m_height);
        return;
    }
    if (!m_work || m_work->format() != source->format())
        NBitmapGeneric::createWithFormat(source->format(), m_work);
    source->lockPixels();
    m_work->lockPixels();
    NSmartPtr<NMutableData> data;
    NResult encoded { kNResultFail };
    if (drawFitted(source, mode, background)) {
        NMutableData::create(data);
        encoded = m_encoder->encode(m_work.get(), data.get());
    }
    m_work->unlockPixels();
    source->unlockPixels();
    if (encoded.failed()) {
        NLog(kModule, this, kNLogLevelWarn, "thumbnail encoding failed: %d", encoded.m_code);
        return;
    }
    out = data;
}
