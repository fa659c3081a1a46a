#pragma once

#include "ZuShared/object/NObject.h"

class NString;

namespace vmac {

// File URLs as the virtual Mac's pasteboard carries them: "file://", an
// empty host or "localhost", and an absolute path with percent escapes.
// Stateless; any thread may use it.
class FileURL {
public:
    // The decoded path of a file URL; null for text of another scheme or
    // host, a relative path, a broken or non-UTF-8 escape, or a NUL. A
    // query or fragment is not part of the path.
    static void pathFromURL(NString* text, NSmartPtr<NString>& out);
    // The file URL of an absolute path: every byte outside the characters a
    // path segment may hold (RFC 3986), spaces and "%" included, escaped.
    // Null for a relative or empty path.
    static void urlFromPath(NString* path, NSmartPtr<NString>& out);
};

} // namespace vmac
