#pragma once

#include <cstdint>
#include <string>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"

class MQVAgent;
class NString;
class NUiButton;
class NUiControl;
class NUiLabel;
class NUiTextField;
class NUiWindow;

// The gateway sheet: the person chooses the standard cloud gateway or a
// custom address. A custom address must be an http or https URL and must
// pass a live check (the agent's one-shot connectivity check) before OK is
// enabled; a check counts only for the address it checked. OK stores the
// address (trimmed) in the agent's settings, clears the trusted users the
// old gateway confirmed and hands the settings to the agent, which
// reconnects.
//
// The editor is shown as a sheet on the settings window, which ends it with
// code 1 for OK and 0 for Cancel. The agent is not retained: whoever opens
// the editor keeps the agent alive for its life. Both of the agent's lists
// reach the editor on a later turn of the main loop. Main thread only.
class QVAGSEditor : public NObject {
    N_CLASS(QVAGSEditor, NObject)
public:
    static constexpr char kWindowIdentifier[] = "GSEditor";
    static constexpr int64_t kSheetCodeOK = 1;
    static constexpr int64_t kSheetCodeCancel = 0;
    // The product's name in the editor's texts.
    static constexpr char kProductName[] = "Morvane Sundrell";

    static void initWithAgent(MQVAgent* agent, NSmartPtr<QVAGSEditor>& out);
    ~QVAGSEditor() override;

    // The sheet's window, built on first use (awakeFromNib then runs).
    NUiWindow* window();
    void awakeFromNib();
    void localizeThis();
    void updateControlsState();
    void validateField();

    // The agent's lists.
    void agentDidUpdateState(MQVAgent* agent);
    void checkGWURL(NObject* context, int32_t result);

    void okAction(NUiControl* sender);
    void cancelAction(NUiControl* sender);
    void gsTypeAction(NUiControl* sender);
    void checkAction(NUiControl* sender);
    void controlTextDidChange(NUiTextField* field);
    bool doCommandBySelector(NUiTextField* field, NString* command);

    bool isSettingsChecked() const { return m_isSettingsChecked; }
    bool isChecking() const { return m_isChecking; }
    // The built-in gateway, and the second address of the same cloud that
    // also counts as standard.
    static void standardAddress(MQVAgent* agent, NSmartPtr<NString>& out);
    static void alternativeStandardAddress(NSmartPtr<NString>& out);

private:
    explicit QVAGSEditor(MQVAgent* agent);
    void loadWindow();
    void endSheet(int64_t code);
    bool isCustom() const;
    // The address a check or OK takes now: the standard one, or the field's
    // text without white space and line ends around it.
    std::string addressInUse();
    // The field holds an http or https URL (after trimming).
    bool isFieldValid();
    void setStatus(const std::string& text);

    MQVAgent* m_agent;
    NSmartPtr<NUiWindow> m_window;
    NSmartPtr<NUiLabel> m_titleLabel;
    NSmartPtr<NUiButton> m_okButton;
    NSmartPtr<NUiButton> m_cancelButton;
    NSmartPtr<NUiButton> m_standardButton;
    NSmartPtr<NUiButton> m_customButton;
    NSmartPtr<NUiTextField> m_gsURLField;
    NSmartPtr<NUiButton> m_checkButton;
    NSmartPtr<NUiLabel> m_checkStatusLabel;
    bool m_isSettingsChecked = false;
    bool m_isChecking = false;
    // The address the running check was started for, and the one whose
    // check succeeded last: a result or a success for another address
    // does not count for what the field holds now.
    std::string m_checkingAddress;
    std::string m_checkedAddress;
};
