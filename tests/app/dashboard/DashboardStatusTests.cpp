// The status card's content as a table over every state of MuveloCore, each fold (a start or a stop under
// way, held apps, the first check pending) and the upgrade, reopen, loading and start-failure inputs.
#include "app/dashboard/DashboardStatus.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using Tone = DashboardTone;
using Action = DashboardStatusAction;

// The one start failure used here. The expected text and the card's input both come from it, so
// the wording and the 20 seconds stay in step.
ExtensionStartFailure timedOut() { return ExtensionStartFailure{ExtensionStartFailure::TimedOut{20.0}}; }

// One case of the table: what goes into the presentation and the card, then what must come out.
// The rows are filled by position, so a field added in the middle shifts the values after it, and
// many neighbours are bools that would still compile. New inputs belong at the end with a default,
// which leaves the existing rows valid.
struct Row {
    const char* name;
    ExtensionState state;
    // While this is set the tone is secondary and the held count is dropped; a running proxy that
    // is silent also still reads "Proxy Active", because nothing is known for sure yet.
    bool undetermined = false;
    // The count as reported, where empty means no count. A count of 0 gives the same card as none
    // at all.
    std::optional<int> held;
    // Its effect depends on the state: on installed it blocks Start, on running it changes the
    // message but leaves Stop usable, and on pendingApproval it turns the action into update.
    bool needsUpgrade = false;
    // Takes precedence over the upgrade message when installed and disables Start. After an error
    // the message stays and the action becomes reopen instead of tryAgain.
    bool mustReopen = false;
    // Set, it hands the card the failure from timedOut; otherwise the card gets none.
    bool failed = false;
    // Makes a difference for a pending upgrade, where update becomes a disabled updating. On
    // notInstalled the card is the same with and without it.
    bool loading = false;
    // Expected.
    ExtensionState::Case settled;
    // True exactly for the rows that begin as starting or stopping, which settle as installed and
    // running. It is what remains of the transition after the fold, and it disables the button.
    bool busy;
    // The count that survives: kept when the state settles as installed, is determined and the
    // count is above zero. Running with 4 held apps expects none.
    std::optional<int> heldApps;
    Tone tone;
    std::string title;
    std::string message;
    bool alert;
    Action action;
    bool enabled;
    // Inputs, last so that the rows without them stay short.
    bool coreStoppedOutside = false;
    // Used together with coreStoppedOutside, where it changes the message from stopped to failed
    // and leaves title, tone and action alone.
    bool coreEndedWithoutWord = false;
    // Matters once the state has settled as running. With installed, silence or an absent network
    // leaves the usual "Ready to Start".
    CoreCondition condition = {};
    // Silence found while the state is notInstalled, so it cannot come from condition. It wins
    // over coreStoppedOutside for title, tone and message, while the action stays Start.
    bool coreNotAnswering = false;
    // For a silent running core this replaces the restarting message, even when condition says a
    // restart is under way.
    bool coreIsRoots = false;
    // Outranks the failed message of coreEndedWithoutWord; Start stays enabled all the same.
    bool coreRestartsItself = false;
};

// The flags are positional. The first marks a core that does not answer, the second adds that it
// is being restarted, and the third marks the network as away.
constexpr CoreCondition silent{true, false, false, false};
constexpr CoreCondition silentRestarting{true, true, false, false};
constexpr CoreCondition networkAway{false, false, true, false};
// Both troubles at once, to pin their order: the card must show the silence and its red tone, not
// the orange of the absent network.
constexpr CoreCondition silentNetworkAway{true, false, true, false};

const std::string ready = "Ready to start. Press Start to begin proxying traffic.";
const std::string active = "Traffic from configured apps is routed through proxies.";
const std::string heldTitle = "Muvelo Proxy Not Running \u00b7 Content Filter Enabled";
const std::string heldMessage = "The content filter blocks network access for apps with this feature enabled.";
// Taken from the failure itself instead of being written out, so the table checks where the text
// appears and not how it is worded.
const std::string failure = timedOut().userMessage();

// The table lives in a function-local static, built on the first call, so it can use the strings
// defined above. The returned reference stays valid for the rest of the run.
const std::vector<Row>& rows() {
    using C = ExtensionState::Case;
    // How a row reads, on startingHeld: starting with 3 held apps settles as installed and busy,
    // keeps the 3, shows the held title and message in blue, and offers Start disabled. For
    // stopping with 5, the state settles as running, the count is dropped and Stop is disabled.
    static const std::vector<Row> table{
        {"notInstalled", ExtensionState::notInstalled, false, {}, false, false, false, false, C::notInstalled, false, {},
         Tone::secondary, "Setup Required", "System extension is required to enable network control.", false, Action::install, true},
        // Installed, only stopped outside the app: Start, not Install.
        {"stoppedOutside", ExtensionState::notInstalled, false, {}, false, false, false, false, C::notInstalled, false, {},
         Tone::orange, "MuveloCore Stopped", "MuveloCore was stopped outside the app. Press Start to bring it back.", false,
         Action::start, true, true},
        {"stoppedOutsideUndetermined", ExtensionState::notInstalled, true, {}, false, false, false, false, C::notInstalled, false,
         {}, Tone::secondary, "Setup Required", "System extension is required to enable network control.", false, Action::install,
         true, true},
        {"notInstalledLoading", ExtensionState::notInstalled, false, {}, false, false, false, true, C::notInstalled, false, {},
         Tone::secondary, "Setup Required", "System extension is required to enable network control.", false, Action::install, true},
        {"installed", ExtensionState::installed, false, {}, false, false, false, false, C::installed, false, {}, Tone::blue,
         "Ready to Start", ready, false, Action::start, true},
        {"installedCountZero", ExtensionState::installed, false, 0, false, false, false, false, C::installed, false, {}, Tone::blue,
         "Ready to Start", ready, false, Action::start, true},
        {"installedHeld", ExtensionState::installed, false, 2, false, false, false, false, C::installed, false, 2, Tone::blue,
         heldTitle, heldMessage, false, Action::start, true},
        {"installedHeldUndetermined", ExtensionState::installed, true, 2, false, false, false, false, C::installed, false, {},
         Tone::secondary, "Ready to Start", ready, false, Action::start, true},
        {"startingHeld", ExtensionState::starting, false, 3, false, false, false, false, C::installed, true, 3, Tone::blue,
         heldTitle, heldMessage, false, Action::start, false},
        {"startingUndetermined", ExtensionState::starting, true, 3, false, false, false, false, C::installed, true, {},
         Tone::secondary, "Ready to Start", ready, false, Action::start, false},
        {"running", ExtensionState::running, false, 4, false, false, false, false, C::running, false, {}, Tone::green,
         "Proxy Active", active, false, Action::stop, true},
        {"stopping", ExtensionState::stopping, false, 5, false, false, false, false, C::running, true, {}, Tone::green,
         "Proxy Active", active, false, Action::stop, false},
        {"runningOutdated", ExtensionState::running, false, {}, true, false, false, false, C::running, false, {}, Tone::green,
         "Proxy Active", "Running on an outdated extension. Update recommended.", false, Action::stop, true},
        {"installedUpgradeReopen", ExtensionState::installed, false, {}, true, true, false, false, C::installed, false, {},
         Tone::blue, "Ready to Start", "Muvelo needs to be reopened before starting.", false, Action::start, false},
        {"installedFailed", ExtensionState::installed, false, {}, false, false, true, false, C::installed, false, {}, Tone::blue,
         "Ready to Start", failure, true, Action::start, true},
        {"installedFailedUpgrade", ExtensionState::installed, false, {}, true, false, true, false, C::installed, false, {},
         Tone::blue, "Ready to Start", "System extension update is required before starting.", false, Action::start, false},
        {"installedFailedHeld", ExtensionState::installed, false, 1, false, false, true, false, C::installed, false, 1, Tone::blue,
         heldTitle, failure, true, Action::start, true},
        // Starting again folds into installed: the last failure stays on the card, as an alert.
        {"startingFailed", ExtensionState::starting, false, {}, false, false, true, false, C::installed, true, {}, Tone::blue,
         "Ready to Start", failure, true, Action::start, false},
        {"error", ExtensionState::error("MuveloCore exited"), false, {}, false, false, false, false, C::error, false, {}, Tone::red,
         "Error", "MuveloCore exited", false, Action::tryAgain, true},
        {"errorReopen", ExtensionState::error("MuveloCore exited"), false, {}, false, true, false, false, C::error, false, {},
         Tone::red, "Error", "MuveloCore exited", false, Action::reopen, true},
        {"approval", ExtensionState::awaitingApproval(), false, {}, false, false, false, false, C::needsUserAction, false, {},
         Tone::yellow, "Action Required", "Approve in the desktop's settings", false, Action::openSettings, true},
        {"restartRequired", ExtensionState::needsUserAction("Restart required"), false, {}, false, false, false, false,
         C::needsUserAction, false, {}, Tone::yellow, "Action Required", "Restart required", false, Action::openSettings, true},
        {"otherUserAction", ExtensionState::needsUserAction("Log in again"), false, {}, false, false, false, false,
         C::needsUserAction, false, {}, Tone::yellow, "Action Required", "Log in again", false, Action::openSettings, true},
        {"pendingApproval", ExtensionState::pendingApproval, false, {}, false, false, false, false, C::pendingApproval, false, {},
         Tone::orange, "Approval Required", "Approve in the desktop's settings", false, Action::openSettings, true},
        {"pendingUpgrade", ExtensionState::pendingApproval, false, {}, true, false, false, false, C::pendingApproval, false, {},
         Tone::orange, "Approval Required", "System extension update is required before starting.", false, Action::update, true},
        {"pendingUpgradeLoading", ExtensionState::pendingApproval, false, {}, true, false, false, true, C::pendingApproval, false,
         {}, Tone::orange, "Approval Required", "System extension update is required before starting.", false, Action::updating,
         false},
        {"disabled", ExtensionState::disabled, false, {}, false, false, false, false, C::disabled, false, {}, Tone::orange,
         "System Extension Turned Off", "Turn it back on in the desktop's settings", false, Action::enableInSettings, true},
        {"runningUndetermined", ExtensionState::running, true, {}, false, false, false, false, C::running, false, {},
         Tone::secondary, "Proxy Active", active, false, Action::stop, true},
        // Root's MuveloCore that went without a word: failed, not removed; Start brings it back.
        {"stoppedOutsideWithoutWord", ExtensionState::notInstalled, false, {}, false, false, false, false, C::notInstalled, false,
         {}, Tone::orange, "MuveloCore Stopped", dashboardCoreFailedMessage, false, Action::start, true, true, true},
        // The same while systemd starts it again by itself: the card says so rather than asking for Start.
        {"stoppedOutsideRestartingItself", ExtensionState::notInstalled, false, {}, false, false, false, false, C::notInstalled,
         false, {}, Tone::orange, "MuveloCore Stopped", dashboardCoreRestartsItselfMessage, false, Action::start, true, true, true,
         {}, false, true, true},
        // Root's MuveloCore silent under the running proxy: the app cannot end it, so it names the command.
        {"runningSilentRoots", ExtensionState::running, false, {}, false, false, false, false, C::running, false, {}, Tone::red,
         dashboardNotRespondingTitle, dashboardRootsNotRespondingMessage, false, Action::stop, true, false, false, silentRestarting,
         false, true},
        // Root's installed MuveloCore found running but silent at the launch: not responding, not stopped.
        {"stoppedOutsideSilent", ExtensionState::notInstalled, false, {}, false, false, false, false, C::notInstalled, false, {},
         Tone::red, dashboardNotRespondingTitle, dashboardCoreSilentMessage, false, Action::start, true, true, false, {}, true},
        // MuveloCore runs but does not answer: never "Proxy Active" meanwhile; what the app does about it.
        {"runningSilent", ExtensionState::running, false, {}, false, false, false, false, C::running, false, {}, Tone::red,
         dashboardNotRespondingTitle, dashboardNotRespondingMessage, false, Action::stop, true, false, false, silent},
        {"runningSilentRestarting", ExtensionState::running, false, {}, false, false, false, false, C::running, false, {},
         Tone::red, dashboardNotRespondingTitle, dashboardRestartingMessage, false, Action::stop, true, false, false,
         silentRestarting},
        {"runningSilentOutdated", ExtensionState::running, false, {}, true, false, false, false, C::running, false, {}, Tone::red,
         dashboardNotRespondingTitle, dashboardNotRespondingMessage, false, Action::stop, true, false, false, silent},
        {"stoppingSilent", ExtensionState::stopping, false, {}, false, false, false, false, C::running, true, {}, Tone::red,
         dashboardNotRespondingTitle, dashboardNotRespondingMessage, false, Action::stop, false, false, false, silent},
        {"runningSilentUndetermined", ExtensionState::running, true, {}, false, false, false, false, C::running, false, {},
         Tone::secondary, "Proxy Active", active, false, Action::stop, true, false, false, silent},
        // The network away while it runs: not routed anywhere meanwhile; silence, when both, is told first.
        {"runningNetworkAway", ExtensionState::running, false, {}, false, false, false, false, C::running, false, {},
         Tone::orange, dashboardNetworkAwayTitle, dashboardNetworkAwayMessage, false, Action::stop, true, false, false,
         networkAway},
        {"runningSilentNetworkAway", ExtensionState::running, false, {}, false, false, false, false, C::running, false, {},
         Tone::red, dashboardNotRespondingTitle, dashboardNotRespondingMessage, false, Action::stop, true, false, false,
         silentNetworkAway},
        // Not running: Start is still what there is to do.
        {"installedSilent", ExtensionState::installed, false, {}, false, false, false, false, C::installed, false, {}, Tone::blue,
         "Ready to Start", ready, false, Action::start, true, false, false, silent},
        {"installedNetworkAway", ExtensionState::installed, false, {}, false, false, false, false, C::installed, false, {},
         Tone::blue, "Ready to Start", ready, false, Action::start, true, false, false, networkAway},
    };
    return table;
}

// Runs the test body once per table row, so a failing row is reported under its own name and the
// others still run.
class StatusTable : public ::testing::TestWithParam<Row> {};

TEST_P(StatusTable, PresentationAndCard) {
    const Row& row = GetParam();
    // The first of two stages: make folds the raw state, the undetermined flag and the held count
    // into a presentation. The card below is built on that result and does not see the raw state.
    const auto presentation = DashboardStatusPresentation::make(row.state, row.undetermined, row.held);
    EXPECT_EQ(presentation.settled.kind(), row.settled);
    // Compared for the two kinds whose text comes in with the state. The card shows this text as
    // its message, so losing it in the fold would leave the user without the reason.
    if (row.settled == ExtensionState::Case::error || row.settled == ExtensionState::Case::needsUserAction) {
        EXPECT_EQ(presentation.settled.message(), row.state.message()) << "the message is kept";
    }
    EXPECT_EQ(presentation.isBusy, row.busy);
    EXPECT_EQ(presentation.heldApps, row.heldApps);
    EXPECT_EQ(presentation.isUndetermined, row.undetermined);
    // Filled by position as well: the order here must follow the card's own members, since two
    // swapped bools would compile and merely test the wrong thing.
    const DashboardStatusCard card{presentation,
                                   row.needsUpgrade,
                                   row.mustReopen,
                                   row.failed ? std::optional(timedOut()) : std::nullopt,
                                   row.loading,
                                   row.coreStoppedOutside,
                                   row.coreEndedWithoutWord,
                                   row.condition,
                                   row.coreNotAnswering,
                                   row.coreIsRoots,
                                   row.coreRestartsItself};
    EXPECT_EQ(card.tone(), row.tone);
    // The held title replaces "Ready to Start" even after a failed start. In that case only the
    // message tells of the failure.
    EXPECT_EQ(card.title(), row.title);
    // For installed the order is reopen, upgrade, failure, held apps, then the ready text. With
    // both a failure and an upgrade the card asks for the upgrade; with a failure and held apps it
    // shows the failure.
    EXPECT_EQ(card.message(), row.message);
    // An alert only when the start failure is the text on show. installedFailedUpgrade has a
    // failure too, but expects false because the upgrade message hides it.
    EXPECT_EQ(card.messageIsAlert(), row.alert);
    // notInstalled normally gives install. A core stopped outside the app gives start instead,
    // unless the state is undetermined, which falls back to install.
    EXPECT_EQ(card.action(), row.action);
    // The action can be right and still unavailable: Start is disabled during a transition or
    // while an upgrade is due, whereas Stop on an outdated running extension stays enabled.
    EXPECT_EQ(card.actionLook().enabled, row.enabled);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores; a space would be rejected by GoogleTest.
INSTANTIATE_TEST_SUITE_P(EveryStateAndFold, StatusTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Differing error texts or held counts must make two presentations unequal, or a change in one of
// them alone would go unnoticed by a comparison.
TEST(DashboardStatusPresentation, EqualityLooksAtEveryField) {
    const auto a = DashboardStatusPresentation::make(ExtensionState::error("one"), false, {});
    EXPECT_NE(a, DashboardStatusPresentation::make(ExtensionState::error("two"), false, {}));
    EXPECT_NE(DashboardStatusPresentation::make(ExtensionState::installed, false, 2),
              DashboardStatusPresentation::make(ExtensionState::installed, false, 3));
    // Equal despite the 5, because stopping settles as running and the held count is dropped
    // before anything is compared.
    EXPECT_EQ(DashboardStatusPresentation::make(ExtensionState::stopping, false, 5),
              DashboardStatusPresentation::make(ExtensionState::stopping, false, {}));
}

// One card is changed step by step, which also shows that the look is worked out from the current
// fields at each call and not kept from an earlier one.
TEST(DashboardStatusCard, ButtonsOfEachAction) {
    // Only the presentation is given; the remaining members keep their defaults, so no upgrade,
    // failure or core trouble affects the look.
    DashboardStatusCard card{DashboardStatusPresentation::make(ExtensionState::installed, false, {})};
    EXPECT_EQ(card.actionLook().title, "Start");
    EXPECT_EQ(card.actionLook().symbol, "play.fill");
    EXPECT_EQ(card.actionLook().tint, DashboardTone::green);
    card.presentation = DashboardStatusPresentation::make(ExtensionState::running, false, {});
    EXPECT_EQ(card.actionLook().title, "Stop");
    EXPECT_FALSE(card.actionLook().prominent);
    card.presentation = DashboardStatusPresentation::make(ExtensionState::notInstalled, false, {});
    EXPECT_EQ(card.actionLook().title, "Install");
    // An empty tint is a value of its own here, distinct from the green of Start.
    EXPECT_EQ(card.actionLook().tint, std::nullopt) << "the accent colour";
    EXPECT_EQ(card.symbolName(), "arrow.down.circle");
    // The presentation stays notInstalled. This flag alone turns Install into Start and changes
    // the tint and the symbol with it.
    card.coreStoppedOutside = true;
    EXPECT_EQ(card.actionLook().title, "Start");
    EXPECT_EQ(card.actionLook().tint, DashboardTone::green);
    EXPECT_EQ(card.symbolName(), "power.circle");
}

} // namespace
} // namespace muvelo
