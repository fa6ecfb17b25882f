// The pure parts of the extension manager: version labels and their order, the system's records and
// their mapping onto the state, the status mapping, and the texts of a failed start.
#include "app/extension/ExtensionManager.h"
#include "app/extension/ExtensionRecords.h"
#include "app/extension/ExtensionMessageTexts.h"
#include "app/extension/ExtensionStartFailure.h"
#include "app/extension/TunnelStatus.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Case = ExtensionState::Case;

// With both parts the label is the short version followed by the build in parentheses. Equal parts
// are written once, a missing part leaves the other alone, and with neither there is no label at
// all rather than an empty one.
TEST(ExtensionVersions, LabelsSplitAndCompareBuildsFirstByNumber) {
    EXPECT_EQ(versionLabel("2.1", "57"), "2.1 (57)");
    EXPECT_EQ(versionLabel("2.1", "2.1"), "2.1");
    EXPECT_EQ(versionLabel(std::nullopt, "57"), "57");
    EXPECT_EQ(versionLabel("2.1", std::nullopt), "2.1");
    EXPECT_EQ(versionLabel(std::nullopt, std::nullopt), std::nullopt);
    struct Row {
        std::optional<std::string> tested, reference;
        // The result says where the tested label stands against the reference, so "older" means
        // that the first argument is the older one.
        VersionOrder order;
    };
    // The build decides first: 57 against 58 is older although both short versions are 2.1. Only
    // equal builds let the short versions decide, as in 2.2 (58) against 2.1 (58). A label without
    // parentheses counts as both parts, and its components compare as numbers, so 1.10 is newer
    // than 1.9 because 10 is greater than 9. If either label is missing, there is no order to give
    // and the answer is unknown.
    const Row rows[] = {
        {"2.1 (57)", "2.1 (58)", VersionOrder::older},
        {"2.1 (100)", "2.1 (99)", VersionOrder::newer}, // numeric, not text order
        {"2.1 (58)", "2.1 (58)", VersionOrder::same},
        {"2.2 (58)", "2.1 (58)", VersionOrder::newer}, // equal builds: the short versions decide
        {"1.10", "1.9", VersionOrder::newer},
        {"0.1.0", "0.1.0", VersionOrder::same},
        {"2.1 (58", "2.1 (58", VersionOrder::same}, // no closing parenthesis: the whole label is both parts
        {"2.1 (58", "2.1 (57", VersionOrder::newer},
        {std::nullopt, "2.1", VersionOrder::unknown},
        {"2.1", std::nullopt, VersionOrder::unknown},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(compareVersions(r.tested, r.reference), r.order)
            << r.tested.value_or("none") << " vs " << r.reference.value_or("none");
    }
}

TEST(ExtensionRecords, CurrentRecordSummaryAndStatus) {
    // The three flags are enabled, awaiting approval and uninstalling, in the order in which the
    // summary below prints them. This record has the same version and build, so its label shrinks
    // to a plain 1.0, while the awaiting one reads 1.1 (7).
    const ExtensionSystemRecord removing{"1.0", "1.0", false, false, true, std::nullopt};
    const ExtensionSystemRecord awaiting{"1.1", "7", false, true, false, std::nullopt};
    const ExtensionSystemRecord enabled{"1.2", "8", true, false, false, std::nullopt};
    const ExtensionSystemRecord off{"1.3", "9", false, false, false, std::nullopt};
    // An empty report has words of its own, so a log line built from it is not left blank.
    EXPECT_EQ(ExtensionSystemReport{}.summary(), "no records");
    EXPECT_EQ((ExtensionSystemReport{{removing, awaiting}}).summary(),
              "1.0 enabled=false awaitingApproval=false uninstalling=true; "
              "1.1 (7) enabled=false awaitingApproval=true uninstalling=false");
    // A record being uninstalled is passed over even when it stands first, and a report that holds
    // nothing else has no current record. An enabled record wins over the awaiting one before it.
    // A record that is merely switched off still counts as current.
    EXPECT_EQ((ExtensionSystemReport{{removing, awaiting}}).currentRecord(), awaiting);
    EXPECT_EQ((ExtensionSystemReport{{awaiting, enabled}}).currentRecord(), enabled);
    EXPECT_EQ((ExtensionSystemReport{{removing, off}}).currentRecord(), off);
    EXPECT_EQ((ExtensionSystemReport{{removing}}).currentRecord(), std::nullopt);

    // No report and an empty report are different answers. Without a report nothing is known about
    // the extension, while an empty one says that the system has no record of it.
    EXPECT_EQ(approvalStatusOf(std::nullopt), ExtensionApprovalStatus::unknown);
    EXPECT_EQ(approvalStatusOf(ExtensionSystemReport{}), ExtensionApprovalStatus::notFound);
    // One awaiting record is enough for the awaiting status, even with an enabled record in front
    // of it. A caller that wants to know whether some version can run must therefore not read this
    // status as a no.
    EXPECT_EQ(approvalStatusOf(ExtensionSystemReport{{enabled, awaiting}}), ExtensionApprovalStatus::awaitingApproval);
    EXPECT_EQ(approvalStatusOf(ExtensionSystemReport{{enabled}}), ExtensionApprovalStatus::active);
    EXPECT_EQ(approvalStatusOf(ExtensionSystemReport{{off}}), ExtensionApprovalStatus::disabled);
}

TEST(ExtensionRecords, ReportsMapOntoTheStateOnlyWhereTheyMay) {
    const ExtensionSystemRecord awaiting{"1.1", "7", false, true, false, std::nullopt};
    const ExtensionSystemRecord enabled{"1.2", "8", true, false, false, std::nullopt};
    const ExtensionSystemRecord off{"1.3", "9", false, false, false, std::nullopt};
    const ExtensionSystemReport none{}, waits{{awaiting}}, on{{enabled}}, switchedOff{{off}};
    // Both of these are the same case, needsUserAction, and differ only in their text. The table
    // needs the two, because a waiting record must replace the restart text with the approval
    // text.
    const ExtensionState approve = ExtensionState::awaitingApproval();
    const ExtensionState restart = ExtensionState::needsUserAction("Restart required");
    struct Row {
        const char* name;
        ExtensionSystemReport report;
        ExtensionState current;
        // An empty value means that the report asks for no change. It does not mean that the state
        // is unknown.
        std::optional<ExtensionState> fromRecords;
    };
    // Running and error stay as they are whatever the records say. An empty report turns installed
    // and disabled into notInstalled, yet leaves a wait for approval alone. An enabled record ends
    // that wait with installed, not with running, since a record tells only what is installed and
    // not whether a tunnel is up. A state that already agrees with the report yields an empty
    // value instead of itself.
    const Row rows[] = {
        {"running is left alone", on, ExtensionState::running, std::nullopt},
        {"an error is left alone", none, ExtensionState::error("x"), std::nullopt},
        {"installed without a record", none, ExtensionState::installed, ExtensionState::notInstalled},
        {"installed and enabled", on, ExtensionState::installed, std::nullopt},
        {"installed, now awaiting", waits, ExtensionState::installed, approve},
        {"installed, switched off", switchedOff, ExtensionState::installed, ExtensionState::disabled},
        {"a restart text turns into the approval", waits, restart, approve},
        {"approved while waiting", on, approve, ExtensionState::installed},
        {"already waiting", waits, ExtensionState::pendingApproval, std::nullopt},
        {"disabled stays", switchedOff, ExtensionState::disabled, std::nullopt},
        {"disabled and gone", none, ExtensionState::disabled, ExtensionState::notInstalled},
        {"waiting and gone", none, approve, std::nullopt},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.report.stateFromRecords(r.current), r.fromRecords) << r.name;
    }
}

// displayName holds the words for the user, and description the case name with its text quoted in
// parentheses.
TEST(ExtensionState, TextsAndEquality) {
    EXPECT_EQ(ExtensionState(ExtensionState::starting).displayName(), "Starting\u2026");
    EXPECT_EQ(ExtensionState::error("boom").displayName(), "Error: boom");
    EXPECT_EQ(ExtensionState(ExtensionState::disabled).displayName(), "Turned Off");
    // awaitingApproval is needsUserAction with one fixed text. Changing that text changes what
    // equality and unavailabilityOf see as an approval.
    EXPECT_EQ(ExtensionState::awaitingApproval().description(), "needsUserAction(\"Approve in the desktop's settings\")");
    EXPECT_EQ(ExtensionState(ExtensionState::running).description(), "running");
    // Equality takes in the message, not just the case. The tables in these tests depend on that:
    // a row that expects one error text would otherwise pass with any error.
    EXPECT_NE(ExtensionState::error("a"), ExtensionState::error("b"));
    EXPECT_EQ(ExtensionState::error("a"), ExtensionState::error("a"));
}

TEST(TunnelStatusMapping, EachStatusInEachState) {
    using S = VPNStatus;
    // The named statuses run from 0 to 5, so 7 is a value that the mapping knows no name for. It
    // must end in an error state and not be taken for one of its neighbours.
    const auto unknownStatus = static_cast<S>(7);
    const ExtensionState unknown = ExtensionState::error("Unknown connection status");
    // An empty value: the status leaves the state as it was.
    const std::optional<ExtensionState> keep;
    struct Row {
        const char* name;
        S status;
        ExtensionState current;
        // The flag tells apart two meanings of one status. While starting, a disconnected status
        // without an active session is left over from before the start and is ignored; with an
        // active session it means that the start has dropped, and the state goes back to
        // installed.
        bool sessionActive;
        // A value equal to the current state differs from an empty one. Disconnecting during a
        // stop gives stopping again, while disconnecting in the installed state gives nothing.
        std::optional<ExtensionState> mapped;
    };
    // Disabled is left only by connected, which proves that the extension runs after all. A stop
    // without an active session waits for its end: disconnected and invalid both finish it,
    // connecting and connected are ignored. Once a session is active, connected leads from
    // stopping back to running. Invalid ends a stop but is passed over while running, so a short
    // invalid phase does not show the proxy as stopped.
    const Row rows[] = {
        {"disabled connects", S::connected, ExtensionState::disabled, false, ExtensionState::running},
        {"disabled ignores the rest", S::disconnected, ExtensionState::disabled, false, keep},
        {"a stop ends", S::disconnected, ExtensionState::stopping, false, ExtensionState::installed},
        {"a stop ends on invalid", S::invalid, ExtensionState::stopping, false, ExtensionState::installed},
        {"a stop ignores connecting", S::connecting, ExtensionState::stopping, false, keep},
        {"a stop ignores connected", S::connected, ExtensionState::stopping, false, keep},
        {"a stop goes on", S::disconnecting, ExtensionState::stopping, false, ExtensionState::stopping},
        {"a stop meets nonsense", unknownStatus, ExtensionState::stopping, false, unknown},
        {"nonsense", unknownStatus, ExtensionState::running, true, unknown},
        {"invalid while running is transient", S::invalid, ExtensionState::running, true, keep},
        {"a start not yet taken", S::disconnected, ExtensionState::starting, false, keep},
        {"a start that drops", S::disconnected, ExtensionState::starting, true, ExtensionState::installed},
        {"a drop", S::disconnected, ExtensionState::running, true, ExtensionState::installed},
        {"from an error", S::disconnected, ExtensionState::error("x"), false, ExtensionState::installed},
        {"connecting", S::connecting, ExtensionState::installed, false, ExtensionState::starting},
        {"reasserting", S::reasserting, ExtensionState::running, true, ExtensionState::starting},
        {"connected", S::connected, ExtensionState::starting, true, ExtensionState::running},
        {"disconnecting while installed", S::disconnecting, ExtensionState::installed, false, keep},
        {"disconnecting while running", S::disconnecting, ExtensionState::running, true, ExtensionState::stopping},
        {"stopping with a session", S::connected, ExtensionState::stopping, true, ExtensionState::running},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ExtensionTunnelStatus::mappedState(r.status, r.current, r.sessionActive), r.mapped) << r.name;
    }
}

TEST(TunnelStatusNames, EachStatusHasItsNameAndNoOtherValueHasOne) {
    // The function takes the plain number and not the enum, so it has to cope with values on both
    // sides of the range. For -1, 6 and 9 it gives no name, which lets the caller print the number
    // itself.
    const std::pair<std::int64_t, std::optional<std::string_view>> rows[] = {
        {0, "invalid"},     {1, "disconnected"}, {2, "connecting"}, {3, "connected"},
        {4, "reasserting"}, {5, "disconnecting"}, {6, std::nullopt}, {-1, std::nullopt},
        {9, std::nullopt},
    };
    for (const auto& [status, name] : rows) EXPECT_EQ(tunnelStatusName(status), name) << status;
}

TEST(StartFailureTexts, UserMessagesAndDiagnosticSummaries) {
    using F = ExtensionStartFailure;
    // Builds a failure in one expression so that each row fits the table. The two flags at the end
    // are the pending reboot and the failed start before this one.
    auto failure = [](F::Kind kind, double elapsed, std::optional<DisconnectError> error, bool reboot, bool follows) {
        F f;
        f.kind = std::move(kind);
        f.elapsed = elapsed;
        f.disconnectError = std::move(error);
        f.isReplacementPendingReboot = reboot;
        f.followsFailedStart = follows;
        return f;
    };
    // The message is the only part that reaches the user. Domain and code appear in the diagnostic
    // summary alone.
    const DisconnectError died{"NEVPNConnectionErrorDomain", 12, "The provider stopped"};
    struct Row {
        F failure;
        std::string user;
        std::string summary;
        // As the Chinese page shows it: the sentences translated, the system's words as they came.
        const char* chinese;
    };
    // A timeout names its limit of 20 s and not the 21 s that passed, while a rejection gives the
    // elapsed time with two decimals: 1.234 becomes 1.23 and 0.5 becomes 0.50. After a timeout the
    // advice depends on the flags. A first failure says to try again, a repeated one drops that
    // advice, and a pending reboot asks for a restart even when the failure is a repeated one. For
    // a rejection the pending reboot shows only in the summary. The cause of an unreadable
    // configuration also stays out of the user's text.
    const Row rows[] = {
        {failure(F::TimedOut{20.0}, 21, std::nullopt, false, false),
         "The proxy did not respond within 20 seconds. Try again in a moment.",
         "no status change within 20 s of the start being issued; the session was stopped",
         "代理在 20 秒内没有响应。请稍后再试。"},
        {failure(F::TimedOut{20.0}, 21, std::nullopt, true, true),
         "The proxy did not respond within 20 seconds. Restart your computer to finish updating the system extension.",
         "no status change within 20 s of the start being issued; the session was stopped; a previous extension "
         "version is still waiting for a reboot to be uninstalled; the previous start failed too",
         "代理在 20 秒内没有响应。请重新启动电脑以完成系统扩展的更新。"},
        {failure(F::TimedOut{20.0}, 21, std::nullopt, false, true), "The proxy did not respond within 20 seconds.",
         "no status change within 20 s of the start being issued; the session was stopped; the previous start failed too",
         "代理在 20 秒内没有响应。"},
        {failure(F::Rejected{}, 1.234, died, true, false), "The proxy could not start: The provider stopped",
         "the system ended the session 1.23 s after the start was issued; last disconnect error: "
         "NEVPNConnectionErrorDomain code 12 (The provider stopped); a previous extension version is still waiting for "
         "a reboot to be uninstalled",
         "代理无法启动：The provider stopped"},
        {failure(F::Rejected{}, 0.5, std::nullopt, false, false), "The proxy could not start.",
         "the system ended the session 0.50 s after the start was issued; no disconnect error was reported",
         "代理无法启动。"},
        {failure(F::ConfigurationUnreadable{"disk gone"}, 0, std::nullopt, false, false),
         "The proxy could not start: the saved proxies and rules could not be read.",
         "no start was issued: the configuration store could not be read (disk gone)",
         "代理无法启动：无法读取已保存的代理和规则。"},
        {failure(F::ConfigurationRefused{}, 0, std::nullopt, false, false),
         "Adding the proxy configuration was not allowed. Start the proxy again and click Allow in the system dialog.",
         "no start was issued: the system did not allow the proxy configuration to be added (its prompt was answered "
         "with Don't Allow)",
         "未允许添加代理配置。请再次启动代理，并在系统对话框中点击“允许”。"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.failure.userMessage(), r.user);
        EXPECT_EQ(r.failure.diagnosticSummary(), r.summary);
        // The English text exists twice, in userMessage and in the localized version. Comparing
        // both with the same expected string keeps them from drifting apart.
        EXPECT_EQ(localizedStartFailureMessage(r.failure, AppLanguage::english).toStdString(), r.user);
        EXPECT_EQ(localizedStartFailureMessage(r.failure, AppLanguage::simplifiedChinese), QString::fromUtf8(r.chinese)) << r.user;
    }
    // An error's known beginning is translated and its cause kept; other texts stay as they came.
    const struct {
        const char* message;
        const char* chinese;
    } errors[] = {
        {"Failed to start proxy: tunnel did not reach running within 20 s", "启动代理失败：tunnel did not reach running within 20 s"},
        {"MuveloCore could not start: The local proxy's port 24180 is in use by another program",
         "MuveloCore 无法启动：The local proxy's port 24180 is in use by another program"},
        {"MuveloCore cannot be started: No such file or directory", "无法运行 MuveloCore：No such file or directory"},
        {"MuveloCore ended as it started; its log is /run/user/1000/MuveloCore.log",
         "MuveloCore 刚启动就退出了；它的日志在 /run/user/1000/MuveloCore.log"},
        {"MuveloCore ended as it started", "MuveloCore 刚启动就退出了"},
        {"MuveloCore did not come up", "MuveloCore 没有启动起来"},
        {"Unknown result from elsewhere", "Unknown result from elsewhere"},
    };
    // In English every text comes back unchanged. In Chinese one known beginning is also the start
    // of another: "MuveloCore ended as it started" opens the message that goes on to name the log,
    // so the longer one has to win for its second half to be translated too.
    for (const auto& e : errors) {
        EXPECT_EQ(localizedExtensionMessage(e.message, AppLanguage::simplifiedChinese), QString::fromUtf8(e.chinese)) << e.message;
        EXPECT_EQ(localizedExtensionMessage(e.message, AppLanguage::english), QString::fromUtf8(e.message));
    }
}

TEST(StartFailureTexts, AStartThatWentWrongResolvesByTheSystemsReport) {
    const ExtensionSystemRecord enabled{"1.2", "8", true, false, false, std::nullopt};
    const ExtensionSystemRecord removing{"1.0", "1.0", false, false, true, std::nullopt};
    const ExtensionSystemRecord off{"1.3", "9", false, false, false, std::nullopt};
    const ExtensionSystemRecord awaiting{"1.1", "7", false, true, false, std::nullopt};
    // All arguments but the report are fixed: a rejection after 2 s, with a disconnect error,
    // following a failed start. Any difference between the outcomes below thus comes from the
    // system's records.
    auto resolve = [](std::optional<ExtensionSystemReport> report) {
        return resolveStartFailure(ExtensionStartFailure::Rejected{}, 2, DisconnectError{"d", 1, "x"}, true, report);
    };
    // Without a report the failure stands as it was, with its disconnect error, and claims no
    // pending reboot because no record shows one. std::get throws when the outcome holds the other
    // alternative, so it checks the kind of outcome as well.
    const auto unanswered = std::get<ExtensionStartFailure>(resolve(std::nullopt).outcome);
    EXPECT_FALSE(unanswered.isReplacementPendingReboot);
    EXPECT_TRUE(unanswered.disconnectError);
    // An old version being removed beside an enabled one means that a replacement waits for a
    // reboot. The same removing record on its own means that nothing is installed any more.
    const auto pendingReboot = std::get<ExtensionStartFailure>(resolve(ExtensionSystemReport{{removing, enabled}}).outcome);
    EXPECT_TRUE(pendingReboot.isReplacementPendingReboot);
    EXPECT_TRUE(pendingReboot.followsFailedStart);
    EXPECT_EQ(std::get<ExtensionUnavailability>(resolve(ExtensionSystemReport{{removing}}).outcome),
              ExtensionUnavailability::notInstalled);
    // When the records show that the extension cannot run at all, the outcome is that reason in
    // place of the start failure.
    EXPECT_EQ(std::get<ExtensionUnavailability>(resolve(ExtensionSystemReport{{off}}).outcome),
              ExtensionUnavailability::disabled);
    EXPECT_EQ(std::get<ExtensionUnavailability>(resolve(ExtensionSystemReport{{awaiting}}).outcome),
              ExtensionUnavailability::awaitingApproval);
    // Only the approval text makes needsUserAction an unavailability. A request to restart is the
    // same case but gives none.
    EXPECT_EQ(unavailabilityOf(ExtensionState::needsUserAction("Restart required")), std::nullopt);
    EXPECT_EQ(unavailabilityOf(ExtensionState::awaitingApproval()), ExtensionUnavailability::awaitingApproval);
}

TEST(SilentRestartTexts, RecoveryDetails) {
    using P = PreviousStopReason;
    // The downtime is rounded to whole seconds with halves going up, so 12.5 gives 13 and 4.4
    // gives 4. Formatting with "%.0f" would print 12 for the first. The attempt is named for the
    // third one and left out for the first.
    EXPECT_EQ(ExtensionSilentRestart::recoveryDetails(12.5, 3, P{P::reason, "provider failed"}),
              "Restarted after unexpected disconnect (down 13 s, attempt 3, system stop reason: provider failed)");
    EXPECT_EQ(ExtensionSilentRestart::recoveryDetails(4.4, 1, P{P::notRecorded, {}}),
              "Restarted after unexpected disconnect (down 4 s, no stop reason recorded \u2014 extension process did "
              "not survive)");
    // With no downtime, a first attempt and an unknown reason nothing is left to say, so the
    // parentheses go as well. Unknown stays silent, whereas notRecorded above is spelled out.
    EXPECT_EQ(ExtensionSilentRestart::recoveryDetails(std::nullopt, 1, P{P::unknown, {}}), "Restarted after unexpected disconnect");
}

} // namespace
} // namespace muvelo
