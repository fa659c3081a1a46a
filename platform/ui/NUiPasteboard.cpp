#include "platform/ui/NUiPasteboard.h"

#include "ZuShared/text/NString.h"

#define kModule "NUiPasteboard"

NUiPasteboard::NUiPasteboard() = default;

NUiPasteboard::~NUiPasteboard() = default;

int64_t NUiPasteboard::clearContents()
{
    m_text = nullptr;
    return ++m_changeCount;
}

bool NUiPasteboard::setString(NString* text)
{
    if (!text)
        return false;
    NSmartPtr<NObject> copy;
    text->copy(copy);
    m_text = NCast<NString>(copy.get());
    ++m_changeCount;
    return true;
}
