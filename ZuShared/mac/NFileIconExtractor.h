#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NData;
class NString;

// Renders the icon the desktop shows for a file or folder as a PNG image of
// a chosen size, and numbers the distinct images so that an icon already
// sent can be named by its number. The file server makes one per server
// through the class factory (the first implementation of
// "NFileIconExtractor").
class NFileIconExtractor : public NObject {
    N_CLASS(NFileIconExtractor, NObject)
public:
    ~NFileIconExtractor() override;

    static void create(NSmartPtr<NFileIconExtractor>& out);

    // In points (pixels here); 0 keeps the icon's own size.
    virtual void setIconSize(double width, double height) = 0;
    // copyIcon; the leading argument is not used.
    virtual void copyIconWithContext(NObject* context, NString* path, NSmartPtr<NData>& out) = 0;
    // The icon as PNG, or null when none could be made.
    virtual void copyIcon(NString* path, NSmartPtr<NData>& out) = 0;
    // The same image, with whether an equal image was numbered before and
    // its number (new images take the next one). Without an image the two
    // are left alone.
    virtual void iconIndex(NString* path, bool* outKnown, uint32_t* outIndex, NSmartPtr<NData>& out) = 0;
};
