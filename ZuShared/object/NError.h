#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NDictionary;

// The user-info key under which an error keeps its text for people.
#define kNErrorHumanReadableTag "kNErrorHumanReadableTag"

// A result code with details, for callers that need more than the code: a
// user-info dictionary (may be null) and a text for people. Immutable; may be
// shared between threads.
class NError : public NObject {
    N_CLASS(NError, NObject)
public:
    NError(int32_t code, NDictionary* userInfo);
    ~NError() override;

    static void withCode(int32_t code, NDictionary* userInfo, NSmartPtr<NError>& out);
    // Code -1 with the text under kNErrorHumanReadableTag.
    static void withHumanReadableText(NString* text, NSmartPtr<NError>& out);

    int32_t code() const { return m_code; }
    void userInfo(NSmartPtr<NDictionary>& out);
    // The string under kNErrorHumanReadableTag; the description when there is
    // none.
    virtual void humanReadableText(NSmartPtr<NString>& out);

    // "<NError: -2>", with the user info's description before the ">" when
    // there is one.
    void description(NSmartPtr<NString>& out) override;

private:
    int32_t m_code;
    NSmartPtr<NDictionary> m_userInfo;
};
