#pragma once

#include <vector>

#include "ZuShared/text/NString.h"
#include "platform/ui/NUiControl.h"
#include "platform/ui/NUiControlSet.h"

// One row of a list: its own controls (found by outlet name, like a
// window's), keyed by the row's identifier (a session id, a file name).
class NUiListRow : public NObject {
    N_CLASS(NUiListRow, NObject)
public:
    static void create(NString* identifier, NSmartPtr<NUiListRow>& out);
    ~NUiListRow() override;

    NString* identifier() const { return m_identifier.get(); }
    // A control whose identifier is already used replaces the earlier one.
    void addControl(NUiControl* control) { m_controls.add(control); }
    // False when no control has the identifier.
    bool removeControl(NString* identifier) { return m_controls.remove(identifier); }
    void control(NString* identifier, NSmartPtr<NUiControl>& out) { m_controls.find(identifier, out); }
    uint64_t controlCount() const { return m_controls.count(); }
    NUiControl* controlAt(uint64_t index) const { return m_controls.at(index); }
    // The window of the list the row is in (not retained).
    void setWindow(NUiWindow* window) { m_controls.setWindow(window); }

    // "id" and "controls" (each control's snapshot, in order).
    void snapshot(NMutableDictionary* out);

private:
    explicit NUiListRow(NString* identifier);

    NSmartPtr<NString> m_identifier;
    NUiControlSet m_controls;
};

// A scrolling list of rows in order, each keyed by its identifier, with at
// most one selected. Its content height is the sum of the row heights.
class NUiListView : public NUiControl {
    N_CLASS(NUiListView, NUiControl)
public:
    static void create(NString* identifier, NSmartPtr<NUiListView>& out);
    ~NUiListView() override;

    // A row whose identifier is already listed replaces it in place;
    // otherwise it goes at `index` (clamped; -1 appends).
    void insertRow(NUiListRow* row, int64_t index);
    // False when no row has the identifier.
    bool removeRow(NString* identifier);
    void removeAllRows();
    void row(NString* identifier, NSmartPtr<NUiListRow>& out);
    uint64_t rowCount() const { return m_rows.size(); }
    NUiListRow* rowAt(uint64_t index) const { return m_rows[index].get(); }
    // -1 when absent.
    int64_t indexOfRow(NString* identifier) const;

    double rowHeight() const { return m_rowHeight; }
    void setRowHeight(double height) { m_rowHeight = height > 0 ? height : 0; }
    double contentHeight() const { return m_rowHeight * double(m_rows.size()); }
    // The part shown is the list's frame height, starting at the scroll
    // origin: the distance from the bottom of the content to the bottom of
    // the part shown (content coordinates have their origin at the bottom
    // left, so 0 shows the last rows when the content is taller).
    double scrollOriginY() const { return m_scrollOriginY; }
    // Clamped to the content that can be shown.
    void scrollToOriginY(double y);
    // The index of the topmost row shown (partly or whole), or -1 without rows.
    int64_t firstVisibleRowIndex() const;
    void selectedRow(NSmartPtr<NString>& out) { out = m_selected; }
    // The user selects a row: false when absent or the list takes no input.
    bool selectRow(NString* identifier);

    // The rows' controls belong to the list's window too.
    void setWindow(NUiWindow* window) override;

    // Adds "rows" (each row's snapshot), "selected", "contentHeight",
    // "scrollOriginY".
    void snapshot(NMutableDictionary* out) override;

private:
    explicit NUiListView(NString* identifier);

    std::vector<NSmartPtr<NUiListRow>> m_rows;
    NSmartPtr<NString> m_selected;
    double m_rowHeight = 0;
    double m_scrollOriginY = 0;
};
