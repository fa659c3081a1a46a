#pragma once

#include <cstdint>
#include <optional>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"

class MQVAgent;
class NString;
class NUiButton;
class NUiControl;
class NUiLabel;
class NUiPopUpButton;
class NUiTextField;
class NUiWindow;

// A small window, laid out in code, that edits how viewers authenticate by
// access code: a generated code with its lifetime, a custom code the person
// types (masked), or, outside the quick-connect edition, no access-code
// authentication. OK writes the choice into the agent's settings; Cancel
// changes nothing. The host window runs it as a sheet or as a modal window;
// it ends either with 1 (OK) or 0 (Cancel) and hides itself.
//
// A custom code of fewer than four characters is never accepted: OK stays
// off for it whatever the agent's state. The agent is not retained (it
// outlives the editor). Main thread only.
class QVAAccessCodeEditor : public NObject {
    N_CLASS(QVAAccessCodeEditor, NObject)
public:
    static constexpr char kWindowIdentifier[] = "QVAAccessCodeEditor";
    static constexpr int64_t kCodeOK = 1;
    static constexpr int64_t kCodeCancel = 0;
    // Key codes and the modifier bits that keep Return and Escape from
    // acting (every flag from bit 16 up: shift, control, option, command...).
    static constexpr uint16_t kKeyCodeReturn = 36;
    static constexpr uint16_t kKeyCodeEscape = 53;
    static constexpr uint16_t kKeyCodeKeypadEnter = 76;
    static constexpr uint64_t kModifierFlagsMask = ~uint64_t(0xFFFF);
    // Content heights of the three layouts.
    static constexpr double kHeightAutomatic = 135;
    static constexpr double kHeightCustom = 135;
    static constexpr double kHeightDisabled = 98;

    static void initWithAgent(MQVAgent* agent, bool isQC, NSmartPtr<QVAAccessCodeEditor>& out);
    ~QVAAccessCodeEditor() override;

    NUiWindow* window() const { return m_window.get(); }
    // The record as edited so far.
    QVAgentAccessCodeSettings accessCodeSettings() const { return m_settings; }
    // Seconds for an expiration choice; every index past "1 week" is -1.
    static int32_t expireTimeoutByIndex(int64_t index);
    // Ends the sheet (or the modal run) with `code` and hides the window.
    void finishEditing(int64_t code);

    void modePopUpButtonAction(NUiControl* sender);
    void okButtonAction(NUiControl* sender);
    void cancelButtonAction(NUiControl* sender);
    // A key pressed while the window is key and no field takes it; false when
    // it was not the editor's (it goes on to the window).
    bool keyDown(uint16_t keyCode, uint64_t modifierFlags);
    void controlTextDidChange(NUiTextField* field);
    bool doCommandBySelector(NUiTextField* field, NString* command);
    void agentDidUpdateState(MQVAgent* agent);

    // The height the layout gave the content, unset before the first layout.
    std::optional<double> contentHeight() const { return m_heightConstraint; }

private:
    QVAAccessCodeEditor(MQVAgent* agent, bool isQC);
    void setupAccessCodeModeLabel();
    void setupAccessCodeModeButton();
    void setupAccessCodeExpireTimeoutLabel();
    void setupAccessCodeExpireTimeoutButton();
    void setupAccessCodeLabel();
    void setupAccessCodeTextField();
    void setupOkButton();
    void setupCancelButton();
    void updateControlsState();
    void updateLayout();
    // The text field holds a code long enough for OK.
    bool isCustomCodeLongEnough();

    NSmartPtr<NUiWindow> m_window;
    NSmartPtr<NUiLabel> m_accessCodeModeLabel;
    NSmartPtr<NUiPopUpButton> m_accessCodeModeButton;
    NSmartPtr<NUiLabel> m_accessCodeExpireTimeoutLabel;
    NSmartPtr<NUiPopUpButton> m_accessCodeExpireTimeoutButton;
    NSmartPtr<NUiLabel> m_accessCodeLabel;
    NSmartPtr<NUiTextField> m_accessCodeTextField;
    NSmartPtr<NUiButton> m_okButton;
    NSmartPtr<NUiButton> m_cancelButton;
    std::optional<double> m_heightConstraint;
    QVAgentAccessCodeSettings m_settings;
    MQVAgent* m_agent;
    bool m_isQC;
};
