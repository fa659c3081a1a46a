#pragma once

#include "ZuShared/object/NSmartPtr.h"

class NString;

// Texts the user sees are written in English with a comment for translators
// that names the window and the control ("[Mac] Settings - window title").
// The English text is the key of the lookup and its own fallback: without a
// translation it comes back unchanged. Texts with format conversions
// ("Remote user %N") are looked up as they are; the caller formats the result.
// The comment is for the people who make translations; the lookup ignores it.

// The localised text as a new immutable string; null for a null text.
void NLocalizedString(const char* englishText, const char* comment, NSmartPtr<NString>& out);
// The same lookup for a key that already is a string; null for null.
void NLocalizedStringWithKey(NString* key, NSmartPtr<NString>& out);
// NLocalizedString with the comment first.
void NLocalizedStringCommentFirst(const char* comment, const char* englishText, NSmartPtr<NString>& out);
