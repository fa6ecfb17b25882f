// Keyboard and screen readers over the whole app: every page of the main window and every sheet, menu
// and alert the app's pictures show, in both languages, looked at as each is painted. Every control Tab
// reaches has an accessible name (an icon-only button a description too), and Tab visits the visible
// controls top to bottom and left to right.
#include "app/launch/AppScenes.h"
#include "app/launch/MuveloApp.h"
#include "app/onboarding/OnboardingView.h"
#include "app/screenshots/Screenshots.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/AccessibilityAudit.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <iostream>
#include <iterator>
#include <set>
#include <string>

namespace muvelo {
namespace {

// Kept on purpose: the child rule form answers Ctrl+Return and Ctrl+Escape only, plain Return does nothing;
// an import that would replace this computer's setup is confirmed by its button alone, so Return typed
// into one of its password fields neither replaces everything nor throws away what was typed.
const char* const byDesign[] = {
    "muvelo::ChildRuleForm#ChildRuleForm > muvelo::ChildRuleForm#ChildRuleForm: a sheet without a default button",
    "muvelo::BackupImportSheet > muvelo::BackupImportSheet: a sheet without a default button",
};

// The kit's gallery is a picture of the parts, not a page of the app.
bool isGallery(const std::string& finding) {
    return finding.rfind("QWidget#kitGallery", 0) == 0;
}

// One language's pages and sheets, so that the two run side by side.
void auditScreenshotScenes(AppLanguage::Case language) {
    testsupport::isolateUserFolders();
    QApplication& application = testsupport::qtApplication();
    MainActorExecutor::install(&application);
    platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
    testsupport::QuietLaunchServices services;
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    MuveloApp app(services, *appConfiguration);
    AppScenes scenes(app, false);
    testsupport::TempDir folder;

    bool saved = false;
    std::set<std::string> findings;
    std::set<std::string> windows;
    {
        testsupport::AccessibilityAudit audit;
        saved = saveScreenshots(scenes, folder.path() + "/pictures", {language});
        findings = audit.findings();
        windows = audit.windows();
    }
    EXPECT_TRUE(saved);
    for (const char* window : {"muvelo::MainWindow", "muvelo::ProxyFormView", "muvelo::ConfigurationFormView",
                               "muvelo::ProxyGroupFormView", "muvelo::ScriptBrowserSheet", "muvelo::WhatsNewView"}) {
        EXPECT_TRUE(windows.count(window)) << window << " was looked at";
    }
    const std::set<std::string> open(std::begin(byDesign), std::end(byDesign));
    std::string added;
    for (const std::string& finding : findings) {
        if (!isGallery(finding) && !open.count(finding)) added += finding + "\n";
    }
    std::string mended;
    for (const std::string& finding : open) {
        if (!findings.count(finding)) mended += finding + "\n";
    }
    EXPECT_TRUE(added.empty()) << "new findings:\n" << added;
    // Pictures taken while a page still loads may miss one: a kept finding that is gone is told, not failed.
    if (!mended.empty()) std::cerr << "no longer found, to leave the list:\n" << mended;
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();
}

TEST(Accessibility, EveryPageAndSheetIsNamedForScreenReadersAndTabbedInLayoutOrder) {
    auditScreenshotScenes(AppLanguage::english);
}

// A suite of its own, so that the two long audits run side by side as processes of their own.
TEST(ChineseAccessibility, EveryPageAndSheetIsNamedForScreenReadersAndTabbedInLayoutOrder) {
    auditScreenshotScenes(AppLanguage::simplifiedChinese);
}

} // namespace
} // namespace muvelo
