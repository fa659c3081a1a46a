#pragma once

#include "ZuShared/mac/NSystemAuth.h"

class NString;

// Checks local account passwords against the machine's directory, and asks
// the person at the screen whether a guest may share it (the consent
// prompt). Registered as the implementation of "NSystemAuth".
//
// authenticate keeps no state and may run on any thread. askConsoleUser may
// be called from any thread and blocks it until the person answers; the
// prompt itself always runs on the main thread.
class NSystemAuthMac : public NSystemAuth {
    N_CLASS(NSystemAuthMac, NSystemAuth)
public:
    NSystemAuthMac();
    ~NSystemAuthMac() override;

    // -1 (and `outVerified` untouched) for a null user name or password;
    // -1 when the directory cannot be opened; otherwise 0, with
    // `outVerified` true only when the account exists and the password is
    // its password. `domain` is ignored and `outDomain` never written.
    NResult authenticate(NString* user, NString* domain, NString* password, bool* outVerified,
        NSmartPtr<NString>& outDomain) override;

    // Shows the consent prompt ("Share Screen Request") naming the guest's
    // address, waits for the answer and stores it in `outAnswer` (true only
    // for "Share Screen"). Answers 0. An unanswerable prompt (nobody at the
    // screen) refuses.
    NResult askConsoleUser(NString* address, bool* outAnswer);

    // The answer of the last prompt.
    bool answer() const { return m_answer; }

private:
    // Runs the prompt; on the main thread.
    void ask(NString* address);

    bool m_answer = false;
};
