/*
 * Connects the network state to the notice, the activity log and the stored dismissals. Network
 * changes and a starting proxy pass through a restartable delay into evaluateNow(), while a
 * stopping proxy reports an empty result directly. Each route ends in report(), which feeds the
 * state machine and the record, publishes the visible conflicts and carries out the chosen
 * actions. The dismissed signatures are loaded from defaults on each report, with no copy kept in
 * the monitor.
 */
#include "app/automation/CoexistenceMonitor.h"

#include <nlohmann/json.hpp>

namespace muvelo {

namespace {

// Each change restarts the delay: changes at 0, 1 and 2 seconds lead to one evaluation at about
// 3.5.
constexpr platform::runtime::Seconds recheckDelay{1.5};

} // namespace

CoexistenceMonitor::CoexistenceMonitor(SystemNetworkState& network, CoexistenceNotices& notices, ActivityLogger& activity,
                                       platform::defaults::UserDefaults& defaults, MainActor actor, QObject* parent)
    : QObject(parent), network_(network), notices_(notices), activity_(activity), defaults_(defaults),
      actor_(std::move(actor)) {}

// The token goes first, so a task that still resumes after the cancel finds it expired and leaves
// the monitor alone.
CoexistenceMonitor::~CoexistenceMonitor() {
    alive_.reset();
    if (debounceTask_) debounceTask_->cancel();
}

void CoexistenceMonitor::start(bool proxyRunning) {
    if (isRunning_) return;
    isRunning_ = true;
    network_.start(*this);
    proxyStateChanged(proxyRunning);
}

void CoexistenceMonitor::proxyStateChanged(bool running) {
    proxyRunning_ = running;
    if (running) {
        scheduleRecheck();
        return;
    }
    // A stop drops the pending recheck. The empty report then withdraws a shown notice and logs
    // the all-clear, and the missing list makes the record forget, so the same local proxies are
    // noted again after a restart.
    if (debounceTask_) debounceTask_->cancel();
    report({}, std::nullopt);
}

void CoexistenceMonitor::scheduleRecheck() {
    if (debounceTask_) debounceTask_->cancel();
    std::weak_ptr<bool> alive = alive_;
    platform::runtime::Clock* clock = &actor_.clock();
    // Touches nothing of this before the check: the task may first run after the monitor is gone.
    debounceTask_ = platform::runtime::Task<void>::spawn(actor_.executor(), [this, alive, clock]() -> asio::awaitable<void> {
        const bool slept = co_await platform::runtime::sleepUnlessCancelled(recheckDelay, platform::runtime::ClockKind::continuous, *clock);
        // A false slept means the sleep was cancelled, for instance by a newer recheck that has
        // taken over.
        if (!slept || alive.expired() || !*alive.lock()) co_return;
        evaluateNow();
    });
}

void CoexistenceMonitor::evaluateNow() {
    // A network change or a dismissal can lead here while the proxy is stopped.
    if (!proxyRunning_) {
        report({}, std::nullopt);
        return;
    }
    // Both detections share this snapshot and host test, so they judge the same reading.
    const SystemNetworkSnapshot snapshot = network_.snapshot();
    const CoexistenceDetection::HostTest isThisComputer = network_.thisComputerAddresses();
    const auto isTunnel = [this](std::string_view name) { return network_.isTunnelInterface(name); };
    report(CoexistenceDetection::detectConflicts(snapshot, isThisComputer, isTunnel),
           CoexistenceDetection::systemProxiesOnThisComputer(snapshot, isThisComputer));
}

void CoexistenceMonitor::dismiss(const CoexistenceConflict& conflict) {
    std::set<std::string> dismissed = loadDismissedSignatures(defaults_);
    dismissed.insert(conflict.signature());
    // Saved before evaluating, because report() loads the list afresh and would otherwise still
    // show the conflict.
    saveDismissedSignatures(defaults_, dismissed);
    evaluateNow();
}

void CoexistenceMonitor::report(const std::vector<CoexistenceConflict>& conflicts,
                                const std::optional<std::vector<SystemProxyConflictEndpoint>>& onThisComputer) {
    const std::set<std::string> dismissed = loadDismissedSignatures(defaults_);
    const auto step = stateMachine_.advance(conflicts, dismissed);
    // Whole conflicts are compared, not signatures: a tunnel moving from tun0 to tun1 emits the
    // signal but posts no second notice. The member is assigned first so that a slot reading
    // activeConflicts() gets the new list.
    if (activeConflicts_ != step.visible) {
        activeConflicts_ = step.visible;
        emit activeConflictsChanged();
    }
    for (const auto& action : step.actions) perform(action, dismissed);
    const auto outcome = systemProxyRecord_.update(onThisComputer);
    const Date now = actor_.clock().wallNow();
    using O = SystemProxyOnThisComputerRecord::Outcome::Kind;
    if (outcome.kind == O::changed) {
        activity_.record(ActivityLogLevel::info, ActivityLogCategory::app, "System Proxy on This Computer",
                         SystemProxyOnThisComputerRecord::message(outcome.endpoints), now);
    } else if (outcome.kind == O::cleared) {
        activity_.record(ActivityLogLevel::info, ActivityLogCategory::app, "System Proxy on This Computer Cleared",
                         "No system proxy on this computer is set any more.", now);
    }
}

void CoexistenceMonitor::perform(const CoexistenceAlertStateMachine::Action& action, const std::set<std::string>& dismissed) {
    using K = CoexistenceAlertStateMachine::Action::Kind;
    const Date now = actor_.clock().wallNow();
    switch (action.kind) {
    case K::postNotification: {
        std::string body;
        for (const auto& c : action.conflicts) body += (body.empty() ? "" : "\n") + c.title();
        notices_.post("Muvelo may not work as expected", body);
        break;
    }
    case K::logNewConflicts:
        for (const auto& c : action.conflicts) {
            std::string details = c.title() + " \u2014 " + c.detail();
            // Dismissed conflicts are still logged; this tells the reader of the log why no notice
            // appeared.
            if (dismissed.contains(c.signature())) details += " Not shown: \"Don't remind again\" was chosen for it.";
            activity_.record(ActivityLogLevel::warning, ActivityLogCategory::app, "Coexistence Conflict", details, now);
        }
        break;
    case K::clearDeliveredNotification:
        notices_.withdraw();
        break;
    case K::logAllCleared:
        activity_.record(ActivityLogLevel::info, ActivityLogCategory::app, "Coexistence Conflicts Cleared",
                         "No conflicting system proxy/VPN detected", now);
        break;
    }
}

std::set<std::string> CoexistenceMonitor::loadDismissedSignatures(const platform::defaults::UserDefaults& defaults) {
    const std::optional<Bytes> data = defaults.data(dismissedSignaturesKey);
    if (!data) return {};
    // The last argument turns off exceptions, so malformed text comes back as a discarded value.
    const auto parsed = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return {};
    std::set<std::string> out;
    for (const auto& item : parsed) {
        // One element of another type rejects the whole list, including the strings already
        // collected.
        if (!item.is_string()) return {};
        out.insert(item.get<std::string>());
    }
    return out;
}

void CoexistenceMonitor::saveDismissedSignatures(platform::defaults::UserDefaults& defaults,
                                                 const std::set<std::string>& signatures) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& s : signatures) array.push_back(s); // a set is already in ascending order
    std::string text;
    try {
        text = array.dump();
    } catch (const std::exception&) {
        return; // a signature that is not valid UTF-8 leaves the stored list as it was
    }
    // Replaces the whole stored list, so a caller that adds a signature has to load the old ones
    // first, as dismiss() does.
    defaults.set(dismissedSignaturesKey, Bytes(text.begin(), text.end()));
}

} // namespace muvelo
