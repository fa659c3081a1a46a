#pragma once

#include "platform/ui/NUiControl.h"

// Shows one picture: a named image, or an image object a controller drew.
class NUiImageView : public NUiControl {
    N_CLASS(NUiImageView, NUiControl)
public:
    static void create(NString* identifier, NSmartPtr<NUiImageView>& out);
    ~NUiImageView() override;

    void imageName(NSmartPtr<NString>& out) { out = m_imageName; }
    void setImageName(NString* name) { m_imageName = name; }
    void image(NSmartPtr<NObject>& out) { out = m_image; }
    void setImage(NObject* image) { m_image = image; }

    // Adds "imageName" and "hasImage".
    void snapshot(NMutableDictionary* out) override;

private:
    explicit NUiImageView(NString* identifier);

    NSmartPtr<NString> m_imageName;
    NSmartPtr<NObject> m_image;
};
