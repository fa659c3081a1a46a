#include "platform/ui/NUiListView.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"
#include "platform/ui/NUiSupport.h"

#define kModule "NUiListView"

NUiListRow::NUiListRow(NString* identifier)
    : m_identifier(identifier)
{
    if (!m_identifier)
        NString::emptyString(m_identifier);
}

NUiListRow::~NUiListRow() = default;

void NUiListRow::create(NString* identifier, NSmartPtr<NUiListRow>& out)
{
    out = NSmartPtr<NUiListRow>(new NUiListRow(identifier));
}

void NUiListRow::snapshot(NMutableDictionary* out)
{
    out->setObjectForKey(m_identifier, NSTR("id"));
    NSmartPtr<NMutableArray> controls;
    m_controls.snapshot(controls);
    out->setObjectForKey(controls, NSTR("controls"));
}

NUiListView::NUiListView(NString* identifier)
    : NUiControl(NUiControlKind::List, identifier)
{
}

NUiListView::~NUiListView()
{
    removeAllRows();
}

void NUiListView::create(NString* identifier, NSmartPtr<NUiListView>& out)
{
    out = NSmartPtr<NUiListView>(new NUiListView(identifier));
}

int64_t NUiListView::indexOfRow(NString* identifier) const
{
    for (uint64_t i = 0; i < m_rows.size(); ++i) {
        if (identifier && m_rows[i]->identifier()->isEqual(identifier))
            return int64_t(i);
    }
    return -1;
}

void NUiListView::insertRow(NUiListRow* row, int64_t index)
{
    if (!row)
        return;
    row->setWindow(window());
    int64_t existing = indexOfRow(row->identifier());
    if (existing >= 0) {
        if (m_rows[uint64_t(existing)].get() != row)
            m_rows[uint64_t(existing)]->setWindow(nullptr);
        m_rows[uint64_t(existing)] = row;
        return;
    }
    if (index < 0 || uint64_t(index) > m_rows.size())
        index = int64_t(m_rows.size());
    m_rows.insert(m_rows.begin() + index, NSmartPtr<NUiListRow>(row));
}

bool NUiListView::removeRow(NString* identifier)
{
    int64_t index = indexOfRow(identifier);
    if (index < 0)
        return false;
    m_rows[uint64_t(index)]->setWindow(nullptr);
    m_rows.erase(m_rows.begin() + index);
    if (m_selected && m_selected->isEqual(identifier))
        m_selected = nullptr;
    return true;
}

void NUiListView::removeAllRows()
{
    for (const NSmartPtr<NUiListRow>& row : m_rows)
        row->setWindow(nullptr);
    m_rows.clear();
    m_selected = nullptr;
}

void NUiListView::row(NString* identifier, NSmartPtr<NUiListRow>& out)
{
    int64_t index = indexOfRow(identifier);
    out = index >= 0 ? m_rows[uint64_t(index)] : nullptr;
}

void NUiListView::setWindow(NUiWindow* window)
{
    NUiControl::setWindow(window);
    for (const NSmartPtr<NUiListRow>& row : m_rows)
        row->setWindow(window);
}

bool NUiListView::selectRow(NString* identifier)
{
    int64_t index = indexOfRow(identifier);
    if (index < 0 || !acceptsUserInput())
        return false;
    m_selected = m_rows[uint64_t(index)]->identifier();
    sendAction();
    return true;
}

void NUiListView::snapshot(NMutableDictionary* out)
{
    NUiControl::snapshot(out);
    NSmartPtr<NMutableArray> rows;
    NUiSnapshotArray(m_rows, rows);
    out->setObjectForKey(rows, NSTR("rows"));
    if (m_selected)
        out->setObjectForKey(m_selected, NSTR("selected"));
    NSmartPtr<NNumber> height;
    NNumber::withDouble(contentHeight(), height);
    out->setObjectForKey(height, NSTR("contentHeight"));
    NSmartPtr<NNumber> origin;
    NNumber::withDouble(m_scrollOriginY, origin);
    out->setObjectForKey(origin, NSTR("scrollOriginY"));
}

void NUiListView::scrollToOriginY(double y)
{
    double most = contentHeight() - frame().height;
    if (!(y < most))
        y = most;
    if (!(y > 0))
        y = 0;
    m_scrollOriginY = y;
}

int64_t NUiListView::firstVisibleRowIndex() const
{
    if (m_rows.empty() || m_rowHeight <= 0)
        return -1;
    double shownHeight = frame().height > 0 ? frame().height : contentHeight();
    double top = m_scrollOriginY + shownHeight;
    if (top > contentHeight())
        top = contentHeight();
    auto index = int64_t((contentHeight() - top) / m_rowHeight);
    return index < int64_t(m_rows.size()) ? index : int64_t(m_rows.size()) - 1;
}
