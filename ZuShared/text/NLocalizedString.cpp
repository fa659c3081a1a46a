#include "ZuShared/text/NLocalizedString.h"

#include "ZuShared/text/NString.h"

// FIXME: no translation tables exist yet, so every text is its own
// translation. A per-language table would be consulted here, keyed by the
// English text.

void NLocalizedString(const char* englishText, const char* comment, NSmartPtr<NString>& out)
{
    if (!englishText) {
        out = nullptr;
        return;
    }
    NString::withCString(englishText, out);
}

void NLocalizedStringWithKey(NString* key, NSmartPtr<NString>& out)
{
    if (!key) {
        out = nullptr;
        return;
    }
    NSmartPtr<NObject> copy;
    key->copy(copy); // an immutable string, also when the key is mutable
    out = NCast<NString>(copy);
}

void NLocalizedStringCommentFirst(const char* comment, const char* englishText, NSmartPtr<NString>& out)
{
    NLocalizedString(englishText, comment, out);
}
