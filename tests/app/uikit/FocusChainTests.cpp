/*
 * Fills small windows with controls made in a different order from the one Tab should follow, lets
 * the tab-order helpers rearrange the focus chain, and compares the resulting names with the
 * expected ones. Each table entry both builds its window and calls its helper, so the shared loop
 * only supplies an empty window and reads the chain. A separate test shows a window, moves the
 * focus with a simulated Tab key and reads a pixel of the switch to find its focus ring.
 */
#include "app/uikit/FocusChain.h"
#include "app/uikit/SettingsToggleRow.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QImage>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

// The object names of the window's tab stops, in the order Tab visits them from the window.
std::string tabOrder(QWidget& window) {
    std::string order;
    // Qt's focus chain is a ring through all widgets of the window, so the walk is complete when
    // it comes back to the window itself.
    for (QWidget* at = window.nextInFocusChain(); at != &window; at = at->nextInFocusChain()) {
        // The chain also holds labels and plain containers, which Tab skips, and widgets that hand
        // their focus to a proxy.
        if ((at->focusPolicy() & Qt::TabFocus) == 0 || at->focusProxy() != nullptr) continue;
        if (!order.empty()) order += " ";
        // A stop without an object name adds no text: it goes unseen at the front and leaves a
        // doubled space further on. Controls whose place matters therefore need a name.
        order += at->objectName().toStdString();
    }
    return order;
}

// A new child joins the end of its window's focus chain, so the order of these calls is the order
// Tab would follow if no helper ran.
QPushButton* button(const char* name, QWidget* parent) {
    auto* made = new QPushButton(QString::fromLatin1(name), parent);
    made->setObjectName(name);
    return made;
}

struct Case {
    const char* name;
    // Builds the window's contents (made out of order), then applies the helper under test.
    std::function<void(QWidget&)> build;
    // Object names separated by single spaces, exactly as tabOrder joins them.
    const char* order;
};

// Each layout kind made in a scrambled order; the helper gives the order a reader sees.
TEST(FocusChain, TabFollowsWhereTheLayoutsPlaceControlsMadeOutOfOrder) {
    testsupport::qtApplication();
    const std::vector<Case> cases{
        {"a box with a nested row, the row's controls made last",
         [](QWidget& w) {
             auto* column = new QVBoxLayout(&w);
             // Made first but laid out last: without the helper the chain would read "bottom left
             // right".
             QPushButton* bottom = button("bottom", &w);
             auto* row = new QHBoxLayout();
             row->addWidget(button("left", &w));
             row->addWidget(button("right", &w));
             column->addLayout(row);
             column->addWidget(bottom);
             orderTabsAsLaidOut(w);
         },
         "left right bottom"},
        {"a right-to-left box",
         [](QWidget& w) {
             // The first widget added stands at the right end, so reading from the left gives
             // "second first", the reverse of both the making and the adding order.
             auto* row = new QBoxLayout(QBoxLayout::RightToLeft, &w);
             row->addWidget(button("first", &w));
             row->addWidget(button("second", &w));
             orderTabsAsLaidOut(w);
         },
         "second first"},
        {"a grid filled column by column",
         [](QWidget& w) {
             auto* grid = new QGridLayout(&w);
             // The arguments after the widget are row and column. The cells are made as b1, a2,
             // a1, b2, and the expected order goes through row 0 before row 1.
             grid->addWidget(button("b1", &w), 1, 0);
             grid->addWidget(button("a2", &w), 0, 1);
             grid->addWidget(button("a1", &w), 0, 0);
             grid->addWidget(button("b2", &w), 1, 1);
             orderTabsAsLaidOut(w);
         },
         "a1 a2 b1 b2"},
        {"a form whose fields were made before its label row's button",
         [](QWidget& w) {
             auto* form = new QFormLayout(&w);
             auto* field = new QLineEdit(&w);
             field->setObjectName("field");
             auto* label = new QWidget(&w);
             auto* labelRow = new QHBoxLayout(label);
             labelRow->addWidget(new QLabel("Name", label));
             labelRow->addWidget(button("help", label));
             form->addRow(label, field);
             // Made last, yet inserted as row 0, so it has to come ahead of both the label's
             // button and the field.
             form->insertRow(0, button("top", &w));
             orderTabsAsLaidOut(w);
         },
         "top help field"},
        {"a scroll area's content, then the footer",
         [](QWidget& w) {
             auto* column = new QVBoxLayout(&w);
             QPushButton* footer = button("footer", &w);
             auto* scroll = new QScrollArea(&w);
             // Made without a parent, the content joins the window only through setWidget, after
             // the footer is already in the chain.
             auto* content = new QWidget();
             auto* inside = new QVBoxLayout(content);
             inside->addWidget(button("inside", content));
             scroll->setWidget(content);
             column->addWidget(scroll);
             column->addWidget(footer);
             orderTabsAsLaidOut(w);
         },
         "inside footer"},
        {"a glyph placed before the field it explains",
         [](QWidget& w) {
             auto* row = new QHBoxLayout(&w);
             QPushButton* field = button("field", &w);
             QPushButton* after = button("after", &w);
             QPushButton* glyph = button("glyph", &w);
             row->addWidget(glyph);
             row->addWidget(field);
             row->addWidget(after);
             // Only the glyph is moved here: the chain "field after glyph" becomes "glyph field
             // after", and the other two keep their order.
             placeBeforeInTabOrder(*glyph, *field);
         },
         "glyph field after"},
        {"a glyph placed before a field that starts the chain",
         [](QWidget& w) {
             QPushButton* field = button("field", &w);
             button("middle", &w);
             QPushButton* glyph = button("glyph", &w);
             // No layout is involved, and the field directly follows the window in the chain, so
             // the glyph has to go between those two.
             placeBeforeInTabOrder(*glyph, *field);
         },
         "glyph field middle"},
        {"rows made later chained after the control before their card",
         [](QWidget& w) {
             auto* column = new QVBoxLayout(&w);
             column->addWidget(button("above", &w));
             auto* card = new QWidget(&w);
             column->addWidget(card);
             column->addWidget(button("below", &w));
             auto* rows = new QHBoxLayout(card);
             rows->addWidget(button("one", card));
             rows->addWidget(button("two", card));
             // The stop before the card heads the list as the anchor for the card's own stops. As
             // made, the chain is "above below one two"; chaining above, one, two leaves "below"
             // after them.
             std::vector<QWidget*> order{focusableBefore(*card)};
             for (QWidget* stop : tabStopsIn(*card)) order.push_back(stop);
             chainTabOrder(order);
         },
         "above one two below"},
    };
    for (const Case& c : cases) {
        // A fresh window for each case keeps chains apart. It is never shown, so the order has to
        // be right before any show.
        QWidget window;
        c.build(window);
        EXPECT_EQ(tabOrder(window), c.order) << c.name;
    }
}

// The app's switch draws itself, so it draws the keyboard's focus too: a ring in the highlight colour
// round its track while it has the focus, none once the focus has moved on.
TEST(FocusChain, TheAppsSwitchShowsWhenTheKeyboardIsOnIt) {
    testsupport::qtApplication();
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* before = new QPushButton("Before", &window);
    auto* toggle = new ToggleSwitch(&window);
    layout->addWidget(before);
    layout->addWidget(toggle);
    window.show();
    window.activateWindow();
    // A widget has the keyboard focus only in an active window, so the focus checks below depend
    // on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const QColor highlight = window.palette().color(QPalette::Highlight);
    const auto ringShown = [&] {
        const QImage picture = toggle->grab().toImage();
        // The ring's top edge, over the track's middle, in the margin the track leaves free.
        const QColor at = picture.pixelColor(picture.width() / 2, int(picture.devicePixelRatio()));
        // The three channel differences are added up, which leaves room for blending at the ring's
        // edge: 20, 20 and 19 make 59 and still count as the highlight, 20 each make 60 and do
        // not.
        return std::abs(at.red() - highlight.red()) + std::abs(at.green() - highlight.green()) +
                   std::abs(at.blue() - highlight.blue()) < 60;
    };
    for (const bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "on" : "off");
        toggle->setChecked(checked);
        // In the second round the switch still has the focus from the first, so this step also
        // checks that the ring goes away.
        before->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        EXPECT_FALSE(ringShown());
        QTest::keyClick(before, Qt::Key_Tab);
        ASSERT_TRUE(toggle->hasFocus());
        EXPECT_TRUE(ringShown());
    }
}

} // namespace
} // namespace muvelo
