// Language, feature flags and window lookup, on Qt's offscreen platform.
#include "app/shell/AppLanguage.h"
#include "app/shell/FeatureFlags.h"
#include "app/shell/WindowLookup.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QLabel>
#include <QLocale>
#include <QTranslator>
#include <QWidget>

#include <memory>

namespace muvelo {
namespace {

struct LanguageChoice : ::testing::Test {
    void SetUp() override {
        testsupport::qtApplication();
        saved = AppLanguage::storedChoice();
    }
    void TearDown() override {
        AppLanguage::setStoredChoice(saved);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        AppLanguage::applyToApplication();
    }
    std::string saved;
};

TEST_F(LanguageChoice, StoredChoiceSelectsTheLanguageAndAnythingElseFollowsTheSystem) {
    const char* key = "Quit Muvelo";
    struct Case {
        const char* stored;
        QLocale system;
        const char* expected;
    };
    const Case cases[] = {
        {"en", QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China), "Quit Muvelo"},
        {"zh-Hans", QLocale(QLocale::English, QLocale::UnitedStates), "退出 Muvelo"},
        {"system", QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China), "退出 Muvelo"},
        {"system", QLocale(QLocale::German, QLocale::Germany), "Quit Muvelo"},
        {"fr", QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China), "退出 Muvelo"},
        {"", QLocale(QLocale::English, QLocale::UnitedStates), "Quit Muvelo"},
    };
    for (const Case& c : cases) {
        QLocale::setDefault(c.system);
        AppLanguage::setStoredChoice(c.stored);
        EXPECT_EQ(AppLanguage::localizedForCurrentChoice(key).toStdString(), c.expected)
            << "stored " << c.stored << ", system " << c.system.name().toStdString();
    }
}

TEST_F(LanguageChoice, TheChoiceIsSavedInTheUserDefaults) {
    AppLanguage::setStoredChoice("zh-Hans");
    platform::defaults::UserDefaults& standard = platform::defaults::UserDefaults::standard();
    EXPECT_EQ(standard.lastWriteError(), 0);
    // Read back from the file, as the next launch reads it.
    platform::defaults::UserDefaults nextLaunch(standard.path());
    EXPECT_EQ(nextLaunch.string("appLanguage"), "zh-Hans");
    platform::defaults::UserDefaults withArgument(standard.path(), {"Muvelo", "-appLanguage", "en"});
    EXPECT_EQ(withArgument.string("appLanguage"), "en") << "the argument wins for its run";
    EXPECT_NE(standard.path().find(testsupport::privateUserFolders()), std::string::npos) << "never the user's own";
}

TEST_F(LanguageChoice, ATextIsMadeInAnyLanguageWhateverTheAppRunsIn) {
    AppLanguage::setStoredChoice("en");
    EXPECT_EQ(AppLanguage::localized("Reopen", AppLanguage::simplifiedChinese).toStdString(), "重新打开");
    EXPECT_EQ(AppLanguage::localized("Reopen", AppLanguage::english).toStdString(), "Reopen");
    EXPECT_EQ(AppLanguage::localized("A key nobody translated", AppLanguage::simplifiedChinese).toStdString(),
              "A key nobody translated")
        << "a key the localisation lacks comes out as the English key";
}

TEST_F(LanguageChoice, RawValuesRoundTripAndUnknownOnesGiveNothing) {
    for (AppLanguage::Case language : AppLanguage::all) {
        EXPECT_EQ(AppLanguage::fromRawValue(AppLanguage::rawValue(language)), language);
    }
    EXPECT_EQ(AppLanguage::rawValue(AppLanguage::simplifiedChinese), "zh-Hans");
    EXPECT_FALSE(AppLanguage::fromRawValue("zh-Hant").has_value());
    EXPECT_FALSE(AppLanguage::fromRawValue("EN").has_value());
}

// A widget that sets its text again on every language change, as every widget of the app does.
class RetranslatingLabel : public QLabel {
public:
    RetranslatingLabel() { retranslate(); }
    int changes = 0;

protected:
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::LanguageChange) {
            ++changes;
            retranslate();
        }
        QLabel::changeEvent(event);
    }

private:
    void retranslate() { setText(AppLanguage::localizedForCurrentChoice("Open Muvelo")); }
};

TEST_F(LanguageChoice, SwitchingTheLanguageRetranslatesOpenWindowsBothWays) {
    AppLanguage::setStoredChoice("en");
    AppLanguage::applyToApplication();
    RetranslatingLabel label;
    label.show();
    EXPECT_EQ(label.text().toStdString(), "Open Muvelo");

    AppLanguage::setStoredChoice("zh-Hans");
    AppLanguage::applyToApplication();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return label.text() == QString("打开 Muvelo"); }))
        << label.text().toStdString();

    AppLanguage::setStoredChoice("en");
    AppLanguage::applyToApplication();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return label.text() == QString("Open Muvelo"); }))
        << label.text().toStdString();
}

TEST(FeatureFlagsTest, StartFromTheirInitialValuesAndAnnounceOnlyRealChanges) {
    FeatureFlags flags;
    EXPECT_TRUE(flags.advancedTargetFilters());
    std::vector<bool> announced;
    auto connection = QObject::connect(&flags, &FeatureFlags::advancedTargetFiltersChanged,
                                       [&](bool on) { announced.push_back(on); });
    flags.setAdvancedTargetFilters(true);
    flags.setAdvancedTargetFilters(false);
    flags.setAdvancedTargetFilters(false);
    flags.setAdvancedTargetFilters(true);
    QObject::disconnect(connection);
    EXPECT_EQ(announced, (std::vector<bool>{false, true}));
}

TEST(WindowLookupTest, FindsTheFirstMainWindowAndListsEveryWindow) {
    testsupport::qtApplication();
    EXPECT_EQ(mainWindow(), nullptr);
    EXPECT_TRUE(windowIdentifiers().empty());

    auto mainly = std::make_unique<QWidget>();
    mainly->setObjectName("mainly");
    auto unnamed = std::make_unique<QWidget>();
    auto second = std::make_unique<QWidget>();
    second->setObjectName("main-2");
    EXPECT_EQ(mainWindow(), second.get()) << "\"mainly\" is not a main window; \"main-2\" is";
    std::vector<std::string> identifiers = windowIdentifiers();
    std::sort(identifiers.begin(), identifiers.end());
    EXPECT_EQ(identifiers, (std::vector<std::string>{"(none)", "main-2", "mainly"}));
    EXPECT_TRUE(isMainWindowIdentifier("main"));
    EXPECT_FALSE(isMainWindowIdentifier("mains"));
    EXPECT_FALSE(isMainWindowIdentifier("Main"));
}

} // namespace
} // namespace muvelo
