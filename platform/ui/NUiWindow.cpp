#include "platform/ui/NUiWindow.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiControl.h"
#include "platform/ui/NUiSupport.h"

#define kModule "NUiWindow"

NUiWindow::NUiWindow(NString* identifier)
    : m_identifier(identifier)
{
    if (!m_identifier)
        NString::emptyString(m_identifier);
    NString::emptyString(m_title);
    m_controls.setWindow(this);
}

NUiWindow::~NUiWindow()
{
    if (m_attachedSheet)
        m_attachedSheet->m_sheetParent = nullptr;
}

void NUiWindow::create(NString* identifier, NSmartPtr<NUiWindow>& out)
{
    out = NSmartPtr<NUiWindow>(new NUiWindow(identifier));
}

void NUiWindow::title(NSmartPtr<NString>& out)
{
    out = m_title;
}

void NUiWindow::setTitle(NString* title)
{
    NUiSetText(m_title, title);
}

void NUiWindow::center()
{
    NUiRect visible = NUiApplication::shared()->visibleFrame();
    m_frame.x = visible.x + (visible.width - m_frame.width) / 2;
    m_frame.y = visible.y + (visible.height - m_frame.height) / 2;
}

void NUiWindow::controller(NSmartPtr<NObject>& out)
{
    out = nullptr;
    if (m_controller)
        m_controller->get(out);
}

void NUiWindow::setController(NObject* controller)
{
    m_controller = nullptr;
    if (controller)
        controller->weakReference(m_controller);
}

void NUiWindow::cancelButton(NSmartPtr<NUiButton>& out)
{
    out = nullptr;
    for (const NSmartPtr<NUiControl>& control : m_controls.controls()) {
        NUiButton* button = NCast<NUiButton>(control.get());
        if (!button || button->type() != NUiButton::Type::Push || !button->isShown())
            continue;
        NSmartPtr<NString> title;
        button->title(title);
        if (title && title->isEqual(NSTR("Cancel"))) {
            out = button;
            return;
        }
    }
}

void NUiWindow::turnOffOtherRadios(NUiButton* selected)
{
    NSmartPtr<NString> group;
    selected->group(group);
    for (const NSmartPtr<NUiControl>& control : m_controls.controls()) {
        NUiButton* button = NCast<NUiButton>(control.get());
        if (button && button != selected && button->type() == NUiButton::Type::Radio && button->isInGroup(group))
            button->setState(kNUiStateOff);
    }
}

int64_t NUiWindow::selectedRadioTag(NString* group)
{
    for (const NSmartPtr<NUiControl>& control : m_controls.controls()) {
        NUiButton* button = NCast<NUiButton>(control.get());
        if (button && button->type() == NUiButton::Type::Radio && button->isInGroup(group)
            && button->state() == kNUiStateOn)
            return button->tag();
    }
    return -1;
}

bool NUiWindow::selectRadioWithTag(NString* group, int64_t tag)
{
    for (const NSmartPtr<NUiControl>& control : m_controls.controls()) {
        NUiButton* button = NCast<NUiButton>(control.get());
        if (button && button->type() == NUiButton::Type::Radio && button->isInGroup(group) && button->tag() == tag) {
            button->setState(kNUiStateOn);
            turnOffOtherRadios(button);
            return true;
        }
    }
    return false;
}

void NUiWindow::show(bool makeKey)
{
    m_closed = false;
    m_visible = true;
    m_miniaturized = false;
    NUiApplication::shared()->windowShown(this, makeKey);
}

void NUiWindow::makeKeyAndOrderFront()
{
    show(true);
}

void NUiWindow::orderFront()
{
    show(false);
}

void NUiWindow::orderOut()
{
    m_visible = false;
    NUiApplication::shared()->windowHidden(this);
}

bool NUiWindow::miniaturize()
{
    if (!(m_styleMask & kNUiWindowMiniaturizable) || !m_visible)
        return false;
    m_miniaturized = true;
    m_visible = false;
    NUiApplication::shared()->windowHidden(this);
    return true;
}

void NUiWindow::deminiaturize()
{
    if (!m_miniaturized)
        return;
    show(true);
}

bool NUiWindow::performClose(NObject* sender)
{
    if (m_closed)
        return false;
    if (sender && !(m_styleMask & kNUiWindowClosable)) {
        NLog(kModule, this, kNLogLevelDebug, "window \"%N\" has no close button", m_identifier.get());
        return false;
    }
    NSmartPtr<NUiWindow> protectedThis(this);
    // A controller that is gone has no objection.
    if (m_shouldClose && m_shouldClose->isTargetAlive()) {
        NSmartPtr<NUiShouldClose> callback = m_shouldClose;
        if (!callback->invoke(this, sender))
            return false;
    }
    close();
    return true;
}

void NUiWindow::close()
{
    if (m_closed)
        return;
    NSmartPtr<NUiWindow> protectedThis(this);
    m_closed = true;
    if (m_attachedSheet)
        endSheet(m_attachedSheet, 0);
    m_willClose.invoke(this);
    m_visible = false;
    m_miniaturized = false;
    NUiApplication::shared()->windowClosed(this);
}

bool NUiWindow::beginSheet(NUiWindow* sheet, NSmartPtr<NUiSheetCompletion> completion)
{
    if (!sheet || sheet == this || sheet->m_sheetParent || NUiApplication::shared()->hasSheetOn(this)) {
        NLog(kModule, this, kNLogLevelWarn, "sheet refused on window \"%N\"", m_identifier.get());
        return false;
    }
    m_attachedSheet = sheet;
    m_sheetCompletion = std::move(completion);
    sheet->m_sheetParent = this;
    sheet->orderFront();
    return true;
}

bool NUiWindow::endSheet(NUiWindow* sheet, int64_t code)
{
    if (!sheet || sheet != m_attachedSheet.get())
        return false;
    NSmartPtr<NUiWindow> protectedThis(this);
    NSmartPtr<NUiWindow> ended = m_attachedSheet;
    NSmartPtr<NUiSheetCompletion> completion = std::move(m_sheetCompletion);
    m_attachedSheet = nullptr;
    ended->m_sheetParent = nullptr;
    ended->orderOut();
    if (completion)
        completion->invoke(ended, code);
    return true;
}

void NUiWindow::snapshot(NMutableDictionary* out)
{
    out->setObjectForKey(m_identifier, NSTR("id"));
    out->setObjectForKey(m_title, NSTR("title"));
    out->setBoolForKey(m_visible, NSTR("visible"));
    out->setBoolForKey(m_key, NSTR("key"));
    out->setBoolForKey(m_miniaturized, NSTR("miniaturized"));
    out->setInt64ForKey(m_level, NSTR("level"));
    out->setInt64ForKey(m_styleMask, NSTR("styleMask"));
    out->setInt64ForKey(m_collectionBehavior, NSTR("collectionBehavior"));
    out->setInt64ForKey(int64_t(m_ordinal), NSTR("ordinal"));
    NSmartPtr<NMutableArray> frame;
    NMutableArray::create(frame);
    for (double value : { m_frame.x, m_frame.y, m_frame.width, m_frame.height }) {
        NSmartPtr<NNumber> number;
        NNumber::withDouble(value, number);
        frame->addObject(number);
    }
    out->setObjectForKey(frame, NSTR("frame"));
    if (m_sheetParent)
        out->setObjectForKey(m_sheetParent->identifier(), NSTR("sheetParent"));
    if (m_attachedSheet)
        out->setObjectForKey(m_attachedSheet->identifier(), NSTR("attachedSheet"));
    NSmartPtr<NMutableArray> controls;
    m_controls.snapshot(controls);
    out->setObjectForKey(controls, NSTR("controls"));
}
