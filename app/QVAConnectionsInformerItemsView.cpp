#include "app/QVAConnectionsInformerItemsView.h"

#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "app/QVAConnectionsInformer.h"
#include "platform/ui/NUiListView.h"
#include "platform/ui/NUiWindow.h"

#define kModule "ConnInformer"

QVAConnectionsInformerItemsView::QVAConnectionsInformerItemsView()
{
    NUiListView::create(NSTR("m_itemsView"), m_list);
}

QVAConnectionsInformerItemsView::~QVAConnectionsInformerItemsView() = default;

void QVAConnectionsInformerItemsView::create(NSmartPtr<QVAConnectionsInformerItemsView>& out)
{
    out = NSmartPtr<QVAConnectionsInformerItemsView>(new QVAConnectionsInformerItemsView());
}

void QVAConnectionsInformerItemsView::setBoundsHeight(double height)
{
    if (height == m_boundsHeight)
        return;
    m_boundsHeight = height;
    NUiWindow* window = m_list->window();
    if (!window)
        return;
    NSmartPtr<NObject> controller;
    window->controller(controller);
    auto* informer = NCast<QVAConnectionsInformer>(controller.get());
    if (informer)
        NPerformAfterDelay(NSelectorWithTarget::create(informer, &QVAConnectionsInformer::updateWindowFrame), 0);
}
