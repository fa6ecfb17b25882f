// The alerts around a diagnostics capture and the settings section, answered by a script: where each
// answer leads, the outcome alerts and the section's row and counter by the collector's state.
#include "app/diagnostics/DiagnosticAlerts.h"
#include "app/diagnostics/DiagnosticsSectionModel.h"
#include "app/diagnostics/DiagnosticsSettingsSection.h"
#include "app/shell/AppLanguage.h"
#include "tests/support/LookAudit.h"
#include "app/diagnostics/LogCapture.h"
#include "app/window/AppNavigation.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/system/PrivateFolders.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <fcntl.h>
#include <unistd.h>

#include <deque>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using Phase = DiagnosticState::Phase;

struct AlertAnswers final : PromptAnswers {
    std::deque<int> script;
    std::vector<std::string> asked;
    std::vector<std::string> details;
    std::vector<QUrl> opened;
    int answer(PromptAlert& alert) override {
        asked.push_back(alert.box->text().toStdString());
        details.push_back(alert.box->informativeText().toStdString());
        if (script.empty()) return -1;
        const int next = script.front();
        script.pop_front();
        return next;
    }
    void openPage(const QUrl& page) override { opened.push_back(page); }
};

struct QuietStream final : LogStreamProcessing {
    bool failsToStart = false;
    bool running = false;
    int starts = 0;
    bool isRunning() override { return running; }
    void start(const std::string& file) override {
        if (failsToStart) throw LogStreamError(LogStreamError::Kind::launchFailed, "Could not start log capture: nope");
        ++starts;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        (void)!::write(fd, "live\n", 5);
        ::close(fd);
        running = true;
    }
    asio::awaitable<void> stop() override {
        running = false;
        co_return;
    }
    void terminate() override { running = false; }
};

struct EmptyProviders final : DiagnosticProviders {
    std::string folder;
    std::vector<ProxyRedactionInput> proxyInputs() override { return {}; }
    std::string snapshot() override { return ""; }
    std::string storage() override { return ""; }
    asio::awaitable<std::string> environment() override { co_return ""; }
    asio::awaitable<std::string> networkSoftware() override { co_return ""; }
    asio::awaitable<std::string> proxyProbe() override { co_return ""; }
    asio::awaitable<std::string> crashReports() override { co_return ""; }
    ActivityLookBackSection activity(Date) override { return {}; }
    asio::awaitable<std::optional<std::string>> lookBack(Date) override { co_return std::nullopt; }
    std::string outputDirectory() override { return folder; }
};

struct NowPresenter final : DiagnosticOutcomePresenting {
    AlertAnswers* answers = nullptr;
    void presentOutcome(DiagnosticCollector& collector) override { presentOutcomeNow(*answers, collector); }
};

struct DiagnosticAlertsTest : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    testsupport::TempDir dir;
    AlertAnswers answers;
    QuietStream stream;
    EmptyProviders providers;
    NowPresenter presenter;
    std::unique_ptr<DiagnosticCollector> collector;
    void SetUp() override {
        testsupport::qtApplication();
        providers.folder = dir.path();
        presenter.answers = &answers;
        collector = std::make_unique<DiagnosticCollector>(DiagnosticCollector::Collaborators{
            vt.executor(), &vt.clock(), &stream, &providers, &presenter,
            *platform::system::privateFolderAt(dir.file("private")), "2.4", "6.1.0"});
    }
};

TEST_F(DiagnosticAlertsTest, EachAnswerLeadsWhereItSays) {
    AppNavigation navigation;
    navigation.setSettingsTab(SettingsTab::about);
    answers.script = {1};
    promptCollect(answers, *collector, &navigation);
    EXPECT_EQ(collector->state().phase, Phase::idle);
    EXPECT_EQ(navigation.diagnosticsFocusToken(), 0);
    EXPECT_EQ(answers.asked, std::vector<std::string>{"Collect a diagnostic log?"});
    EXPECT_NE(answers.details[0].find("(including the 30 minutes before you start)"), std::string::npos);

    // "Collect Log First", then "Cancel": nothing starts.
    answers = AlertAnswers{};
    answers.script = {0, 1};
    promptBugReport(answers, collector.get(), &navigation);
    EXPECT_EQ(answers.asked, (std::vector<std::string>{"Reporting a bug?", "Collect a diagnostic log?"}));
    EXPECT_EQ(stream.starts, 0);

    answers.script = {0};
    promptCollect(answers, *collector, &navigation);
    EXPECT_EQ(collector->state().phase, Phase::capturing);
    EXPECT_EQ(navigation.diagnosticsFocusToken(), 1);
    EXPECT_EQ(navigation.settingsTab(), SettingsTab::general);
    // "Start" while a capture runs changes nothing.
    answers.script = {0};
    promptCollect(answers, *collector, nullptr);
    EXPECT_EQ(stream.starts, 1);
}

TEST_F(DiagnosticAlertsTest, TheCrashNoticesCollectLogStartsACaptureWithoutANavigation) {
    answers.script = {0};
    platform::runtime::Task<void>::spawn(vt.executor(), [this]() -> asio::awaitable<void> {
        co_await presentExtensionCrashNotice(answers, collector.get(), nullptr);
    });
    vt.runUntilIdle();
    EXPECT_EQ(collector->state().phase, Phase::capturing);
}

TEST_F(DiagnosticAlertsTest, TheOutcomeIsRevealedAnnouncedAndCleared) {
    answers.script = {0};
    promptCollect(answers, *collector, nullptr);
    platform::runtime::Task<void>::spawn(vt.executor(), [this]() -> asio::awaitable<void> { co_await collector->stopAndCollect(); });
    vt.runUntilIdle();
    EXPECT_EQ(collector->state().phase, Phase::idle);
    ASSERT_EQ(answers.asked.size(), 2u);
    EXPECT_EQ(answers.asked[1], "Diagnostics saved");
    EXPECT_EQ(answers.details[1].rfind("Saved to:\n" + dir.path() + "/Muvelo-diagnostics-", 0), 0u) << answers.details[1];
    EXPECT_NE(answers.details[1].find(".zip\n\nPlease send this file to the developer."), std::string::npos);
    // The blocks the report had nothing for are named: here only the live capture had lines.
    EXPECT_TRUE(answers.details[1].ends_with("developer.\n\nNothing to show in: Activity, Before capture, MuveloCore log file."))
        << answers.details[1];
    ASSERT_EQ(answers.opened.size(), 1u);
    EXPECT_EQ(answers.opened[0].toLocalFile().toStdString(), dir.path());

    // A log stream that cannot start is told right after "Start".
    stream.failsToStart = true;
    answers = AlertAnswers{};
    answers.script = {0};
    promptCollect(answers, *collector, nullptr);
    EXPECT_EQ(answers.asked, (std::vector<std::string>{"Collect a diagnostic log?", "Diagnostics not collected"}));
    EXPECT_EQ(answers.details[1], "Could not start log capture: nope");
    EXPECT_EQ(collector->state().phase, Phase::idle);
}

TEST_F(DiagnosticAlertsTest, TheSettingsSectionFollowsTheStateAndCountsFromTheStart) {
    answers.script = {0};
    startPresentedCapture(*collector, nullptr);
    vt.advance(Seconds(42.7));
    // Opened while a capture runs: its true age at the first tick.
    DiagnosticsSettingsSection section(*collector, vt.clock(), answers, vt.executor());
    EXPECT_EQ(section.shownRow(), 0);
    EXPECT_EQ(section.elapsed(), 0);
    section.tick();
    EXPECT_EQ(section.elapsed(), 42);
    EXPECT_EQ(section.capturingLabel()->text().toStdString(), "Collecting \u00B7 42s \u00B7 reproduce the issue now");

    section.stopButton()->click();
    vt.runUntilIdle();
    EXPECT_EQ(section.shownRow(), 2); // done, shown, reset: the idle row
    EXPECT_EQ(section.collectButton()->text().toStdString(), "Collect Logs\u2026");

    // A capture begun while the section is shown starts at 0 until the first tick.
    answers.script = {0};
    section.collectButton()->click();
    EXPECT_EQ(section.shownRow(), 0);
    EXPECT_EQ(section.elapsed(), 0);
    vt.advance(Seconds(3));
    section.tick();
    EXPECT_EQ(section.elapsed(), 3);
}

// The section follows a language switched while it is shown: no text of it stays in English.
TEST_F(DiagnosticAlertsTest, TheSettingsSectionFollowsALanguageSwitch) {
    AppLanguage::setStoredChoice("en");
    AppLanguage::applyToApplication();
    DiagnosticsSettingsSection section(*collector, vt.clock(), answers, vt.executor());
    section.show();
    EXPECT_EQ(section.collectButton()->text().toStdString(), "Collect Logs\u2026");
    AppLanguage::setStoredChoice("zh-Hans");
    AppLanguage::applyToApplication();
    QCoreApplication::processEvents();
    EXPECT_EQ(testsupport::lookFindingsText(testsupport::untranslatedTexts(section, AppLanguage::simplifiedChinese)), "");
    EXPECT_EQ(section.collectButton()->text(), AppLanguage::localized("Collect Logs\u2026", AppLanguage::simplifiedChinese));
    EXPECT_EQ(section.stopButton()->text(),
              AppLanguage::localized("Stop & Collect", AppLanguage::simplifiedChinese).replace(QLatin1Char('&'), QStringLiteral("&&")));
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();
}

// The section's model without its widgets: the row by the collector's state, the age on each tick,
// and what each step does.
TEST_F(DiagnosticAlertsTest, TheSectionsModelFollowsTheCollectorAndHandsOnItsSteps) {
    DiagnosticsSectionModel model(*collector, vt.clock(), answers, vt.executor());
    int changes = 0;
    QObject::connect(&model, &DiagnosticsSectionModel::changed, [&changes] { ++changes; });
    EXPECT_EQ(model.row(), DiagnosticsSectionModel::Row::idle);
    model.tick();
    EXPECT_EQ(changes, 0) << "no capture, nothing to count";

    // "Cancel" starts nothing; "Start" begins a capture counted from 0.
    answers.script = {1};
    model.collect();
    EXPECT_EQ(model.row(), DiagnosticsSectionModel::Row::idle);
    EXPECT_EQ(stream.starts, 0);
    answers.script = {0};
    model.collect();
    EXPECT_EQ(model.row(), DiagnosticsSectionModel::Row::capturing);
    EXPECT_EQ(model.elapsed(), 0);
    EXPECT_GT(changes, 0);
    vt.advance(Seconds(5.9));
    model.tick();
    EXPECT_EQ(model.elapsed(), 5) << "whole seconds";

    model.stopAndCollect();
    vt.runUntilIdle();
    EXPECT_EQ(model.row(), DiagnosticsSectionModel::Row::idle);
    EXPECT_EQ(answers.asked.back(), "Diagnostics saved");
}

} // namespace
} // namespace muvelo
