#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"

class NUiListView;

// The list of the connections informer: the rows stacked top to bottom in a
// list as wide as the window. When its height changes it asks its window's
// controller to place the window again on the next turn of the main loop.
// Main thread only.
class QVAConnectionsInformerItemsView : public NObject {
    N_CLASS(QVAConnectionsInformerItemsView, NObject)
public:
    static void create(NSmartPtr<QVAConnectionsInformerItemsView>& out);
    ~QVAConnectionsInformerItemsView() override;

    NUiListView* list() const { return m_list.get(); }
    // The height of the stacked rows (the list's bounds).
    double boundsHeight() const { return m_boundsHeight; }
    void setBoundsHeight(double height);

private:
    QVAConnectionsInformerItemsView();

    NSmartPtr<NUiListView> m_list;
    double m_boundsHeight = 0;
};
