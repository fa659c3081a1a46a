#pragma once

#include "ZuShared/object/NSmartPtr.h"

class NString;

// Texts the user sees are written in English with a comment for translators
// that names the window and the control ("[Mac] Settings - window title").
// The English text is the key of the lookup and its own fallback: without a
// translation it comes back unchanged. Texts with format conversions
// ("Remote user %N") are looked up as they are; the caller formats the result.
// The comment is for the people who make translations; the lookup ignores it.
//
// Translations are tables beside the program, one per language:
// translations/<language>.strings in the program's folder, the language
// being the user's preferred one ("de-AT"), or that language without its
// region ("de") when it has no table of its own. A table is UTF-8 text of
// entries
//     /* [Mac] Settings - window title */
//     "Settings" = "Einstellungen";
// with white space and /* */ or // comments between them and \" \\ \n \t
// \r and \uXXXX escapes inside the quotes. A text the table lacks, and
// every text when there is no table (or the table is malformed, which the
// log says), comes back in English. The table is read on the first lookup
// and kept; any thread may look up.

// The localised text as a new immutable string; null for a null text.
void NLocalizedString(const char* englishText, const char* comment, NSmartPtr<NString>& out);
// The same lookup for a key that already is a string; null for null.
void NLocalizedStringWithKey(NString* key, NSmartPtr<NString>& out);
// NLocalizedString with the comment first.
void NLocalizedStringCommentFirst(const char* comment, const char* englishText, NSmartPtr<NString>& out);
// Forgets the table read, so that the next lookup reads the one of the
// preferred language anew (after that language or the tables changed).
void NLocalizedStringReloadTables();
