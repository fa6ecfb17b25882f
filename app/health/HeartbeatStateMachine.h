#pragma once

// The data plane's verdict and every decision taken on it: when an outage is confirmed, when the
// extension is restarted (within a cooldown, a back-off and an hourly budget), what the user is told
// and what goes into the activity log. A pure value: no timers, no I/O, no clock of its own; each event
// comes with the time, and the caller carries out the returned actions in order.

#include "app/activity/ActivityLog.h"
#include "app/extension/ExtensionState.h"
#include "platform/foundation/Date.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

class HealthState {
public:
    enum class Case { idle, healthy, suspected, confirmedBroken, recovering, cooldown, backoff, networkUnreachable };

    HealthState() = default;
    HealthState(Case kind) : kind_(kind) {} // NOLINT: implicit, so that `state == HealthState::healthy` reads

    static HealthState suspected(int count) { return HealthState(Case::suspected, count, {}); }
    static HealthState cooldown(Date until) { return HealthState(Case::cooldown, 0, until); }
    static HealthState backoff(Date until) { return HealthState(Case::backoff, 0, until); }
    static HealthState networkUnreachable(Date since) { return HealthState(Case::networkUnreachable, 0, since); }

    static constexpr Case idle = Case::idle;
    static constexpr Case healthy = Case::healthy;
    static constexpr Case confirmedBroken = Case::confirmedBroken;
    static constexpr Case recovering = Case::recovering;

    Case kind() const noexcept { return kind_; }
    bool is(Case kind) const noexcept { return kind_ == kind; }
    // suspected: the broken ticks in a row.
    int count() const noexcept { return count_; }
    // cooldown and backoff: until; networkUnreachable: since.
    Date date() const noexcept { return date_; }

    // Whether a tick may probe in this state at `now`.
    bool allowsProbe(Date now) const noexcept;
    // The case name, with the payload in parentheses ("suspected(2)").
    std::string description() const;

    friend bool operator==(const HealthState&, const HealthState&) = default;

private:
    HealthState(Case kind, int count, Date date) : kind_(kind), count_(count), date_(date) {}
    Case kind_ = Case::idle;
    int count_ = 0;
    Date date_{};
};

enum class TickOutcome { healthy, broken, inconclusive, networkUnreachable };
enum class ProbeReason { screenWake, systemWake, pathChange, periodic, manual };

std::string_view caseName(TickOutcome outcome);
std::string_view caseName(ProbeReason reason);
// Wakes and network changes, as against the periodic and manual ticks.
bool isEventReason(ProbeReason reason);

// How an auto-recovery attempt ended. `unverified`: the extension came back up, but the verification
// could not tell (the probes failed while the extension did not answer messages); it is never
// counted as verified.
struct RecoveryOutcome {
    enum class Case { succeeded, failed, probesStillFailing, networkUnreachable, stopped, unverified };
    Case kind = Case::failed;
    // stopped: the sentence shown.
    std::string reason;

    static RecoveryOutcome stopped(std::string reason) { return {Case::stopped, std::move(reason)}; }
    friend bool operator==(const RecoveryOutcome&, const RecoveryOutcome&) = default;
};

struct HeartbeatEvent {
    struct ExtensionStateChanged {
        ExtensionState state;
        friend bool operator==(const ExtensionStateChanged&, const ExtensionStateChanged&) = default;
    };
    struct TickCompleted {
        TickOutcome outcome;
        ProbeReason reason;
        friend bool operator==(const TickCompleted&, const TickCompleted&) = default;
    };
    struct RecoveryFinished {
        RecoveryOutcome outcome;
        friend bool operator==(const RecoveryFinished&, const RecoveryFinished&) = default;
    };
    struct RecoveryStarted {
        friend bool operator==(const RecoveryStarted&, const RecoveryStarted&) = default;
    };
    std::variant<ExtensionStateChanged, TickCompleted, RecoveryFinished, RecoveryStarted> value;

    static HeartbeatEvent extensionStateChanged(ExtensionState state) { return {ExtensionStateChanged{std::move(state)}}; }
    static HeartbeatEvent tickCompleted(TickOutcome outcome, ProbeReason reason) { return {TickCompleted{outcome, reason}}; }
    static HeartbeatEvent recoveryFinished(RecoveryOutcome outcome) { return {RecoveryFinished{std::move(outcome)}}; }
    static HeartbeatEvent recoveryStarted() { return {RecoveryStarted{}}; }
};

struct HeartbeatAction {
    enum class Case { scheduleFollowUp, logActivity, startRecovery, notifyDataPlaneStuck, notifyNetworkUnreachable,
                      withdrawNetworkUnreachableNotice, notifyProxyDown, notifyProxyRecovered };
    Case kind = Case::startRecovery;
    // scheduleFollowUp
    double delay = 0;
    ProbeReason reason = ProbeReason::periodic;
    // logActivity (category extension)
    ActivityLogLevel level = ActivityLogLevel::info;
    std::string title;
    std::optional<std::string> details;

    static HeartbeatAction followUp(double delay, ProbeReason reason) {
        HeartbeatAction a;
        a.kind = Case::scheduleFollowUp;
        a.delay = delay;
        a.reason = reason;
        return a;
    }
    static HeartbeatAction activity(ActivityLogLevel level, std::string title, std::optional<std::string> details) {
        HeartbeatAction a;
        a.kind = Case::logActivity;
        a.level = level;
        a.title = std::move(title);
        a.details = std::move(details);
        return a;
    }
    static HeartbeatAction just(Case kind) {
        HeartbeatAction a;
        a.kind = kind;
        return a;
    }

    // Only the fields of the case take part.
    friend bool operator==(const HeartbeatAction& a, const HeartbeatAction& b);
};

class HeartbeatStateMachine {
public:
    static constexpr int confirmationThreshold = 3;
    static constexpr double eventFollowUpDelay = 15;
    static constexpr double routineFollowUpDelay = 60;
    static constexpr double networkUnreachableNoticeAfter = 300;
    static constexpr double cooldownDuration = 300;
    static constexpr int recoveryBudget = 3;
    static constexpr double budgetWindow = 3600;

    HealthState state;
    std::vector<Date> recoveryHistory;
    int backoffLevel = 0;
    bool hasNotifiedBackoff = false;
    bool hasNotifiedNetworkUnreachable = false;
    bool hasNotifiedProxyDown = false;

    std::vector<HeartbeatAction> handle(const HeartbeatEvent& event, Date now);

    // The back-off by level: 600, 1200, 2400, then 3600 s.
    static double backoffDelay(int level) noexcept;
    // The recoveries started within the budget's window before `now`: how often it was tried, which the
    // notices of a recovery that did not help tell.
    int recoveriesWithinWindow(Date now) const;

private:
    std::vector<HeartbeatAction> dispatch(const HeartbeatEvent& event, Date now);
    std::vector<HeartbeatAction> duringRecovery(const RecoveryOutcome& outcome, Date now);
    std::vector<HeartbeatAction> afterBackgroundRecovery(const RecoveryOutcome& outcome);
    std::vector<HeartbeatAction> inBackoff(TickOutcome outcome, Date now);
    std::vector<HeartbeatAction> tick(const HeartbeatEvent::TickCompleted& tick, Date now);
    std::vector<HeartbeatAction> enterBackoff(Date now, std::string_view reason);
    std::vector<HeartbeatAction> enterNetworkUnreachable(Date now);
    void startRecoveryAt(Date now);
    bool budgetAllows(Date now) const;
    void prune(Date now);
};

} // namespace muvelo
