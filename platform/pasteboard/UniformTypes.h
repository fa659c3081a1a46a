#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NArray;
class NString;

namespace vmac {

// Tag classes: the kinds of alternative names a type identifier has.
#define kVMacTagClassOSType NSTR("com.apple.ostype")
#define kVMacTagClassPboardType NSTR("com.apple.nspboard-type")
#define kVMacTagClassFilenameExtension NSTR("public.filename-extension")
#define kVMacTagClassMIMEType NSTR("public.mime-type")

// The type every representation of bytes conforms to.
#define kVMacTypeData NSTR("public.data")

// The virtual Mac's type declarations: which type identifiers the system
// knows, their preferred tags, and identifiers made for tags that no
// declared type carries. The declarations are fixed: the text types, the
// image types, RTF, HTML, URLs, file URLs and the data type, with the tags
// their table gives. Stateless; any thread may ask.
//
// A tag that no declared type carries gets a dynamic identifier: "dyn.vm"
// followed by the hexadecimal UTF-8 bytes of "<tag class>:<tag>", then
// "?<conformed type>" when one was asked for. The same tag always gives the
// same identifier, and a dynamic identifier answers its tag again.
class UniformTypes {
public:
    // The tag classes in the order a type's tags are listed.
    static void tagClasses(NSmartPtr<NArray>& out);

    // True when the system declares the type; dynamic identifiers are not
    // declarations.
    static bool isDeclared(NString* type);
    // The type's preferred tag of the class; null when it has none.
    static void preferredTag(NString* type, NString* tagClass, NSmartPtr<NString>& out);
    // The declared type carrying the tag (extensions and MIME types compared
    // without letter case), else a dynamic identifier. `conformingTo` may be
    // null; a declared type is taken only when it conforms (every type
    // conforms to itself and to the data type).
    static void preferredIdentifierForTag(NString* tagClass, NString* tag, NString* conformingTo,
        NSmartPtr<NString>& out);
    // A four-character code from its text (four printable ASCII characters,
    // first in the high byte); 0 for any other text.
    static uint32_t osTypeFromString(NString* text);
    static bool isDynamic(NString* type);
};

} // namespace vmac
