// The sheets' frame: the title row, a line, the content, a line and the button row in one flush column,
// reached by Tab in that order; rows 16 points in unless the sheet gives its own margins, content
// stretched unless it is declared item by item, each of the kit's lines drawn as it says, and a field
// given the focus other than by Tab scrolled into sight.
#include "app/uikit/SheetFrame.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QtWaits.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <string>

namespace muvelo {
namespace {

// The focus chain is a ring, so the walk starts after the window and ends on coming back to it.
// Widgets that Tab does not stop at are left out, as are those that hand their focus to a proxy. A
// stop without an object name would still add a space and so show up in the comparison.
std::string frameTabOrder(QWidget& window) {
    std::string order;
    for (QWidget* at = window.nextInFocusChain(); at != &window; at = at->nextInFocusChain()) {
        if ((at->focusPolicy() & Qt::TabFocus) == 0 || at->focusProxy() != nullptr) continue;
        if (!order.empty()) order += " ";
        order += at->objectName().toStdString();
    }
    return order;
}

// The object name repeats the text because the tab order is read from object names.
QPushButton* frameButton(const char* name, QWidget* parent) {
    auto* made = new QPushButton(QString::fromLatin1(name), parent);
    made->setObjectName(name);
    return made;
}

// Null when the item is a layout or a widget other than a frame, so callers can assert on it. The
// index must exist in the column.
QFrame* lineAt(QVBoxLayout& column, int index) { return qobject_cast<QFrame*>(column.itemAt(index)->widget()); }

TEST(SheetFrame, HoldsTitleLineContentLineAndButtonsInReadingOrder) {
    testsupport::qtApplication();
    QWidget sheet;
    SheetFrame frame(sheet, {new QLabel(&sheet), ui::stretch(), frameButton("search", &sheet)});
    frame.content(frameButton("content", &sheet));
    frame.buttons({frameButton("cancel", &sheet), ui::stretch(), frameButton("save", &sheet)});

    QVBoxLayout& column = frame.column();
    EXPECT_EQ(sheet.layout(), &column);
    EXPECT_EQ(column.contentsMargins(), QMargins());
    EXPECT_EQ(column.spacing(), 0);
    ASSERT_EQ(column.count(), 5);
    for (int row : {0, 4}) {
        ASSERT_NE(column.itemAt(row)->layout(), nullptr) << row;
        EXPECT_EQ(column.itemAt(row)->layout()->contentsMargins(), QMargins(16, 16, 16, 16)) << row;
    }
    for (int line : {1, 3}) ASSERT_NE(lineAt(column, line), nullptr) << line;
    EXPECT_EQ(column.itemAt(2)->widget()->objectName(), "content");
    EXPECT_EQ(column.stretch(2), 1) << "the content takes the height left";
    EXPECT_EQ(frameTabOrder(sheet), "search content cancel save");
}

TEST(SheetFrame, RowsOfTheirOwnKeepTheFramesMarginsWhereTheyGiveNone) {
    testsupport::qtApplication();
    QWidget sheet;
    // The title row brings its own margins and spacing, while the button row below gives a spacing
    // alone and must keep the frame's 16 all round.
    SheetFrame frame(sheet, {new QLabel(&sheet)}, SheetFrame::plainDivider, {QMargins(20, 12, 20, 12), 12});
    // Two items declared singly take places 2 and 3, which moves the lower line to 4 and the
    // button row to 5, six items in all.
    frame.content({ui::Item(frameButton("fixed", &sheet)), ui::grow(frameButton("grown", &sheet), 2)});
    frame.buttons({frameButton("done", &sheet)}, {.spacing = 4});

    QVBoxLayout& column = frame.column();
    ASSERT_EQ(column.count(), 6);
    QLayout* title = column.itemAt(0)->layout();
    EXPECT_EQ(title->contentsMargins(), QMargins(20, 12, 20, 12));
    EXPECT_EQ(title->spacing(), 12);
    EXPECT_EQ(column.stretch(2), 0) << "an item declared without stretch keeps its height";
    EXPECT_EQ(column.stretch(3), 2);
    ASSERT_NE(lineAt(column, 4), nullptr) << "the line under the last item";
    QLayout* buttons = column.itemAt(5)->layout();
    EXPECT_EQ(buttons->contentsMargins(), QMargins(16, 16, 16, 16));
    EXPECT_EQ(buttons->spacing(), 4);
    EXPECT_EQ(frameTabOrder(sheet), "fixed grown done");
}

TEST(SheetFrame, AFieldGivenTheFocusIsScrolledIntoSight) {
    testsupport::qtApplication();
    QWidget sheet;
    SheetFrame frame(sheet, {new QLabel(&sheet)});
    auto* area = new QScrollArea(&sheet);
    area->setWidgetResizable(true);
    auto* form = new QWidget();
    auto* rows = new QVBoxLayout(form);
    // Thirty fields above the last one are far more than a sheet 260 high can show, so the last
    // starts out of sight and has to be scrolled to.
    for (int i = 0; i < 30; ++i) rows->addWidget(new QLineEdit());
    auto* last = new QLineEdit();
    rows->addWidget(last);
    area->setWidget(form);
    frame.content(area);
    frame.buttons({frameButton("done", &sheet)});
    sheet.resize(320, 260);
    sheet.show();
    ASSERT_TRUE(testsupport::windowExposed(sheet));
    // A widget gets the keyboard focus only in the active window, so the sheet is activated before
    // the field asks for it.
    QApplication::setActiveWindow(&sheet);

    // As a shortcut or a failed save's pointer gives it: no Tab, which the scroll area follows itself.
    last->setFocus(Qt::OtherFocusReason);
    // The view starts at the top with value 0, so a value above that means it has scrolled.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return area->verticalScrollBar()->value() > 0; }));
    // The viewport's corner is mapped into the form, whose coordinates the field's position uses
    // too, so the two rectangles can be compared. The whole field must lie inside, not just an
    // edge of it.
    const QRect visible(form->mapFrom(area->viewport(), QPoint(0, 0)), area->viewport()->size());
    EXPECT_TRUE(visible.contains(QRect(last->pos(), last->size()))) << "the focused field is in sight";
}

TEST(SheetFrame, EachLineIsDrawnAsItsKitSays) {
    testsupport::qtApplication();
    // Plain and text share a shadow and differ in colour role; sunken and text share the role and
    // differ in shadow. Both are therefore checked to tell the three apart.
    const struct {
        const char* name;
        SheetFrame::Divider divider;
        QFrame::Shadow shadow;
        QPalette::ColorRole colour;
    } lines[] = {
        {"plain", SheetFrame::plainDivider, QFrame::Plain, QPalette::Mid},
        {"sunken", SheetFrame::sunkenDivider, QFrame::Sunken, QPalette::WindowText},
        {"text", SheetFrame::textDivider, QFrame::Plain, QPalette::WindowText},
    };
    for (const auto& line : lines) {
        QWidget sheet;
        SheetFrame frame(sheet, {new QLabel(&sheet)}, line.divider);
        frame.content(new QLabel(&sheet));
        // With a single content item the lines stand at 1 and 3, and the one divider given to the
        // frame must have drawn both.
        for (int at : {1, 3}) {
            QFrame* drawn = lineAt(frame.column(), at);
            ASSERT_NE(drawn, nullptr) << line.name;
            EXPECT_EQ(drawn->frameShape(), QFrame::HLine) << line.name;
            EXPECT_EQ(drawn->frameShadow(), line.shadow) << line.name;
            EXPECT_EQ(drawn->foregroundRole(), line.colour) << line.name;
        }
    }
}

} // namespace
} // namespace muvelo
