// Fonts on a system without FreeType: no font has a face to draw with, and
// asking for one fails without a crash.

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/media/graphics/NFontFreeType.h"
#include "ZuShared/text/NString.h"
#include "platform/graphics/LibFreeType.h"
#include "tests/support/NLazyLibraryCases.h"

namespace {

std::string withoutFreeType()
{
    std::string failures;
    NSmartPtr<NFont> font;
    NFont::createDefault(12, font);
    if (NFontFreeType* face = NCast<NFontFreeType>(font)) {
        if (face->glyphForCharacter('A') != 0)
            failures += "the default font has a glyph for A; ";
    }
    NSmartPtr<NString> name;
    NString::withCString("Helvetica", name);
    NSmartPtr<NFontFreeType> made = NMakeObject<NFontFreeType>();
    if (made->setFont(name, kNFontStyleRegular, false, 12).ok())
        failures += "a Helvetica face was set; ";
    return failures;
}

TEST(NFontFreeTypeWithoutLibrary, NoFaceAndNoCrash)
{
    NExpectWithoutLibrary<vmac::LibFreeType>(withoutFreeType);
}

} // namespace
