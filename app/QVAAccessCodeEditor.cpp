#include "app/QVAAccessCodeEditor.h"

#include <string>

#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NLocalizedString.h"
#include "ZuShared/text/NString.h"
#include "agent/MQVAgent.h"
#include "agent/QVAgentSettings.h"
#include "app/QVAAccessCodeTextFieldFormatter.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiPopUpButton.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiWindow.h"

#define kModule "AccessCodeEditor"

namespace {

// The window's geometry, in points, measured from the content's top edge.
constexpr double kEditorWidth = 480;
constexpr double kEditorInitialHeight = 100;
constexpr double kEditorMargin = 20;
constexpr double kEditorLabelWidth = 120;
constexpr double kEditorLabelHeight = 17;
constexpr double kEditorLabelGap = 22;
constexpr double kEditorFirstLabelTop = 22;
constexpr double kEditorControlGap = 10;
constexpr double kEditorFirstControlTop = 20;
constexpr double kEditorRowGap = 16;
constexpr double kEditorPopUpHeight = 25;
constexpr double kEditorFieldHeight = 22;
constexpr double kEditorButtonWidth = 80;
constexpr double kEditorButtonHeight = 32;
constexpr double kEditorButtonGap = 10;

const char* const kEditorModes[] = { "Auto-generated code", "Custom access code", "Disable authentication by access code" };

struct EditorExpiration {
    const char* text;
    int32_t seconds;
};

constexpr EditorExpiration kEditorExpirations[] = {
    { "1 hour", kQVAccessCodeExpiresAfterOneHour },
    { "6 hours", kQVAccessCodeExpiresAfterSixHours },
    { "1 day", kQVAccessCodeExpiresAfterOneDay },
    { "1 week", kQVAccessCodeExpiresAfterOneWeek },
    { "Never", kQVAccessCodeNeverExpires },
};
constexpr int64_t kEditorDefaultExpirationIndex = 1;

NSmartPtr<NString> editorString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    if (!string)
        NString::emptyString(string);
    return string;
}

NSmartPtr<NString> editorLocalized(const char* text, const char* comment)
{
    NSmartPtr<NString> localized;
    NLocalizedString(text, comment, localized);
    return localized;
}

// A frame whose top lies `top` points below the top of content `height`
// points high.
NUiRect editorFrame(double height, double x, double top, double width, double rowHeight)
{
    return { x, height - top - rowHeight, width, rowHeight };
}

} // namespace

QVAAccessCodeEditor::QVAAccessCodeEditor(MQVAgent* agent, bool isQC)
    : m_agent(agent)
    , m_isQC(isQC)
{
}

void QVAAccessCodeEditor::initWithAgent(MQVAgent* agent, bool isQC, NSmartPtr<QVAAccessCodeEditor>& out)
{
    NSmartPtr<QVAAccessCodeEditor> editor(new QVAAccessCodeEditor(agent, isQC));
    QVAAccessCodeEditor* self = editor.get();
    NUiWindow::create(editorString(kWindowIdentifier), self->m_window);
    self->m_window->setFrame({ 0, 0, kEditorWidth, kEditorInitialHeight });
    self->m_window->setStyleMask(kNUiWindowTitled);
    self->m_window->setController(self);
    NSmartPtr<QVAgentSettings> settings;
    if (agent)
        agent->copySettings(settings);
    if (settings)
        self->m_settings = settings->accessCodeInfo();
    if (agent)
        agent->stateChanged.addWeak(self, &QVAAccessCodeEditor::agentDidUpdateState, static_cast<NRunLoop*>(nullptr));
    if (isQC)
        self->m_window->setTitle(editorLocalized("Access code", "[Mac] Access Code Editor - window title"));
    self->setupAccessCodeModeLabel();
    self->setupAccessCodeModeButton();
    self->setupAccessCodeExpireTimeoutLabel();
    self->setupAccessCodeExpireTimeoutButton();
    self->setupAccessCodeLabel();
    self->setupAccessCodeTextField();
    self->setupOkButton();
    self->setupCancelButton();
    self->updateControlsState();
    self->updateLayout();
    out = editor;
}

QVAAccessCodeEditor::~QVAAccessCodeEditor()
{
    if (m_agent)
        m_agent->stateChanged.removeTarget(this);
    // The window goes with its editor: it leaves the application's windows.
    if (m_window && !m_window->isClosed())
        m_window->close();
}

int32_t QVAAccessCodeEditor::expireTimeoutByIndex(int64_t index)
{
    if (index >= 0 && index < int64_t(std::size(kEditorExpirations)))
        return kEditorExpirations[index].seconds;
    return kQVAccessCodeNeverExpires;
}

// MARK: - Controls

void QVAAccessCodeEditor::setupAccessCodeModeLabel()
{
    NUiLabel::create(NSTR("m_accessCodeModeLabel"), m_accessCodeModeLabel);
    m_accessCodeModeLabel->setStringValue(editorLocalized("Mode:", "[Mac] Access Code editor - label"));
}

void QVAAccessCodeEditor::setupAccessCodeModeButton()
{
    NUiPopUpButton::create(NSTR("m_accessCodeModeButton"), m_accessCodeModeButton);
    m_accessCodeModeButton->setAction(NUiAction::createWeak(this, &QVAAccessCodeEditor::modePopUpButtonAction));
    // The item's index is the mode; quick-connect has no "disabled" mode.
    int64_t count = m_isQC ? 2 : 3;
    for (int64_t mode = 0; mode < count; ++mode)
        m_accessCodeModeButton->addItem(editorLocalized(kEditorModes[mode], "[Mac] Access Code editor - selector"), mode);
    // A stored mode this edition does not offer is shown, and edited, as
    // the first one.
    if (!m_accessCodeModeButton->selectItemAtIndex(m_settings.m_mode))
        m_settings.m_mode = int32_t(m_accessCodeModeButton->indexOfSelectedItem());
}

void QVAAccessCodeEditor::setupAccessCodeExpireTimeoutLabel()
{
    NUiLabel::create(NSTR("m_accessCodeExpireTimeoutLabel"), m_accessCodeExpireTimeoutLabel);
    m_accessCodeExpireTimeoutLabel->setStringValue(
        editorLocalized("Expiration time:", "[Mac] Access Code editor - label"));
}

void QVAAccessCodeEditor::setupAccessCodeExpireTimeoutButton()
{
    NUiPopUpButton::create(NSTR("m_accessCodeExpireTimeoutButton"), m_accessCodeExpireTimeoutButton);
    for (int64_t index = 0; index < int64_t(std::size(kEditorExpirations)); ++index)
        m_accessCodeExpireTimeoutButton->addItem(
            editorLocalized(kEditorExpirations[index].text, "[Mac] Access Code editor - expiration time selector"),
            index);
    // Read on OK; a lifetime the list does not offer shows the default.
    int64_t selected = kEditorDefaultExpirationIndex;
    if (m_settings.m_mode == kQVAccessCodeModeAutomatic) {
        for (int64_t index = 0; index < int64_t(std::size(kEditorExpirations)); ++index) {
            if (kEditorExpirations[index].seconds == m_settings.m_expirationTimeout)
                selected = index;
        }
    }
    m_accessCodeExpireTimeoutButton->selectItemAtIndex(selected);
}

void QVAAccessCodeEditor::setupAccessCodeLabel()
{
    NUiLabel::create(NSTR("m_accessCodeLabel"), m_accessCodeLabel);
    m_accessCodeLabel->setStringValue(editorLocalized("Access code:", "[Mac] Access Code editor - label"));
}

void QVAAccessCodeEditor::setupAccessCodeTextField()
{
    NUiTextField::create(NSTR("m_accessCodeTextField"), NUiTextField::Style::Secure, m_accessCodeTextField);
    m_accessCodeTextField->setTextDidChange(
        NUiTextDidChange::createWeak(this, &QVAAccessCodeEditor::controlTextDidChange));
    m_accessCodeTextField->setDoCommand(NUiDoCommand::createWeak(this, &QVAAccessCodeEditor::doCommandBySelector));
    m_accessCodeTextField->setFormatter(NMakeObject<QVAAccessCodeTextFieldFormatter>().get());
    m_accessCodeTextField->setEditable(true);
    m_accessCodeTextField->setPlaceholder(
        editorLocalized("at least four characters long", "[Mac] Access Code editor - placeholder"));
}

void QVAAccessCodeEditor::setupOkButton()
{
    NUiButton::create(NSTR("m_okButton"), NUiButton::Type::Push, m_okButton);
    m_okButton->setTitle(editorLocalized("OK", ""));
    m_okButton->setAction(NUiAction::createWeak(this, &QVAAccessCodeEditor::okButtonAction));
}

void QVAAccessCodeEditor::setupCancelButton()
{
    NUiButton::create(NSTR("m_cancelButton"), NUiButton::Type::Push, m_cancelButton);
    m_cancelButton->setTitle(editorLocalized("Cancel", ""));
    m_cancelButton->setAction(NUiAction::createWeak(this, &QVAAccessCodeEditor::cancelButtonAction));
}

bool QVAAccessCodeEditor::isCustomCodeLongEnough()
{
    NSmartPtr<NString> text;
    m_accessCodeTextField->stringValue(text);
    return text && text->length() >= 4;
}

// MARK: - State and layout

void QVAAccessCodeEditor::agentDidUpdateState(MQVAgent*)
{
    updateControlsState();
}

void QVAAccessCodeEditor::updateControlsState()
{
    int32_t state = m_agent ? m_agent->state() : kQVAgentStateNoDaemon;
    bool enabled = state == kQVAgentStateConnected || (state == kQVAgentStateDirectOnly && !m_isQC);
    m_accessCodeModeButton->setEnabled(enabled);
    m_accessCodeExpireTimeoutButton->setEnabled(enabled);
    m_accessCodeTextField->setEnabled(enabled);
    // A state change never lets a custom code too short for OK through.
    bool custom = m_accessCodeModeButton->indexOfSelectedItem() == kQVAccessCodeModeCustom;
    m_okButton->setEnabled(enabled && (!custom || isCustomCodeLongEnough()));
}

void QVAAccessCodeEditor::updateLayout()
{
    while (m_window->controlCount() > 0)
        m_window->removeControl(m_window->controlAt(0)->identifier());
    NUiControl* secondLabel = nullptr;
    NUiControl* secondControl = nullptr;
    double secondHeight = kEditorPopUpHeight;
    double height = kHeightDisabled;
    switch (m_settings.m_mode) {
    case kQVAccessCodeModeAutomatic:
        secondLabel = m_accessCodeExpireTimeoutLabel;
        secondControl = m_accessCodeExpireTimeoutButton;
        m_okButton->setEnabled(true);
        height = kHeightAutomatic;
        break;
    case kQVAccessCodeModeCustom:
        secondLabel = m_accessCodeLabel;
        secondControl = m_accessCodeTextField;
        secondHeight = kEditorFieldHeight;
        m_accessCodeTextField->setStringValue(editorString(""));
        m_okButton->setEnabled(false);
        height = kHeightCustom;
        break;
    default:
        m_okButton->setEnabled(true);
        break;
    }

    double controlX = kEditorMargin + kEditorLabelWidth + kEditorControlGap;
    double controlWidth = kEditorWidth - kEditorMargin - controlX;
    m_accessCodeModeLabel->setFrame(
        editorFrame(height, kEditorMargin, kEditorFirstLabelTop, kEditorLabelWidth, kEditorLabelHeight));
    m_accessCodeModeButton->setFrame(
        editorFrame(height, controlX, kEditorFirstControlTop, controlWidth, kEditorPopUpHeight));
    m_window->addControl(m_accessCodeModeLabel);
    m_window->addControl(m_accessCodeModeButton);
    double lastBottom = kEditorFirstControlTop + kEditorPopUpHeight;
    if (secondLabel) {
        double labelTop = kEditorFirstLabelTop + kEditorLabelHeight + kEditorLabelGap;
        secondLabel->setFrame(editorFrame(height, kEditorMargin, labelTop, kEditorLabelWidth, kEditorLabelHeight));
        double controlTop = lastBottom + kEditorRowGap;
        secondControl->setFrame(editorFrame(height, controlX, controlTop, controlWidth, secondHeight));
        m_window->addControl(secondLabel);
        m_window->addControl(secondControl);
        lastBottom = controlTop + secondHeight;
    }
    double buttonsTop = lastBottom + kEditorRowGap;
    double okX = kEditorWidth - kEditorMargin - kEditorButtonWidth;
    m_okButton->setFrame(editorFrame(height, okX, buttonsTop, kEditorButtonWidth, kEditorButtonHeight));
    m_cancelButton->setFrame(editorFrame(
        height, okX - kEditorButtonGap - kEditorButtonWidth, buttonsTop, kEditorButtonWidth, kEditorButtonHeight));
    m_window->addControl(m_cancelButton);
    m_window->addControl(m_okButton);

    // The content grows or shrinks below a fixed top edge; the model draws
    // no animation, so the new height holds at once.
    NUiRect frame = m_window->frame();
    frame.y += frame.height - height;
    frame.height = height;
    m_window->setFrame(frame);
    m_heightConstraint = height;
}

// MARK: - Actions

void QVAAccessCodeEditor::modePopUpButtonAction(NUiControl*)
{
    m_settings.m_mode = int32_t(m_accessCodeModeButton->indexOfSelectedItem());
    updateLayout();
}

void QVAAccessCodeEditor::controlTextDidChange(NUiTextField*)
{
    m_okButton->setEnabled(isCustomCodeLongEnough());
}

void QVAAccessCodeEditor::okButtonAction(NUiControl*)
{
    NLogAction(kModule, this, "ok.");
    int32_t mode = int32_t(m_accessCodeModeButton->indexOfSelectedItem());
    if (mode == kQVAccessCodeModeCustom) {
        if (!isCustomCodeLongEnough()) {
            NLog(kModule, this, 1, "custom access code shorter than four characters: not set.");
            return;
        }
        NSmartPtr<NString> code;
        m_accessCodeTextField->stringValue(code);
        hashAccessCode(code, m_settings.m_accessCodeHash);
        m_settings.m_expirationTimeout = kQVAccessCodeNeverExpires;
    } else if (mode == kQVAccessCodeModeAutomatic) {
        m_settings.m_expirationTimeout = expireTimeoutByIndex(m_accessCodeExpireTimeoutButton->indexOfSelectedItem());
        m_settings.m_accessCodeHash = nullptr;
    }
    m_settings.m_mode = mode;
    m_settings.m_lastUpdateTS = 0;
    NSmartPtr<QVAgentSettings> settings;
    if (m_agent)
        m_agent->copySettings(settings);
    if (settings) {
        settings->setAccessCodeInfo(m_settings);
        m_agent->applySettings(settings);
    }
    finishEditing(kCodeOK);
}

void QVAAccessCodeEditor::cancelButtonAction(NUiControl*)
{
    NLogAction(kModule, this, "cancel.");
    finishEditing(kCodeCancel);
}

void QVAAccessCodeEditor::finishEditing(int64_t code)
{
    NSmartPtr<QVAAccessCodeEditor> protectedThis(this);
    if (NUiWindow* parent = m_window->sheetParent())
        parent->endSheet(m_window, code);
    else
        NUiApplication::shared()->stopModalWithCode(code);
    m_window->orderOut();
}

// MARK: - Keys

bool QVAAccessCodeEditor::keyDown(uint16_t keyCode, uint64_t modifierFlags)
{
    if (modifierFlags & kModifierFlagsMask)
        return false;
    if (keyCode == kKeyCodeEscape) {
        cancelButtonAction(nullptr);
        return true;
    }
    if (keyCode == kKeyCodeReturn || keyCode == kKeyCodeKeypadEnter) {
        // Dropped while OK is off.
        if (m_okButton->isEnabled())
            okButtonAction(nullptr);
        return true;
    }
    return false;
}

bool QVAAccessCodeEditor::doCommandBySelector(NUiTextField*, NString* command)
{
    std::string name = command ? command->stdString() : std::string();
    if (name == kNUiCommandInsertNewline) {
        if (!m_okButton->isEnabled())
            return false;
        okButtonAction(nullptr);
        return true;
    }
    if (name == kNUiCommandCancelOperation) {
        cancelButtonAction(nullptr);
        return true;
    }
    return false;
}
