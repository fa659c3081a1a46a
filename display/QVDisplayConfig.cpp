#include "display/QVDisplayConfig.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "display/QVDisplayInfo.h"
#include "display/QVDisplayMode.h"

#define kModule "QVDisplayConfig"

namespace {

bool sameRect(const NIntRect& a, const NIntRect& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

} // namespace

QVDisplayConfig::QVDisplayConfig()
{
    NMutableArray::create(m_displays);
}

QVDisplayConfig::~QVDisplayConfig() = default;

NIntRect QVDisplayConfig::physicalBounds()
{
    return m_physicalBounds;
}

NIntRect QVDisplayConfig::logicalBounds()
{
    return m_logicalBounds;
}

int32_t QVDisplayConfig::mainDisplayId()
{
    return m_mainDisplayId;
}

void QVDisplayConfig::copyDisplays(NSmartPtr<NArray>& out)
{
    NArray::withArray(m_displays, out);
}

void QVDisplayConfig::copyDisplay(int32_t displayId, NSmartPtr<QVDisplayInfo>& out)
{
    out = nullptr;
    for (uint64_t i = 0; i < m_displays->count(); ++i) {
        auto* info = NCast<QVDisplayInfo>(m_displays->objectAtIndexNoRetain(i));
        if (info && info->displayId() == displayId) {
            out = info;
            return;
        }
    }
}

void QVDisplayConfig::copyMode(int32_t displayId, int32_t modeId, NSmartPtr<QVDisplayMode>& out)
{
    out = nullptr;
    NSmartPtr<QVDisplayInfo> info;
    copyDisplay(displayId, info);
    if (info)
        info->copyModeById(modeId, out);
}

NResult QVDisplayConfig::physicalToLogicalPoint(int64_t x, int64_t y, NIntPoint* out)
{
    for (uint64_t i = 0; i < m_displays->count(); ++i) {
        auto* info = NCast<QVDisplayInfo>(m_displays->objectAtIndexNoRetain(i));
        NIntRect physical = info->physicalRect();
        if (!NIntRectContainsPoint(x, y, physical))
            continue;
        int64_t dx = x - physical.x;
        int64_t dy = y - physical.y;
        NSmartPtr<QVDisplayMode> mode;
        info->copyCurrentMode(mode);
        if (mode && mode->scale() == 2.0) {
            // Integer division truncates toward zero.
            dx /= 2;
            dy /= 2;
        }
        NIntRect logical = info->logicalRect();
        *out = NIntPoint { logical.x + dx, logical.y + dy };
        return NResult {};
    }
    *out = NIntPoint { x, y };
    return NResult { kNResultFail };
}

NResult QVDisplayConfig::pixelsToPoints(int32_t displayId, double* dx, double* dy)
{
    NSmartPtr<QVDisplayInfo> info;
    copyDisplay(displayId, info);
    if (!info)
        return NResult { kNResultFail };
    NPoint point { *dx, *dy };
    info->pixelsToPoints(point);
    *dx = point.x;
    *dy = point.y;
    return NResult {};
}

NResult QVDisplayConfig::displayPointToGlobal(int32_t displayId, double* x, double* y)
{
    NSmartPtr<QVDisplayInfo> info;
    copyDisplay(displayId, info);
    if (!info)
        return NResult { kNResultFail };
    *x += double(info->logicalRect().x);
    *y += double(info->logicalRect().y);
    return NResult {};
}

bool QVDisplayConfig::isEqual(NObject* other)
{
    auto* config = NCast<QVDisplayConfig>(other);
    if (!config || config->className() != className())
        return false;
    return m_displays->isEqual(config->m_displays) && sameRect(m_physicalBounds, config->m_physicalBounds)
        && sameRect(m_logicalBounds, config->m_logicalBounds) && m_mainDisplayId == config->m_mainDisplayId;
}

void QVDisplayConfig::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NString> head;
    NString::withFormat(head, "<%s %x phys %lld:%lld %lldx%lld log %lld:%lld %lldx%lld\n", className(),
        uint32_t(m_mainDisplayId), (long long)m_physicalBounds.x, (long long)m_physicalBounds.y,
        (long long)m_physicalBounds.width, (long long)m_physicalBounds.height, (long long)m_logicalBounds.x,
        (long long)m_logicalBounds.y, (long long)m_logicalBounds.width, (long long)m_logicalBounds.height);
    NSmartPtr<NMutableString> text;
    NString::mutableStringCopy(head, text);
    for (uint64_t i = 0; i < m_displays->count(); ++i) {
        NSmartPtr<NString> display;
        m_displays->objectAtIndexNoRetain(i)->description(display);
        text->appendString(display);
        text->appendUTF8String("\n");
    }
    text->appendUTF8String(">");
    out = text.get();
}
