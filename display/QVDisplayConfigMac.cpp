#include "display/QVDisplayConfigMac.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/system/NLog.h"
#include "display/QVDisplayInfo.h"
#include "display/QVDisplayMode.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/WindowServer.h"

#define kModule "QVDisplayConfigMac"

namespace {

constexpr uint32_t kMostActiveDisplays = 256;

QVDisplayInfo* displayAt(NMutableArray* displays, size_t index)
{
    return NCast<QVDisplayInfo>(displays->objectAtIndexNoRetain(index));
}

bool isDoubleScale(QVDisplayInfo* info)
{
    NSmartPtr<QVDisplayMode> mode;
    info->copyCurrentMode(mode);
    return mode && mode->scale() == 2.0;
}

} // namespace

QVDisplayConfigMac::QVDisplayConfigMac() = default;

QVDisplayConfigMac::~QVDisplayConfigMac() = default;

NIntRect QVDisplayConfigMac::physicalRectOfDisplay(int32_t displayId)
{
    NSmartPtr<QVDisplayInfo> info;
    copyDisplay(displayId, info);
    return info ? info->physicalRect() : NIntRect {};
}

NResult QVDisplayConfigMac::load()
{
    m_displays->removeAllObjects();
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    if (!server)
        return NResult { kNResultFail };
    m_mainDisplayId = int32_t(server->mainDisplayID());

    uint32_t ids[kMostActiveDisplays];
    uint32_t count = 0;
    if (server->activeDisplayList(kMostActiveDisplays, ids, &count).failed()) {
        NLog(kModule, this, kNLogLevelInfo, "fail on CGGetActiveDisplayList, adding main display only");
        count = 0;
    } else if (count == 0) {
        NLog(kModule, this, kNLogLevelInfo, "zero active displays");
    }
    if (count == 0) {
        ids[0] = uint32_t(m_mainDisplayId);
        count = 1;
    }
    for (uint32_t i = 0; i < count; ++i)
        loadDisplay(server, ids[i]);

    layoutPhysical();
    // Both unions start from the all-zero rectangle, so they hold the origin.
    m_physicalBounds = NIntRect {};
    m_logicalBounds = NIntRect {};
    for (uint64_t i = 0; i < m_displays->count(); ++i) {
        QVDisplayInfo* info = displayAt(m_displays, i);
        m_physicalBounds = NIntRectUnion(m_physicalBounds, info->physicalRect());
        m_logicalBounds = NIntRectUnion(m_logicalBounds, info->logicalRect());
    }
    return NResult {};
}

void QVDisplayConfigMac::loadDisplay(vmac::WindowServer* server, uint32_t displayId)
{
    NRect bounds = server->displayBounds(displayId);
    NSmartPtr<NMutableArray> modes;
    NMutableArray::create(modes);
    NSmartPtr<QVDisplayMode> current;
    bool found = false;

    NSmartPtr<NDictionary> legacy;
    server->copyLegacyCurrentMode(displayId, legacy);
    if (legacy) {
        QVDisplayMode::withModeDictionary(legacy, current);
        NSmartPtr<NArray> available;
        server->copyLegacyAvailableModes(displayId, available);
        for (uint64_t i = 0; available && i < available->count(); ++i) {
            NSmartPtr<QVDisplayMode> mode;
            bool usable = false;
            QVDisplayMode::withModeDictionary(NCast<NDictionary>(available->objectAtIndexNoRetain(i)), mode, &usable);
            if (!mode || !usable)
                continue;
            modes->addObject(mode);
            found = found || mode->isEqual(current);
        }
    } else {
        NSmartPtr<vmac::DisplayMode> systemMode;
        server->copyDisplayMode(displayId, systemMode);
        QVDisplayMode::withCGDisplayMode(systemMode, current);
        NSmartPtr<NArray> all;
        server->copyAllDisplayModes(displayId, true, all);
        for (uint64_t i = 0; all && i < all->count(); ++i) {
            auto* each = NCast<vmac::DisplayMode>(all->objectAtIndexNoRetain(i));
            if (!each || !each->isUsableForDesktopGUI())
                continue;
            NSmartPtr<QVDisplayMode> mode;
            QVDisplayMode::withCGDisplayMode(each, mode);
            modes->addObject(mode);
            found = found || mode->isEqual(current);
        }
    }
    if (!current) {
        // The main display that the list lacked does not exist either.
        NLog(kModule, this, kNLogLevelInfo, "display %u has no current mode, left out", displayId);
        return;
    }
    if (!found) {
        NLog(kModule, this, kNLogLevelInfo, "display mode list does not have current mode.");
        modes->addObject(current);
    }
    NSmartPtr<NMutableArray> filtered;
    filterModes(modes, current->modeId(), filtered);
    NIntRect rect = NIntRectFromRect(bounds);
    m_displays->addObject(NMakeObject<QVDisplayInfo>(int32_t(displayId), current->modeId(), filtered, rect, rect));
}

void QVDisplayConfigMac::filterModes(NArray* modes, int32_t currentModeId, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    for (uint64_t i = 0; modes && i < modes->count(); ++i) {
        auto* mode = NCast<QVDisplayMode>(modes->objectAtIndexNoRetain(i));
        if (!mode)
            continue;
        bool keep = true;
        if (mode->modeId() != currentModeId) {
            keep = !mode->isInterlaced();
            for (uint64_t j = 0; keep && j < modes->count(); ++j) {
                auto* other = NCast<QVDisplayMode>(modes->objectAtIndexNoRetain(j));
                if (other && other != mode && other->pixelWidth() == mode->pixelWidth()
                    && other->pixelHeight() == mode->pixelHeight() && other->width() == mode->width()
                    && other->height() == mode->height() && other->bitsPerPixel() == mode->bitsPerPixel()
                    && other->refreshRate() > mode->refreshRate())
                    keep = false;
            }
        }
        if (keep)
            out->addObject(mode);
    }
}

void QVDisplayConfigMac::shiftOverlapping(size_t index, int64_t dx, int64_t dy, std::vector<bool>& onPath)
{
    onPath[index] = true;
    QVDisplayInfo* shifted = displayAt(m_displays, index);
    for (size_t i = 0; i < onPath.size(); ++i) {
        QVDisplayInfo* other = displayAt(m_displays, i);
        if (onPath[i] || !NIntRectIntersects(other->physicalRect(), shifted->physicalRect()))
            continue;
        NIntRect moved = other->physicalRect();
        moved.x += dx;
        moved.y += dy;
        other->setPhysicalRect(moved);
        shiftOverlapping(i, dx, dy, onPath);
    }
    onPath[index] = false;
}

void QVDisplayConfigMac::layoutPhysical()
{
    std::vector<bool> onPath(size_t(m_displays->count()), false);
    for (size_t i = 0; i < onPath.size(); ++i) {
        QVDisplayInfo* display = displayAt(m_displays, i);
        if (!isDoubleScale(display))
            continue;
        NIntRect r = display->physicalRect();
        int64_t x = r.x;
        int64_t y = r.y;
        int64_t w = r.width;
        int64_t h = r.height;
        // Horizontally.
        if (x + w <= 0) {
            display->setPhysicalRect(NIntRect { x - w, y, 2 * w, h });
            shiftOverlapping(i, -w, 0, onPath);
        } else if (x >= 0) {
            display->setPhysicalRect(NIntRect { x, y, 2 * w, h });
            shiftOverlapping(i, w, 0, onPath);
        } else {
            display->setPhysicalRect(NIntRect { 2 * x, y, w - x, h });
            shiftOverlapping(i, x, 0, onPath);
            display->setPhysicalRect(NIntRect { 2 * x, y, 2 * w, h });
            shiftOverlapping(i, x + w, 0, onPath);
        }
        // Vertically, with the new x and width.
        r = display->physicalRect();
        if (y + h <= 0) {
            display->setPhysicalRect(NIntRect { r.x, y - h, r.width, 2 * h });
            shiftOverlapping(i, 0, -h, onPath);
        } else if (y >= 0) {
            display->setPhysicalRect(NIntRect { r.x, y, r.width, 2 * h });
            shiftOverlapping(i, 0, h, onPath);
        } else {
            display->setPhysicalRect(NIntRect { r.x, 2 * y, r.width, h - y });
            shiftOverlapping(i, 0, y, onPath);
            display->setPhysicalRect(NIntRect { r.x, 2 * y, r.width, 2 * h });
            shiftOverlapping(i, 0, y + h, onPath);
        }
    }
}
