#include "platform/ui/NUiImageView.h"

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NString.h"

#define kModule "NUiImageView"

NUiImageView::NUiImageView(NString* identifier)
    : NUiControl(NUiControlKind::ImageView, identifier)
{
}

NUiImageView::~NUiImageView() = default;

void NUiImageView::create(NString* identifier, NSmartPtr<NUiImageView>& out)
{
    out = NSmartPtr<NUiImageView>(new NUiImageView(identifier));
}

void NUiImageView::snapshot(NMutableDictionary* out)
{
    NUiControl::snapshot(out);
    if (m_imageName)
        out->setObjectForKey(m_imageName, NSTR("imageName"));
    out->setBoolForKey(m_image || m_imageName, NSTR("hasImage"));
}
