#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "ZuShared/object/NSmartPtr.h"
#include "platform/ui/NUiApplication.h"

class NMutableDictionary;
class NString;
class NUiAlert;
class NUiControl;
class NUiListRow;
class NUiWindow;

// Keys a test presses in a field.
enum class NUiKey : uint8_t { Return, Escape };

// What a test (or a terminal renderer) does in place of a person: finds
// windows and controls by identifier, clicks, types, presses keys, answers
// alerts, pumps the main loop and takes snapshots. Every act goes through
// the same checks a person's would (a disabled or hidden control does
// nothing, a formatter may refuse a keystroke) and answers whether it took
// effect. Identifiers are UTF-8 texts. Main thread only.
class NUiDriver {
public:
    explicit NUiDriver(NUiApplication* application = NUiApplication::shared());

    // The first listed window with that identifier, or null.
    NUiWindow* window(const char* windowId);
    // A control of a listed window, or of a row of one of its lists
    // ("list/rowId/control").
    NUiControl* control(const char* windowId, const char* controlPath);
    template<typename T>
    T* controlAs(const char* windowId, const char* controlPath)
    {
        return NCast<T>(control(windowId, controlPath));
    }

    // A button click, a toolbar item, a pop-up choice by tag, a list row.
    bool click(const char* windowId, const char* controlPath);
    bool clickToolbarItem(const char* windowId, const char* controlPath, const char* itemId);
    bool choosePopUpItem(const char* windowId, const char* controlPath, int64_t tag);
    bool selectRow(const char* windowId, const char* controlPath, const char* rowId);
    // Types at the end of a field, keystroke by keystroke.
    bool type(const char* windowId, const char* controlPath, const char* text);
    // Selects all and types the text (an empty text clears).
    bool replaceText(const char* windowId, const char* controlPath, const char* text);
    bool pressKey(const char* windowId, const char* controlPath, NUiKey key);
    // The window's close button, or a menu item by tag.
    bool closeWindow(const char* windowId);
    bool chooseMenuItem(int64_t tag);

    // The alert shown last, or null.
    NUiAlert* currentAlert();
    // The next alert to show is answered with `code` (on a turn after it
    // shows, `afterSeconds` later).
    void answerNextAlert(int64_t code, double afterSeconds = 0);
    // Clicks the current alert's button with that title.
    bool clickAlertButton(const char* title);

    // Turns the main loop until `condition` holds or `seconds` pass;
    // answers the condition.
    bool pumpUntil(const std::function<bool()>& condition, double seconds);
    void pumpFor(double seconds);

    // The application's snapshot (see NUiApplication::snapshot).
    void snapshot(NSmartPtr<NMutableDictionary>& out);

private:
    NUiApplication* m_application;
};
