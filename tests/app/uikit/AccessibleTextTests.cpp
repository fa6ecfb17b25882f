/*
 * Gives one button an accessible name and description by their English keys, switches the stored
 * language back and forth, and reads both texts after each switch. A switch takes three steps in
 * order: store the choice, apply it to the application, then process events so that pending ones
 * are handled before the texts are read.
 */
#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QToolButton>

namespace muvelo {
namespace {

// A screen reader hears the name and description in the interface language, also after it changes, and a
// second call replaces only the texts it names.
TEST(AccessibleTexts, FollowTheLanguageAndASecondCallKeepsWhatItLeavesOut) {
    testsupport::qtApplication();
    AppLanguage::setStoredChoice("en");
    AppLanguage::applyToApplication();
    QApplication::processEvents();
    QToolButton button;
    setAccessibleTexts(button, "Toggle Sidebar", "Cancel");
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&button);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->text(QAccessible::Name), "Toggle Sidebar");
    EXPECT_EQ(face->text(QAccessible::Description), "Cancel");

    AppLanguage::setStoredChoice("zh-Hans");
    AppLanguage::applyToApplication();
    QApplication::processEvents();
    EXPECT_EQ(button.accessibleName(), QString::fromUtf8("切换边栏"));
    EXPECT_EQ(button.accessibleDescription(), QString::fromUtf8("取消"));

    // Only the name's key is passed, and the new name is expected at once in Chinese, with no
    // event processing in between.
    setAccessibleTexts(button, "Cancel");
    EXPECT_EQ(button.accessibleName(), QString::fromUtf8("取消"));
    EXPECT_EQ(button.accessibleDescription(), QString::fromUtf8("取消")) << "the description stays";
    AppLanguage::setStoredChoice("en");
    AppLanguage::applyToApplication();
    QApplication::processEvents();
    EXPECT_EQ(button.accessibleName(), "Cancel") << "one follower: the latest keys";

    // The choice reaches beyond this button, so the test does not leave English forced.
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();
    QApplication::processEvents();
}

} // namespace
} // namespace muvelo
