#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/text/NString.h"

// The general pasteboard, text only. Each change counts up the change count.
// Main thread only.
class NUiPasteboard : public NObject {
    N_CLASS(NUiPasteboard, NObject)
public:
    NUiPasteboard();
    ~NUiPasteboard() override;

    // Answers the new change count.
    int64_t clearContents();
    // False for null.
    bool setString(NString* text);
    // Null when the pasteboard holds no text.
    void string(NSmartPtr<NString>& out) { out = m_text; }
    int64_t changeCount() const { return m_changeCount; }

private:
    NSmartPtr<NString> m_text;
    int64_t m_changeCount = 0;
};
