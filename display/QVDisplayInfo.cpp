#include "display/QVDisplayInfo.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "display/QVDisplayMode.h"

#define kModule "QVDisplayInfo"

QVDisplayInfo::QVDisplayInfo(int32_t displayId, int32_t currentModeId, NArray* modes, NIntRect physicalRect,
    NIntRect logicalRect)
    : m_displayId(displayId)
    , m_physicalRect(physicalRect)
    , m_logicalRect(logicalRect)
    , m_modes(modes)
    , m_currentModeId(currentModeId)
{
    if (!m_modes)
        NArray::newEmpty(m_modes);
}

QVDisplayInfo::~QVDisplayInfo() = default;

void QVDisplayInfo::copyModes(NSmartPtr<NArray>& out)
{
    out = m_modes;
}

void QVDisplayInfo::copyModeById(int32_t modeId, NSmartPtr<QVDisplayMode>& out)
{
    out = nullptr;
    for (uint64_t i = 0; i < m_modes->count(); ++i) {
        auto* mode = NCast<QVDisplayMode>(m_modes->objectAtIndexNoRetain(i));
        if (mode && mode->modeId() == modeId) {
            out = mode;
            return;
        }
    }
}

void QVDisplayInfo::copyCurrentMode(NSmartPtr<QVDisplayMode>& out)
{
    copyModeById(m_currentModeId, out);
}

bool QVDisplayInfo::isDoubleScale()
{
    NSmartPtr<QVDisplayMode> mode;
    copyCurrentMode(mode);
    return mode && mode->scale() == 2.0;
}

void QVDisplayInfo::pixelsToPoints(NPoint& point)
{
    if (!isDoubleScale())
        return;
    point.x /= 2;
    point.y /= 2;
}

void QVDisplayInfo::pixelRectToPoints(NIntRect& rect)
{
    if (!isDoubleScale())
        return;
    rect = NIntRect { rect.x / 2, rect.y / 2, rect.width / 2, rect.height / 2 };
}

void QVDisplayInfo::pointRectToPixels(NIntRect& rect)
{
    if (!isDoubleScale())
        return;
    rect = NIntRect { rect.x * 2, rect.y * 2, rect.width * 2, rect.height * 2 };
}

void QVDisplayInfo::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NString> head;
    NString::withFormat(head, "<NDisplayInfo %x: cm %x phys %lldx%lld:%lldx%lld log %lldx%lld:%lldx%lld\n",
        uint32_t(m_displayId), uint32_t(m_currentModeId), (long long)m_physicalRect.x, (long long)m_physicalRect.y,
        (long long)m_physicalRect.width, (long long)m_physicalRect.height, (long long)m_logicalRect.x,
        (long long)m_logicalRect.y, (long long)m_logicalRect.width, (long long)m_logicalRect.height);
    NSmartPtr<NMutableString> text;
    NString::mutableStringCopy(head, text);
    for (uint64_t i = 0; i < m_modes->count(); ++i) {
        NSmartPtr<NString> mode;
        m_modes->objectAtIndexNoRetain(i)->description(mode);
        text->appendString(mode);
    }
    text->appendUTF8String(">");
    out = text.get();
}
