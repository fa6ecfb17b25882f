// The bug-report prompt and the crash notice, answered by a script: where each answer leads, and the
// feedback page's address with the report text.
#include "app/diagnostics/DiagnosticPrompts.h"
#include "app/shell/FeedbackPage.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QUrlQuery>

#include <deque>

namespace muvelo {
namespace {

// Answers each alert with the next scripted button index, noting the alerts' titles and the pages opened.
struct ScriptedAnswers final : PromptAnswers {
    // Button indexes to hand out, front first. The tests use 0 for an alert's first button and -1
    // for an alert closed without a button.
    std::deque<int> script;
    std::vector<std::string> asked;
    std::vector<std::string> defaults;
    std::vector<QUrl> opened;
    // Stands in for showing the message box: the box is read but not run, so no test waits for a
    // click. The question and its default button are noted before the script is looked at, so an
    // alert beyond the script's end still shows up in asked. Such an alert gets -1.
    int answer(PromptAlert& alert) override {
        asked.push_back(alert.box->text().toStdString());
        // defaultButton() is null when a box has none. An empty string goes in then, so defaults
        // keeps one entry per alert, in step with asked.
        defaults.push_back(alert.box->defaultButton() ? alert.box->defaultButton()->text().toStdString() : "");
        if (script.empty()) return -1;
        const int next = script.front();
        script.pop_front();
        return next;
    }
    void openPage(const QUrl& page) override { opened.push_back(page); }
};

// FullyDecoded turns every percent escape back into its character, so the result can be compared
// with the plain report text.
std::string bodyOf(const QUrl& page) {
    return QUrlQuery(page).queryItemValue("body", QUrl::FullyDecoded).toStdString();
}

TEST(FeedbackReport, TheTextCarriesTheVersionsInItsFixedShape) {
    EXPECT_EQ(feedbackReportText(std::string("2.1"), std::string("57"), "6.1.0"),
              "**Describe your issue or suggestion**\n\n(Write here...)\n\n---\n**System Info (auto-collected)**\n"
              "- App Version: 2.1 (57)\n- Linux: 6.1.0");
    // A missing version becomes "unknown" and a missing build "?", so the line keeps its shape.
    EXPECT_EQ(feedbackReportText(std::nullopt, std::nullopt, "6.1.0"),
              "**Describe your issue or suggestion**\n\n(Write here...)\n\n---\n**System Info (auto-collected)**\n"
              "- App Version: unknown (?)\n- Linux: 6.1.0");
    // A release is cut down to three numbers: missing ones become 0 and a suffix such as
    // "-18-amd64" is dropped. Leading zeros go too, 007 giving 7. A number too long to hold is
    // capped at 999999999, and in that row the ".1" behind it is not read.
    const std::pair<const char*, const char*> releases[] = {
        {"6.1.0-18-amd64", "6.1.0"}, {"5.15", "5.15.0"}, {"6", "6.0.0"}, {"", "0.0.0"},
        {"6.12.7+deb13-amd64", "6.12.7"}, {"007.1.2", "7.1.2"}, {"99999999999999.1", "999999999.0.0"},
    };
    for (const auto& [release, version] : releases) EXPECT_EQ(systemVersionText(release), version) << release;
}

TEST(FeedbackReport, TheAddressCarriesTheWholeTextPercentEncodedInItsBody) {
    // The added tail holds the characters with a meaning of their own in an address: left raw, &
    // would end the body, # would start the fragment and + could be read as a space.
    const std::string text = feedbackReportText(std::string("2.1"), std::string("57"), "6.1.0") + " a+b&c=d#e";
    const QUrl page = feedbackPageURL(text);
    ASSERT_TRUE(page.isValid());
    EXPECT_EQ(page.toString(QUrl::RemoveQuery).toStdString(), feedbackPageAddress);
    EXPECT_EQ(bodyOf(page), text) << "line breaks and Markdown marks included";
    const std::string encoded = page.toEncoded().toStdString();
    // The encoded form is checked as well, because the decoded body cannot show whether a
    // character such as * or ( was escaped on the way.
    EXPECT_NE(encoded.find("?body=%2A%2ADescribe%20your%20issue"), std::string::npos) << encoded;
    EXPECT_NE(encoded.find("%0A%0A%28Write%20here...%29%0A"), std::string::npos) << encoded;
    EXPECT_NE(encoded.find("a%2Bb%26c%3Dd%23e"), std::string::npos) << "a + is no space to the form: " << encoded;
}

struct Prompts : ::testing::Test {
    ScriptedAnswers answers;
    void SetUp() override {
        // Message boxes are widgets, and Qt needs its application object before the first widget
        // is made.
        testsupport::qtApplication();
        QCoreApplication::setApplicationVersion("2.1");
    }
    // The version belongs to the whole process, so it is cleared to keep it from reaching tests
    // that run later.
    void TearDown() override { QCoreApplication::setApplicationVersion(QString()); }
};

TEST_F(Prompts, EachAnswerOfTheBugReportPromptLeadsSomewhere) {
    const std::string reportQuestion = "Reporting a bug?";
    const std::string noLogYet = "Diagnostic logs cannot be collected yet";
    // One walk through the prompt: the answers given, the questions that must come up in this
    // order, and whether the feedback page opens at the end.
    struct Row {
        const char* name;
        std::deque<int> script;
        std::vector<std::string> asked;
        bool opens;
    };
    const Row rows[] = {
        {"Collect Log First, then Open GitHub", {0, 0}, {reportQuestion, noLogYet}, true},
        {"Collect Log First, then Cancel", {0, 1}, {reportQuestion, noLogYet}, false},
        {"Open GitHub", {1}, {reportQuestion}, true},
        {"Cancel", {2}, {reportQuestion}, false},
        {"closed otherwise", {-1}, {reportQuestion}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh object drops the questions and pages noted for the row before; otherwise asked
        // would grow from row to row.
        answers = ScriptedAnswers{};
        answers.script = r.script;
        promptBugReport(answers);
        EXPECT_EQ(answers.asked, r.asked);
        // ASSERT rather than EXPECT, since opened[0] is read next and must exist.
        ASSERT_EQ(answers.opened.size(), r.opens ? 1u : 0u);
        if (r.opens) {
            EXPECT_EQ(answers.opened[0].toString(QUrl::RemoveQuery).toStdString(), feedbackPageAddress);
            // The fixture sets a version but no build, hence "2.1 (?)". The number after "Linux: "
            // depends on the machine and is left out of the comparison.
            EXPECT_NE(bodyOf(answers.opened[0]).find("- App Version: 2.1 (?)\n- Linux: "), std::string::npos);
        }
    }
    // What remains here comes from the last row, which saw a single alert, so there is one default
    // to compare.
    EXPECT_EQ(answers.defaults, std::vector<std::string>{"Collect Log First"});
}

TEST_F(Prompts, TheCrashNoticesCollectLogLeadsToTheSameOffer) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    // The first 0 picks the notice's first button, the second 0 picks the page in the alert that
    // follows.
    answers.script = {0, 0};
    platform::runtime::Task<void>::spawn(vt.executor(), [this]() -> asio::awaitable<void> {
        co_await presentExtensionCrashNotice(answers);
    });
    // The notice is a coroutine on the virtual executor. It has to run to its end before the
    // answers are compared.
    vt.runUntilIdle();
    EXPECT_EQ(answers.asked, (std::vector<std::string>{"Muvelo's network extension quit unexpectedly.",
                                                       "Diagnostic logs cannot be collected yet"}));
    EXPECT_EQ(answers.opened.size(), 1u);

    // The app's own crash of an earlier run, asked about in its own words; "Not Now" asks nothing more.
    for (const int answer : {0, 1}) {
        answers = ScriptedAnswers{};
        // The trailing 0 is for the log alert. After answer 1 it must stay unused: a further
        // question would take it and appear in asked.
        answers.script = {answer, 0};
        platform::runtime::Task<void>::spawn(vt.executor(), [this]() -> asio::awaitable<void> {
            co_await presentAppCrashNotice(answers);
        });
        vt.runUntilIdle();
        std::vector<std::string> asked{"Muvelo quit unexpectedly."};
        if (answer == 0) asked.emplace_back("Diagnostic logs cannot be collected yet");
        EXPECT_EQ(answers.asked, asked);
    }
}

} // namespace
} // namespace muvelo
