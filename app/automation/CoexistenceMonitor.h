#pragma once

// Watches for other network software while the proxy runs: re-evaluates 1.5 seconds after the last
// change of the system's network state (or at once when the proxy stops or a conflict is dismissed),
// keeps the conflicts to show, posts one notice, and records what it found. Main actor only.

#ifndef Q_MOC_RUN
#include "app/activity/ActivityLogger.h"
#include "app/automation/CoexistenceConflict.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Task.h"
#endif

#include <QObject>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

// What the monitor reads of this computer's network.
class SystemNetworkState {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        // On the main actor; one call per burst the platform delivers.
        virtual void networkStateChanged() = 0;
    };
    virtual ~SystemNetworkState() = default;
    // Starts telling `observer` of changes; a second call does nothing. The observer outlives this.
    virtual void start(Observer& observer) = 0;
    virtual SystemNetworkSnapshot snapshot() = 0;
    // A tunnel-kind interface (tun, WireGuard, PPP).
    virtual bool isTunnelInterface(std::string_view name) = 0;
    // Whether an address literal is one of this computer's, read afresh for each evaluation.
    virtual CoexistenceDetection::HostTest thisComputerAddresses() = 0;
};

// The one notice about conflicts.
class CoexistenceNotices {
public:
    virtual ~CoexistenceNotices() = default;
    virtual void post(const std::string& title, const std::string& body) = 0;
    virtual void withdraw() = 0;
};

class CoexistenceMonitor : public QObject, public SystemNetworkState::Observer {
    Q_OBJECT
public:
    static constexpr const char* dismissedSignaturesKey = "com.ravik.Muvelo.coexistenceDismissedSignatures";

    // Everything handed here outlives the monitor.
    CoexistenceMonitor(SystemNetworkState& network, CoexistenceNotices& notices, ActivityLogger& activity,
                       platform::defaults::UserDefaults& defaults, MainActor actor = MainActor::current(),
                       QObject* parent = nullptr);
    ~CoexistenceMonitor() override;

    const std::vector<CoexistenceConflict>& activeConflicts() const noexcept { return activeConflicts_; }

    // Starts watching; the proxy's state at that moment. A second call does nothing.
    void start(bool proxyRunning);
    void proxyStateChanged(bool running);
    void scheduleRecheck();
    void evaluateNow();
    // "Don't remind again": silences the conflict's signature for good and evaluates at once.
    void dismiss(const CoexistenceConflict& conflict);

    void networkStateChanged() override { scheduleRecheck(); }

    // A JSON array of strings; missing or undecodable data reads as none dismissed.
    static std::set<std::string> loadDismissedSignatures(const platform::defaults::UserDefaults& defaults);
    static void saveDismissedSignatures(platform::defaults::UserDefaults& defaults, const std::set<std::string>& signatures);

signals:
    void activeConflictsChanged();

private:
    void report(const std::vector<CoexistenceConflict>& conflicts,
                const std::optional<std::vector<SystemProxyConflictEndpoint>>& onThisComputer);
    void perform(const CoexistenceAlertStateMachine::Action& action, const std::set<std::string>& dismissed);

    SystemNetworkState& network_;
    CoexistenceNotices& notices_;
    ActivityLogger& activity_;
    platform::defaults::UserDefaults& defaults_;
    MainActor actor_;
    std::vector<CoexistenceConflict> activeConflicts_;
    CoexistenceAlertStateMachine stateMachine_;
    SystemProxyOnThisComputerRecord systemProxyRecord_;
    std::optional<platform::runtime::Task<void>> debounceTask_;
    bool isRunning_ = false;
    bool proxyRunning_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace muvelo
