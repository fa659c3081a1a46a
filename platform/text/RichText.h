#pragma once

#include "ZuShared/object/NObject.h"

class NData;
class NString;

namespace vmac {

// The plain text of styled documents, as the system's attributed strings
// give it: what a reader sees, without markup, styles, pictures or the
// document's hidden parts. Stateless; any thread may convert. Both readers
// take outside input: they look at each byte once, keep no recursion and
// bound nothing by what the document claims.
class RichText {
public:
    // HTML (UTF-8; a leading byte-order mark is skipped): tags dropped,
    // entities decoded, comments, scripts, styles and the head left out,
    // runs of white space made one space outside <pre>, line breaks for
    // <br> and around block elements. Leading and trailing white space is
    // trimmed. Null for null data or bytes that are not UTF-8.
    static void plainTextFromHTML(NData* data, NSmartPtr<NString>& out);
    // RTF (must begin with "{\rtf"): the text of the body, with \par and
    // \line as line breaks, \tab as a tab, \'hh as a Windows-1252 byte,
    // \uN with its fallback skipped, escaped braces and backslashes;
    // destinations (font and colour tables, style sheets, information,
    // pictures, fields' instructions and every "{\*" group) left out.
    // Trailing line breaks are trimmed. Null for null data or a document
    // that does not begin like RTF.
    static void plainTextFromRTF(NData* data, NSmartPtr<NString>& out);
};

} // namespace vmac
