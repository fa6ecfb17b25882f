#pragma once

// The complete uninstall, in two stages. While the app runs: stop the tunnel, remove the tunnel
// configurations and the kill switch's filter, deactivate MuveloCore. When the app quits after that
// stage completed: delete the secrets, the app's data folder, the backups, the user defaults and the
// autostart entry. The deactivation has a deadline and can be cancelled, and a cancel during an
// earlier step stops the run before the next step begins, so the progress sheet can always be left.
// Main actor only.

#include "platform/provider/SystemExtension.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"
#include "shared/runtime/ResumeGate.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

class SettingsActivity;

class UninstallPhase {
public:
    enum class Case { failed, idle, stoppingProxy, removingVPN, deactivatingExtension, cleaningData, completed };
    UninstallPhase(Case phaseCase = Case::idle, std::string message = {})
        : case_(phaseCase), message_(phaseCase == Case::failed ? std::move(message) : std::string()) {}
    static UninstallPhase failed(std::string message) { return {Case::failed, std::move(message)}; }
    Case phaseCase() const noexcept { return case_; }
    const std::string& message() const noexcept { return message_; }
    // The English text the progress sheet shows.
    std::string displayText() const;
    friend bool operator==(const UninstallPhase&, const UninstallPhase&) = default;

private:
    Case case_;
    std::string message_;
};

// What the run-time stage does to the tunnel, its configurations and MuveloCore.
class UninstallPlatform {
public:
    virtual ~UninstallPlatform() = default;
    virtual bool tunnelRunning() = 0;
    virtual asio::awaitable<void> stopTunnel() = 0;
    // True when the tunnel is still stopping after `limit`.
    virtual asio::awaitable<bool> stillStoppingAfter(platform::runtime::Seconds limit) = 0;
    // Every tunnel configuration of the app, each load and removal bounded; throws the first failure.
    virtual asio::awaitable<void> removeTunnelConfigurations() = 0;
    // Through the kill switch's own queue; throws its failure.
    virtual asio::awaitable<void> removeContentFilter() = 0;
    // The answers come to the request's delegate on the main actor.
    virtual void submit(std::shared_ptr<platform::provider::SystemExtensionRequest> request) = 0;
};

// What the quit-time stage deletes besides the files below.
class UninstallDataCleaner {
public:
    virtual ~UninstallDataCleaner() = default;
    // The configuration store's watch stops before any of its files goes.
    virtual void stopStoreWatch() = 0;
    // Every item of the app's two secret services; the (service, status) of each delete that failed.
    virtual std::vector<std::pair<std::string, int>> deleteSecrets() = 0;
    // The archive of configuration backups; reports its own failure.
    virtual void removeBackups() = 0;
    // The app's desktop entry and icons under the data folder; reports its own failure.
    virtual void removeDesktopEntries() = 0;
};

// The files of the app under the user's folders.
struct UninstallFolders {
    std::string dataHome;   // $XDG_DATA_HOME: the app's data folder "muvelo"
    std::string configHome; // $XDG_CONFIG_HOME: the defaults folder "muvelo" and the autostart entry
    std::string stateHome;  // $XDG_STATE_HOME: the folder "muvelo" of MuveloCore's configuration and crash records
};

class UninstallService : public QObject {
    Q_OBJECT
public:
    static constexpr const char* extensionIdentifier = "com.ravik.Muvelo.MuveloCore";
    // Longest wait for the deactivation's answer, approval included.
    static constexpr platform::runtime::Seconds deactivationLimit{60};
    static constexpr platform::runtime::Seconds stopLimit{10};
    // Where the run script installs the program inside the data folder; left for the user.
    static constexpr const char* installFolderName = "install";

    UninstallService(UninstallPlatform& platform, UninstallDataCleaner& cleaner, SettingsActivity& activity,
                     UninstallFolders folders, QObject* parent = nullptr);
    ~UninstallService() override;

    const UninstallPhase& phase() const noexcept { return phase_; }
    bool isUninstalling() const noexcept { return isUninstalling_; }
    // A cancel waits for the step under way to end.
    bool cancelRequested() const noexcept { return cancelRequested_; }

    // The run-time stage; returns at once while a run is in progress; throws the failing step's error.
    asio::awaitable<void> uninstall();
    // Ends a deactivation that is still waiting, through the failure path; during an earlier step, the
    // run takes the failure path once that step has ended. Nothing when no run is under way.
    void cancel();
    // The quit-time stage; only after a completed run-time stage (nothing is removed otherwise).
    void finishAfterQuit();

signals:
    // Also when a cancel is requested.
    void phaseChanged();

private:
    class Delegate;
    void setPhase(UninstallPhase phase);
    asio::awaitable<void> stopProxyService();
    asio::awaitable<void> deactivateSystemExtension();
    void answered(std::optional<std::exception_ptr> error);
    void stopIfCancelled() const;
    void cleanAppData();

    UninstallPlatform& platform_;
    UninstallDataCleaner& cleaner_;
    SettingsActivity& activity_;
    UninstallFolders folders_;
    std::shared_ptr<Delegate> delegate_;
    UninstallPhase phase_;
    bool isUninstalling_ = false;
    bool cancelRequested_ = false;
    std::optional<GatedContinuation<void>> deactivation_;
    std::shared_ptr<platform::runtime::ScheduledWake> deadline_;
};

} // namespace muvelo
