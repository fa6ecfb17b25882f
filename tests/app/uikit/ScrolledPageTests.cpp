// The scrolled page: the page's flush box holds only a frameless scroll area that keeps its body as wide
// as the view, scrolls either way only while the body needs it (the vertical bar always where asked),
// and lays the body out as the column declared.
#include "app/uikit/ScrolledPage.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace muvelo {
namespace {

// Looks at the page as it is handed back, before a body is set. Nothing is shown, since margins,
// policies and parents can be read without it.
TEST(ScrolledPage, ThePageHoldsOneFramelessAreaOverTheColumnDeclared) {
    testsupport::qtApplication();
    struct Row {
        const char* name;
        ui::Box column;
        Qt::ScrollBarPolicy vertical;
        QMargins margins;
        int spacing; // -1: the style's own
    };
    // The second case has four different margins, so two sides swapped would be noticed, and
    // leaves the spacing out to reach the style's default.
    const Row rows[] = {
        {"margins and spacing", {QMargins(20, 20, 20, 20), 16}, Qt::ScrollBarAsNeeded, QMargins(20, 20, 20, 20), 16},
        {"margins only, bar always", {QMargins(4, 8, 12, 16)}, Qt::ScrollBarAlwaysOn, QMargins(4, 8, 12, 16), -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QWidget host;
        const ui::ScrolledPage page = ui::scrolledPage(host, r.column, r.vertical);
        auto* outer = qobject_cast<QVBoxLayout*>(host.layout());
        ASSERT_NE(outer, nullptr);
        EXPECT_EQ(outer->contentsMargins(), QMargins(0, 0, 0, 0));
        ASSERT_EQ(outer->count(), 1);
        EXPECT_EQ(outer->itemAt(0)->widget(), page.area);
        EXPECT_EQ(page.area->frameShape(), QFrame::NoFrame);
        EXPECT_TRUE(page.area->widgetResizable());
        EXPECT_EQ(page.area->verticalScrollBarPolicy(), r.vertical);
        EXPECT_EQ(page.area->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        // The body already belongs to the area but is not yet its widget: the caller fills the
        // column first and then calls setWidget, as the next test does.
        EXPECT_EQ(page.body->parentWidget(), page.area) << "the area takes the body when the page says";
        EXPECT_EQ(page.area->widget(), nullptr);
        EXPECT_EQ(page.body->layout(), page.column);
        EXPECT_EQ(page.column->contentsMargins(), r.margins);
        if (r.spacing >= 0) {
            EXPECT_EQ(page.column->spacing(), r.spacing);
        } else {
            // The default spacing depends on the style, so it is read from an untouched layout
            // instead of being written as a number.
            QWidget plain;
            EXPECT_EQ(page.column->spacing(), QVBoxLayout(&plain).spacing());
        }
    }
}

// The host is 400 wide. With 20 of margin on either side the narrow body needs 140 and fits, while
// the wide one needs 740 and must scroll.
TEST(ScrolledPage, TheBodyKeepsTheViewsWidthAndScrollsSidewaysOnlyWhenItMustBeWider) {
    testsupport::qtApplication();
    struct Row {
        const char* name;
        int bodyMinimumWidth;
        bool sideways;
    };
    const Row rows[] = {{"a narrow body", 100, false}, {"a body wider than the page", 700, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QWidget host;
        const ui::ScrolledPage page = ui::scrolledPage(host, {QMargins(20, 20, 20, 20), 16});
        auto* piece = new QWidget(page.body);
        piece->setMinimumSize(r.bodyMinimumWidth, 40);
        page.column->addWidget(piece);
        page.area->setWidget(page.body);
        host.resize(400, 300);
        host.show();
        QScrollArea& area = *page.area;
        // Layout and scroll bars settle over several events, so the widths are polled. A viewport
        // still without width would prove nothing and does not count as settled.
        const auto settled = [&] {
            return area.viewport()->width() > 0 &&
                   (r.sideways ? area.horizontalScrollBar()->isVisible() && page.body->width() >= r.bodyMinimumWidth
                               : page.body->width() == area.viewport()->width());
        };
        EXPECT_TRUE(testsupport::eventuallyProcessingEvents(settled));
        EXPECT_EQ(area.horizontalScrollBar()->isVisible(), r.sideways);
        // The piece is 40 high and the margins add 40, so the body needs 80 of the 300 available.
        EXPECT_FALSE(area.verticalScrollBar()->isVisible()) << "the body is not taller than the view";
    }
}

} // namespace
} // namespace muvelo
