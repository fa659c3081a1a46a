#include "platform/ui/NUiListView.h"

#include <gtest/gtest.h>

#include "ZuShared/text/NString.h"
#include "platform/ui/NUiLabel.h"
#include "tests/platform/ui/NUiTestSupport.h"

using uitest::str;

namespace {

class NUiListViewTest : public uitest::UiTest { };

NSmartPtr<NUiListView> listOfRows(int rows, double rowHeight, double shownHeight)
{
    NSmartPtr<NUiListView> list;
    NUiListView::create(str("list"), list);
    list->setRowHeight(rowHeight);
    list->setFrame({ 0, 0, 300, shownHeight });
    for (int i = 0; i < rows; ++i) {
        NSmartPtr<NUiListRow> row;
        NUiListRow::create(str(("row" + std::to_string(i)).c_str()), row);
        list->insertRow(row, -1);
    }
    return list;
}

TEST_F(NUiListViewTest, ScrollOriginIsClampedAndNamesTheTopRowShown)
{
    struct Case {
        int rows;
        double shown;
        double origin;
        double clamped;
        int64_t firstVisible;
    };
    const Case cases[] = {
        { 3, 140, 37, 37, 0 }, // the top of 177 points shown
        { 3, 140, 0, 0, 0 }, // the bottom 140 points: the first row partly
        { 5, 118, 0, 0, 3 }, // the last two rows
        { 5, 118, 500, 177, 0 }, // past the top: clamped
        { 2, 140, 20, 0, 0 }, // shorter than the frame: nothing to scroll
        { 0, 140, 10, 0, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows from " + std::to_string(c.origin));
        NSmartPtr<NUiListView> list = listOfRows(c.rows, 59, c.shown);
        list->scrollToOriginY(c.origin);
        EXPECT_EQ(list->scrollOriginY(), c.clamped);
        EXPECT_EQ(list->firstVisibleRowIndex(), c.firstVisible);
    }
}

TEST_F(NUiListViewTest, RowControlsCanBeRemoved)
{
    NSmartPtr<NUiListRow> row;
    NUiListRow::create(str("row"), row);
    NSmartPtr<NUiLabel> label;
    NUiLabel::create(str("label"), label);
    row->addControl(label);
    EXPECT_TRUE(row->removeControl(str("label")));
    EXPECT_FALSE(row->removeControl(str("label")));
    EXPECT_EQ(row->controlCount(), 0u);
}

} // namespace
