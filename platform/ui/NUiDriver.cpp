#include "platform/ui/NUiDriver.h"

#include <string>

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiListView.h"
#include "platform/ui/NUiMenuItem.h"
#include "platform/ui/NUiPopUpButton.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiToolbar.h"
#include "platform/ui/NUiWindow.h"

#define kModule "NUiDriver"

namespace {

NSmartPtr<NString> driverText(const char* text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text ? text : "", string);
    return string;
}

} // namespace

NUiDriver::NUiDriver(NUiApplication* application)
    : m_application(application)
{
}

NUiWindow* NUiDriver::window(const char* windowId)
{
    NSmartPtr<NUiWindow> found;
    m_application->windowWithIdentifier(driverText(windowId), found);
    return found.get(); // the application keeps it listed
}

NUiControl* NUiDriver::control(const char* windowId, const char* controlPath)
{
    NUiWindow* owner = window(windowId);
    if (!owner || !controlPath)
        return nullptr;
    std::string path(controlPath);
    size_t slash = path.find('/');
    NSmartPtr<NUiControl> found;
    owner->control(driverText(path.substr(0, slash).c_str()), found);
    if (slash == std::string::npos)
        return found.get();
    // "list/rowId/control": rows are keyed by id, which may hold no slash.
    size_t second = path.find('/', slash + 1);
    NUiListView* list = NCast<NUiListView>(found.get());
    if (!list || second == std::string::npos)
        return nullptr;
    NSmartPtr<NUiListRow> row;
    list->row(driverText(path.substr(slash + 1, second - slash - 1).c_str()), row);
    if (!row)
        return nullptr;
    NSmartPtr<NUiControl> inRow;
    row->control(driverText(path.substr(second + 1).c_str()), inRow);
    return inRow.get(); // the row keeps it
}

bool NUiDriver::click(const char* windowId, const char* controlPath)
{
    NUiButton* button = controlAs<NUiButton>(windowId, controlPath);
    if (!button) {
        NLog(kModule, nullptr, kNLogLevelDebug, "no button %s in %s", controlPath, windowId);
        return false;
    }
    return button->performClick();
}

bool NUiDriver::clickToolbarItem(const char* windowId, const char* controlPath, const char* itemId)
{
    NUiToolbar* toolbar = controlAs<NUiToolbar>(windowId, controlPath);
    return toolbar && toolbar->clickItem(driverText(itemId));
}

bool NUiDriver::choosePopUpItem(const char* windowId, const char* controlPath, int64_t tag)
{
    NUiPopUpButton* popUp = controlAs<NUiPopUpButton>(windowId, controlPath);
    return popUp && popUp->chooseItemWithTag(tag);
}

bool NUiDriver::selectRow(const char* windowId, const char* controlPath, const char* rowId)
{
    NUiListView* list = controlAs<NUiListView>(windowId, controlPath);
    return list && list->selectRow(driverText(rowId));
}

bool NUiDriver::type(const char* windowId, const char* controlPath, const char* text)
{
    NUiTextField* field = controlAs<NUiTextField>(windowId, controlPath);
    return field && field->typeText(driverText(text));
}

bool NUiDriver::replaceText(const char* windowId, const char* controlPath, const char* text)
{
    NUiTextField* field = controlAs<NUiTextField>(windowId, controlPath);
    if (!field || !field->clear())
        return false;
    return field->typeText(driverText(text));
}

bool NUiDriver::pressKey(const char* windowId, const char* controlPath, NUiKey key)
{
    NUiTextField* field = controlAs<NUiTextField>(windowId, controlPath);
    if (!field)
        return false;
    return field->performCommand(key == NUiKey::Return ? NSTR(kNUiCommandInsertNewline)
                                                       : NSTR(kNUiCommandCancelOperation));
}

bool NUiDriver::closeWindow(const char* windowId)
{
    NSmartPtr<NUiWindow> owner(window(windowId));
    return owner && owner->performClose(owner.get());
}

bool NUiDriver::chooseMenuItem(int64_t tag)
{
    NSmartPtr<NUiMenuItem> item;
    m_application->menuItemWithTag(tag, item);
    return item && item->choose();
}

NUiAlert* NUiDriver::currentAlert()
{
    uint64_t count = m_application->alertCount();
    return count ? m_application->alertAt(count - 1) : nullptr;
}

void NUiDriver::answerNextAlert(int64_t code, double afterSeconds)
{
    m_application->queueAlertAnswer(NUiAlertAnswer { code, afterSeconds });
}

bool NUiDriver::clickAlertButton(const char* title)
{
    NSmartPtr<NUiAlert> alert(currentAlert());
    return alert && alert->clickButton(driverText(title));
}

bool NUiDriver::pumpUntil(const std::function<bool()>& condition, double seconds)
{
    return NMainRunLoop::shared()->runUntil(condition, seconds);
}

void NUiDriver::pumpFor(double seconds)
{
    NMainRunLoop::shared()->runFor(seconds);
}

void NUiDriver::snapshot(NSmartPtr<NMutableDictionary>& out)
{
    NMutableDictionary::create(out);
    m_application->snapshot(out);
}
