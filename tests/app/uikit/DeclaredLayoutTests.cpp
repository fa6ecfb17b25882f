// The declared layouts: what a declaration makes inline joins the tab chain in the order written, at
// any depth, with the margins, spacing and stretch it names (and Qt's own where it names none); a
// field's help glyph comes before the control made ahead of it; the texts a view declares carry the
// names and placeholders they are given and follow the language at each show.
#include "app/shell/AppLanguage.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/HelpGlyph.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>

namespace muvelo {
namespace {

// The object names of the window's tab stops, in the order Tab visits them from the window.
std::string declaredTabOrder(QWidget& window) {
    std::string order;
    for (QWidget* at = window.nextInFocusChain(); at != &window; at = at->nextInFocusChain()) {
        if ((at->focusPolicy() & Qt::TabFocus) == 0 || at->focusProxy() != nullptr) continue;
        if (!order.empty()) order += " ";
        order += at->objectName().toStdString();
    }
    return order;
}

QPushButton* namedButton(const char* name, QWidget* parent) {
    auto* made = new QPushButton(QString::fromLatin1(name), parent);
    made->setObjectName(name);
    return made;
}

TEST(DeclaredLayout, WhatIsDeclaredInlineIsReachedInTheOrderWrittenWithTheLookNamed) {
    testsupport::qtApplication();
    QWidget window;
    QHBoxLayout* top = nullptr;
    QWidget* host = nullptr;
    QVBoxLayout* column = ui::columnOn(&window, {
        top = ui::row({namedButton("a", &window), ui::stretch(2), namedButton("b", &window)}, {QMargins(1, 2, 3, 4), 7}),
        host = ui::rowWidget(&window, {namedButton("c", &window), ui::column({namedButton("d", &window), namedButton("e", &window)})}),
        ui::grow(namedButton("f", &window), 3),
        ui::aligned(namedButton("g", &window), Qt::AlignRight),
    }, {ui::flush, 0});
    EXPECT_EQ(declaredTabOrder(window), "a b c d e f g");

    EXPECT_EQ(column->contentsMargins(), QMargins());
    EXPECT_EQ(column->spacing(), 0);
    EXPECT_EQ(top->contentsMargins(), QMargins(1, 2, 3, 4));
    EXPECT_EQ(top->spacing(), 7);
    EXPECT_EQ(top->stretch(1), 2) << "the stretch between a and b";
    EXPECT_EQ(column->stretch(2), 3);
    EXPECT_EQ(int(column->itemAt(3)->alignment()), int(Qt::AlignRight));
    EXPECT_EQ(window.findChild<QPushButton*>("c")->parentWidget(), host) << "a row widget holds what it lays out";
    // Spacing left out stays Qt's: the row widget's own box spaces as any widget's box does.
    QWidget plain;
    const QHBoxLayout reference(&plain);
    EXPECT_EQ(host->layout()->contentsMargins(), QMargins());
    EXPECT_EQ(host->layout()->spacing(), reference.spacing());
}

TEST(DeclaredLayout, AFieldsHelpIsReachedBeforeTheControlMadeAheadOfIt) {
    testsupport::qtApplication();
    QWidget window;
    QLineEdit* control = new QLineEdit(&window);
    control->setObjectName("control");
    QWidget* row = ui::field(&window, {new QLabel(&window), control}, {.help = "Why it matters."});
    ui::columnOn(&window, {row, namedButton("after", &window)});
    window.findChild<HelpGlyph*>()->setObjectName("help");
    EXPECT_EQ(declaredTabOrder(window), "help control after");
}

TEST(DeclaredLayout, TextsCarryWhatTheyAreGivenInTheLanguageOfEachShow) {
    testsupport::qtApplication();
    const std::string stored = AppLanguage::storedChoice();
    QWidget window;
    ui::Texts texts;
    QLabel* label = texts.label("No Rules Configured", &window);
    QLineEdit* field = texts.placeholder(texts.name(new QLineEdit(&window), "No Rules Configured"), "No Rules Configured");
    QCheckBox* box = texts.text(new QCheckBox(&window), "No Rules Configured");
    EXPECT_TRUE(label->text().isEmpty()) << "nothing is set before the view shows its texts";

    AppLanguage::setStoredChoice("en");
    texts.show();
    for (const QString& shown : {label->text(), field->accessibleName(), field->placeholderText(), box->text()}) {
        EXPECT_EQ(shown, "No Rules Configured");
    }
    AppLanguage::setStoredChoice("zh-Hans");
    texts.show();
    for (const QString& shown : {label->text(), field->accessibleName(), field->placeholderText(), box->text()}) {
        EXPECT_EQ(shown, QString::fromUtf8("尚未配置规则"));
    }
    AppLanguage::setStoredChoice(stored);
}

} // namespace
} // namespace muvelo
