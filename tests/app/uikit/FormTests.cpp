// The form pieces: text fields and their editor, focus scrolling, help glyphs, cursors, the search field,
// toggle rows, cards and the disclosure header, on Qt's offscreen platform.
#include "app/shell/AppLanguage.h"
#include "app/uikit/Cards.h"
#include "app/uikit/FirstResponder.h"
#include "app/uikit/FormTextField.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/PageSearchField.h"
#include "app/uikit/SettingsToggleRow.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QtWaits.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace muvelo {
namespace {

using testsupport::eventuallyProcessingEvents;

// Widgets can only be built once a QApplication exists, so SetUp asks for it before each test
// body, and the bodies may construct fields on their first line.
struct Forms : ::testing::Test {
    void SetUp() override { testsupport::qtApplication(); }
    // Override cursors and the chosen language belong to the whole process and would leak into the
    // next test. googletest runs TearDown even after a failed ASSERT has left the body early. Qt
    // keeps override cursors on a stack and each restore pops one entry, hence the loop.
    void TearDown() override {
        while (QApplication::overrideCursor() != nullptr) QApplication::restoreOverrideCursor();
        // The choice is stored first because applyToApplication() takes no argument and works from
        // what is stored. Without this the search field test would leave French behind for tests
        // that compare English texts.
        AppLanguage::setStoredChoice("system");
        AppLanguage::applyToApplication();
    }
};

// For fields whose test is not about validity: no text, the empty one included, counts as
// malformed.
bool neverMalformed(const QString&) {
    return false;
}

TEST_F(Forms, ASecureFieldRevealsAndHidesWithoutTouchingItsText) {
    FormTextField field("Password", std::nullopt, FormTextField::Shape::trailingWidth(180), false, true, neverMalformed);
    field.show();
    field.setText("s3cret");
    // entry() is asked again after each reveal instead of keeping this pointer. For a field of
    // lines the entry even changes its class, from QLineEdit to LinesEditor, so an earlier pointer
    // says nothing about the entry now shown.
    auto* masked = qobject_cast<QLineEdit*>(field.entry());
    ASSERT_NE(masked, nullptr);
    EXPECT_EQ(masked->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field.revealButton()->toolTip(), "Show password");
    EXPECT_EQ(field.accessibleName(), "Password");
    EXPECT_EQ(field.width(), 180) << "the trailing width includes the reveal button";

    field.revealButton()->click();
    auto* clear = qobject_cast<QLineEdit*>(field.entry());
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(clear->text(), "s3cret");
    EXPECT_EQ(field.revealButton()->toolTip(), "Hide password");
    // alignment() also carries the vertical flags; the mask keeps the horizontal part so that a
    // vertical flag cannot fail the comparison.
    EXPECT_EQ(clear->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    field.revealButton()->click();
    EXPECT_EQ(qobject_cast<QLineEdit*>(field.entry())->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field.text(), "s3cret");
    // One setText() and two clicks on the reveal button lie before this check, so neither of them
    // may raise the counter. Typed keys do raise it, as the port field shows.
    EXPECT_EQ(field.edits(), 0) << "revealing is not an edit";

    // A secure field of lines: masked on one line while hidden, the editor while revealed.
    FormTextField key("Private Key", std::nullopt, FormTextField::Shape::linesRange(2, 5), true, true, neverMalformed);
    EXPECT_NE(qobject_cast<QLineEdit*>(key.entry()), nullptr);
    key.setRevealed(true);
    EXPECT_NE(qobject_cast<LinesEditor*>(key.entry()), nullptr);
}

TEST_F(Forms, TheMalformedOutlineFollowsEveryKeystroke) {
    FormTextField port("Port", QString("1080"), FormTextField::Shape::trailingWidth(80), true, false,
                       [](const QString& text) {
                           bool ok = false;
                           const int value = text.toInt(&ok);
                           // An empty port is accepted, which lets the placeholder stand without
                           // an outline. "99x" does not parse, so ok is false; "0" parses but lies
                           // below 1; "65536" would lie above the range.
                           return !text.isEmpty() && (!ok || value < 1 || value > 65535);
                       });
    port.show();
    EXPECT_EQ(port.width(), 80);
    EXPECT_FALSE(port.isMalformedShown());
    auto* entry = qobject_cast<QLineEdit*>(port.entry());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->placeholderText(), "1080");
    QString seen;
    QObject::connect(&port, &FormTextField::textEdited, [&](const QString& text) { seen = text; });
    // Three separate keystrokes, each tested by the predicate: "9" and "99" are valid, and only
    // the "x" makes the text malformed.
    QTest::keyClicks(entry, "99x");
    EXPECT_TRUE(port.isMalformedShown());
    // isVisible() is true only when every ancestor up to the window is shown as well, so this
    // check depends on the port.show() above.
    EXPECT_TRUE(port.findChild<QWidget*>("malformedOutline")->isVisible());
    QTest::keyClick(entry, Qt::Key_Backspace);
    EXPECT_FALSE(port.isMalformedShown()) << "the keystroke that mends it takes the outline away";
    EXPECT_EQ(seen, "99");
    // Three typed characters and one Backspace make four; deleting counts as an edit like typing.
    EXPECT_EQ(port.edits(), 4);
    port.setText("0");
    EXPECT_TRUE(port.isMalformedShown()) << "a value set by the page is tested as well";
}

TEST_F(Forms, TheLinesEditorGrowsWithItsTextBetweenItsBounds) {
    LinesEditor editor(2, 5);
    // The width stays at 300 for the whole test, so that the number of wrapped lines depends on
    // the text alone. The height starts from the editor's own hint.
    editor.resize(300, editor.sizeHint().height());
    editor.show();
    // The step in height expected for each further line: the font's line spacing and one more
    // pixel.
    const int line = editor.editor().fontMetrics().lineSpacing() + 1;
    // The empty editor is already two lines high because of its lower bound, so three lines of
    // text add exactly one step to this height.
    const int empty = editor.height();
    EXPECT_EQ(editor.shownLines(), 2);
    editor.setText("one");
    EXPECT_EQ(editor.shownLines(), 2);
    editor.setText("one\ntwo\nthree");
    // Growth is polled because the new height may arrive only after events have run.
    EXPECT_TRUE(eventuallyProcessingEvents([&] { return editor.shownLines() == 3; }));
    EXPECT_EQ(editor.height(), empty + line);
    editor.setText("1\n2\n3\n");
    EXPECT_TRUE(eventuallyProcessingEvents([&] { return editor.shownLines() == 4; }))
        << "a text ending in a line break counts its empty last line";
    editor.setText("1\n2\n3\n4\n5\n6\n7");
    EXPECT_TRUE(eventuallyProcessingEvents([&] { return editor.shownLines() == 5; })) << "beyond five it scrolls";
    // The pattern puts a space after every 20 letters, which gives 20 words of 20 letters and no
    // line break. Further lines can therefore come only from wrapping at the spaces, and the upper
    // bound holds for them too.
    editor.setText(QString(400, 'w').replace(QRegularExpression("(w{20})"), "\\1 "));
    EXPECT_TRUE(eventuallyProcessingEvents([&] { return editor.shownLines() == 5; })) << "wrapped lines count";

    LinesEditor single(0, 4);
    EXPECT_EQ(single.shownLines(), 1) << "a lower bound below one starts one line high";
    // A widget receives keyboard focus only in the active window, so the window is activated
    // before setFocus().
    QApplication::setActiveWindow(&editor);
    editor.editor().setFocus();
    EXPECT_TRUE(eventuallyProcessingEvents([&] { return editor.isFocused(); }));
    editor.editor().clearFocus();
    EXPECT_TRUE(eventuallyProcessingEvents([&] { return !editor.isFocused(); }));
}

TEST_F(Forms, FocusScrollsTheFieldIntoEveryScrollAreaAroundIt) {
    QWidget sheet;
    auto* outer = new QVBoxLayout(&sheet);
    auto* area = new QScrollArea();
    // The form takes the height its layout needs. The list and the tall editor alone make 460
    // points, far more than the fixed 200 of the area, so there is something to scroll.
    area->setWidgetResizable(true);
    area->setFixedHeight(200);
    auto* form = new QWidget();
    auto* rows = new QVBoxLayout(form);
    QLineEdit* top = new QLineEdit();
    rows->addWidget(top);
    for (int i = 0; i < 20; ++i) rows->addWidget(new QLineEdit());
    auto* bottom = new QLineEdit();
    rows->addWidget(bottom);
    auto* list = new QListWidget();
    list->setFixedHeight(60);
    rows->addWidget(list);
    auto* tall = new QPlainTextEdit();
    tall->setFixedHeight(400);
    rows->addWidget(tall);
    area->setWidget(form);
    outer->addWidget(area);
    sheet.resize(300, 240);
    // Installed once on the sheet, before anything has focus; the fields inside need no call of
    // their own.
    focusedFieldScrolling(&sheet);
    sheet.show();
    ASSERT_TRUE(testsupport::windowExposed(sheet));
    QApplication::setActiveWindow(&sheet);

    bottom->setFocus();
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return area->verticalScrollBar()->value() > 0; }));
    // The viewport's origin is mapped into the form, which gives the visible part in the form's
    // coordinates. The fields' pos() is in the same coordinates because the form is their parent,
    // so the rectangles can be compared.
    const QRect visible(form->mapFrom(area->viewport(), QPoint(0, 0)), area->viewport()->size());
    // Moving the rectangle up by 8 and making it 16 taller leaves 8 points above and 8 below the
    // field. The width is not widened.
    EXPECT_TRUE(visible.contains(QRect(bottom->pos() - QPoint(0, 8), bottom->size() + QSize(0, 16))))
        << "the field and 8 points around it are visible";

    const int before = area->verticalScrollBar()->value();
    top->setFocus();
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return area->verticalScrollBar()->value() < before; }));
    // The list and the tall editor lie below the visible part at this position, so scrolling to
    // either would change the value.
    const int atTop = area->verticalScrollBar()->value();
    list->setFocus();
    // Waiting for an unchanged value would succeed at once, before any reaction could happen. The
    // queued events have to run first for the next check to mean something.
    ASSERT_TRUE(testsupport::queuedEventsHaveRun()) << "the focus change's reaction";
    EXPECT_EQ(area->verticalScrollBar()->value(), atTop) << "a list is never scrolled to";
    tall->setFocus();
    ASSERT_TRUE(testsupport::queuedEventsHaveRun()) << "the focus change's reaction";
    EXPECT_EQ(area->verticalScrollBar()->value(), atTop) << "an editor taller than the visible area does not scroll";
    // The editor that was not scrolled to is still named here, so its height plays no part in
    // viewToReveal(). Being read-only does: the same editor then gives null.
    EXPECT_EQ(viewToReveal(tall), tall);
    tall->setReadOnly(true);
    EXPECT_EQ(viewToReveal(tall), nullptr);
    EXPECT_EQ(viewToReveal(nullptr), nullptr);
}

TEST_F(Forms, EscapeClosesTheHelpPopoverAndGoesNoFurtherWhileOtherKeysPass) {
    QWidget form;
    auto* layout = new QVBoxLayout(&form);
    auto* glyph = HelpGlyph::explaining("Close Connections When Switching a Group", &form);
    auto* field = new QLineEdit();
    layout->addWidget(glyph);
    layout->addWidget(field);
    form.show();
    ASSERT_TRUE(testsupport::windowExposed(form));
    EXPECT_EQ(glyph->accessibleName(), "Help");

    int escapesSeen = 0;
    // Counts the Escape presses that get as far as the field. A filter on an object runs before
    // the object's own handling, and returning false lets the event go on, so counting changes
    // nothing.
    struct Counter : QObject {
        int& seen;
        explicit Counter(int& s) : seen(s) {}
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) ++seen;
            return false;
        }
    } counter(escapesSeen);
    field->installEventFilter(&counter);

    glyph->click();
    ASSERT_TRUE(glyph->isPresented());
    auto* text = glyph->popover()->findChild<HelpGlyphText*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->width(), 260);
    EXPECT_GT(text->height(), 2 * text->fontMetrics().lineSpacing()) << "a long explanation grows in height";

    // sendEvent() delivers at once and leaves the event with the caller, so events can live on the
    // stack and the outcome can be read on the next line.
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QApplication::sendEvent(field, &other);
    EXPECT_TRUE(glyph->isPresented()) << "other keys pass";
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(field, &escape);
    EXPECT_FALSE(glyph->isPresented());
    EXPECT_EQ(escapesSeen, 0) << "the Escape that closed the popover reached nothing else";
    // Lets anything the close has queued finish, so that the next Escape meets a popover that is
    // fully gone.
    QApplication::processEvents();
    QKeyEvent later(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(field, &later);
    EXPECT_EQ(escapesSeen, 1) << "with the popover closed, Escape is the app's again";

    // The glyph must open again after Escape closed it; this time it is closed by setPresented().
    glyph->click();
    EXPECT_TRUE(glyph->isPresented());
    glyph->setPresented(false);
    EXPECT_FALSE(glyph->isPresented()) << "a second click closes it";
}

TEST_F(Forms, APushedCursorIsPoppedExactlyOnceForEachPush) {
    QWidget target;
    auto* cursor = new PushedCursor(&target, Qt::SizeHorCursor, true);
    target.show();
    // Entering and leaving are simulated with events that are delivered at once, so the cursor
    // stack can be checked directly after each step.
    auto enter = [&] {
        QEnterEvent event(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(&target, &event);
    };
    auto leave = [&] {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(&target, &event);
    };
    // Two enters without a leave between them. Had each pushed a cursor, the single leave below
    // would pop one and the other would still be in force.
    enter();
    enter();
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::SizeHorCursor);
    leave();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "two enters pushed once";
    leave();

    // The pointer counts as inside from here on, with no leave sent. Deactivating has to pop the
    // cursor itself, and activating again must not push it back just because the pointer never
    // left.
    enter();
    cursor->setActive(false);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "becoming inactive while hovered restores at once";
    cursor->setActive(true);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "becoming active shows nothing until the next entry";
    cursor->setActive(false);
    enter();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "an inactive region pushes nothing";
    cursor->setActive(true);
    enter();
    // No leave event is sent by the test, so hiding must give the cursor back, or it would stay on
    // the whole application.
    target.hide();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "a view that disappears while hovered restores";
}

TEST_F(Forms, TheSearchFieldPassesEveryKeystrokeAndIsNamedInTheChosenLanguage) {
    QWidget page;
    auto* field = new PageSearchField("Search Proxies", 140, 220, &page);
    page.show();
    // A list rather than the last text, so that a keystroke announced twice would fail the
    // comparison.
    QStringList seen;
    QObject::connect(field, &PageSearchField::searchTextChanged, [&](const QString& text) { seen << text; });
    QTest::keyClick(field, Qt::Key_V);
    EXPECT_EQ(seen, QStringList{"v"}) << "without Return";
    field->setSearchText("");
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(field->placeholderText(), " ");
    EXPECT_EQ(field->minimumWidth(), 140);
    EXPECT_EQ(field->maximumWidth(), 220);
    EXPECT_EQ(field->maxLength(), PageSearchField::maximumLength);
    // The text must be longer than the maximum for the cut to show; the check relies on
    // maximumLength being below 1000.
    field->setSearchText(QString(1000, 'x'));
    EXPECT_EQ(field->text().size(), PageSearchField::maximumLength) << "search input is bounded";

    // The expected name comes from the same lookup the app uses, for whatever choice is current
    // after applying. The name is polled because a change of language may reach the field through
    // events.
    for (const char* stored : {"zh-Hans", "fr"}) {
        AppLanguage::setStoredChoice(stored);
        AppLanguage::applyToApplication();
        const QString expected = AppLanguage::localized("Search Proxies", AppLanguage::currentChoice());
        EXPECT_TRUE(eventuallyProcessingEvents([&] { return field->accessibleName() == expected; })) << stored;
    }
    // Guards the loop above: if the Chinese text were missing and the key came back, the names
    // would still match each other.
    EXPECT_NE(AppLanguage::localized("Search Proxies", AppLanguage::simplifiedChinese), "Search Proxies");
    page.setEnabled(false);
    EXPECT_FALSE(field->isEnabled()) << "disabled with the views around it";
}

TEST_F(Forms, AToggleRowNamesItsSwitchByItsTitleAndCarriesAGlyphOnlyWithHelp) {
    SettingsToggleRow plain("Launch at Login", std::nullopt, false);
    SettingsToggleRow helped("Close Connections When Switching a Group", std::string("Connections of a group close when it switches member."), true);
    EXPECT_EQ(plain.helpGlyph(), nullptr);
    ASSERT_NE(helped.helpGlyph(), nullptr);
    EXPECT_EQ(plain.toggle().accessibleName(), "Launch at Login");
    EXPECT_TRUE(helped.isOn());
    // The row starts off and so does this flag, so only a signal carrying true can set it.
    bool reported = false;
    QObject::connect(&plain, &SettingsToggleRow::toggled, [&](bool on) { reported = on; });
    plain.toggle().click();
    EXPECT_TRUE(reported);
    plain.setOn(false);
    EXPECT_FALSE(plain.isOn());
    EXPECT_EQ(plain.layout()->contentsMargins(), QMargins(0, 4, 0, 4));
}

TEST_F(Forms, TilesCardsAndTheDisclosureHeader) {
    ContentCardTile dashboard("gauge.with.dots.needle.33percent", Qt::blue, 28);
    ContentCardTile large("gear", Qt::red, 36);
    EXPECT_EQ(dashboard.cornerRadius(), 7);
    // The symbol keeps the proportion 17 to 36 of the tile: 28 * 17 / 36 = 119 / 9, about 13.2,
    // and 36 gives exactly 17. Both corner radii are a quarter of the side.
    EXPECT_NEAR(dashboard.symbolSize(), 119.0 / 9, 1e-9);
    EXPECT_EQ(large.cornerRadius(), 9);
    EXPECT_EQ(large.symbolSize(), 17);
    EXPECT_TRUE(dashboard.accessibleName().isEmpty());

    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    auto* card = cardSurface(new QLabel("narrow"));
    layout->addWidget(card);
    page.resize(400, 100);
    page.show();
    QApplication::processEvents();
    // The label is much narrower than the page, so this width shows that the card fills what the
    // margins leave instead of shrinking to its content.
    EXPECT_EQ(card->width(), 400 - layout->contentsMargins().left() - layout->contentsMargins().right());
    EXPECT_EQ(card->findChild<QLabel*>()->x(), 0) << "the content starts at the leading edge";

    DisclosureHeader header("Advanced");
    header.resize(300, 24);
    header.show();
    bool expanded = false;
    QObject::connect(&header, &DisclosureHeader::expandedChanged, [&](bool on) { expanded = on; });
    EXPECT_EQ(header.accessibleDescription(), "Collapsed");
    QTest::mouseClick(&header, Qt::LeftButton, {}, QPoint(250, 12));
    EXPECT_TRUE(expanded) << "a click after the title toggles as well";
    EXPECT_EQ(header.accessibleDescription(), "Expanded");
    // The state and its description change at once, while the chevron may need time to turn, so
    // its angle is polled until it reaches the end value.
    EXPECT_TRUE(eventuallyProcessingEvents([&] { return header.chevronAngle() == 90; }));
    header.click();
    EXPECT_FALSE(header.isExpanded());
    EXPECT_TRUE(eventuallyProcessingEvents([&] { return header.chevronAngle() == 0; }));
}

} // namespace
} // namespace muvelo
