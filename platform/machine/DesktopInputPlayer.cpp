#include "platform/machine/DesktopInputPlayer.h"

#include "platform/events/Event.h"

namespace vmac {

void DesktopInputPlayer::playEvent(Event* event)
{
    if (!event)
        return;
    switch (event->route) {
    case EventRoute::LegacyMouse: {
        if (event->legacyMovesCursor)
            pointerTo(event->location.x, event->location.y);
        // The older call numbers its buttons left, right, middle, then the
        // rest, as the Mac's buttons are numbered.
        uint32_t changed = event->legacyButtons ^ m_legacyButtons;
        for (uint32_t i = 0; i < 32; ++i) {
            if (changed & (1u << i))
                pointerButton(i, (event->legacyButtons & (1u << i)) != 0);
        }
        m_legacyButtons = event->legacyButtons;
        return;
    }
    case EventRoute::LegacyKeyboard:
        playKey(event->keyCode, event->keyDown);
        return;
    case EventRoute::Local:
        return;
    case EventRoute::SessionTap:
        break;
    }
    switch (event->type) {
    case kEventKeyDown:
    case kEventKeyUp:
        if (!event->unicode.empty()) {
            // A keyboard event carrying text types the text instead of its key.
            if (event->type == kEventKeyDown)
                playText(event->unicode);
            return;
        }
        playKey(event->keyCode, event->type == kEventKeyDown);
        return;
    case kEventScrollWheel:
        wheelClicks(event->integerField(kEventFieldScrollWheel1), event->integerField(kEventFieldScrollWheel2));
        return;
    default:
        playMouse(event);
        return;
    }
}

bool DesktopInputPlayer::onlyLetsGo(const Event* event)
{
    if (!event)
        return true;
    switch (event->route) {
    case EventRoute::LegacyMouse:
        return !event->legacyMovesCursor && event->legacyButtons == 0;
    case EventRoute::LegacyKeyboard:
        return !event->keyDown;
    case EventRoute::Local:
        return true;
    case EventRoute::SessionTap:
        break;
    }
    switch (event->type) {
    case kEventKeyUp:
        return event->unicode.empty();
    case kEventLeftMouseUp:
    case kEventRightMouseUp:
    case kEventOtherMouseUp:
        return true;
    default:
        return false;
    }
}

void DesktopInputPlayer::playMouse(Event* event)
{
    switch (event->type) {
    case kEventMouseMoved:
    case kEventLeftMouseDragged:
    case kEventRightMouseDragged:
    case kEventOtherMouseDragged:
    case kEventTabletPointer:
        pointerTo(event->location.x, event->location.y);
        return;
    case kEventLeftMouseDown:
    case kEventLeftMouseUp:
        pointerTo(event->location.x, event->location.y);
        pointerButton(0, event->type == kEventLeftMouseDown);
        return;
    case kEventRightMouseDown:
    case kEventRightMouseUp:
        pointerTo(event->location.x, event->location.y);
        pointerButton(1, event->type == kEventRightMouseDown);
        return;
    case kEventOtherMouseDown:
    case kEventOtherMouseUp:
        pointerTo(event->location.x, event->location.y);
        pointerButton(event->integerField(kEventFieldButtonNumber), event->type == kEventOtherMouseDown);
        return;
    default:
        return;
    }
}

} // namespace vmac
