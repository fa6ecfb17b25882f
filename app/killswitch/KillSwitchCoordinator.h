#pragma once

// The app's one owner of the content-filter configuration and its copy of the routing. It keeps that
// copy equal to the active configuration's routing, publishes the filter's state with the apps the
// store wants protected and the apps the copy protects, reports shortfalls and the end of a hold,
// and installs, puts back and removes the filter. Every operation on the filter configuration runs
// one at a time, in the order queued, on its serial queue. Main actor only.

#include "app/configuration/StoredActiveRouting.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionPool.h"
#include "app/killswitch/KillSwitchConfigurationService.h"
#include "app/shell/SerialAsyncQueue.h"
#include "app/store/ModelContainer.h"
#include "platform/runtime/Task.h"

#include <QObject>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace muvelo {

// Kill-switch apps the filter does not protect now, and why: the filter is off or missing, or MuveloCore,
// which holds the filter, did not answer the last read of it, so nothing confirms that it holds them.
struct KillSwitchShortfall {
    enum class Cause { filterOff, filterMissing, unanswered };
    Cause cause = Cause::filterMissing;
    int apps = 0;
    friend bool operator==(const KillSwitchShortfall&, const KillSwitchShortfall&) = default;
};

// Why an automatic restore runs.
enum class KillSwitchRestoreOccasion { launch, extensionAvailable, proxyStarted };
// "Put back as Muvelo opened", ... (the activity entry's words) and "at launch", ... (the log's).
std::string activityText(KillSwitchRestoreOccasion occasion);
std::string logPhrase(KillSwitchRestoreOccasion occasion);

// Why an install failed; what() is the user-visible description.
class KillSwitchInstallFailure : public std::runtime_error {
public:
    enum class Case { notEnabled, noActiveConfiguration, refused, extensionUnavailable };
    explicit KillSwitchInstallFailure(Case which, KillSwitchFilterState state = KillSwitchFilterState::notInstalled);
    // refused, with what the refusing side said.
    explicit KillSwitchInstallFailure(KillSwitchRefusal refusal);
    Case which() const noexcept { return which_; }
    // For notEnabled: the state the system holds the filter in.
    KillSwitchFilterState state() const noexcept { return state_; }
    // For refused.
    const KillSwitchRefusal& refusal() const noexcept { return refusal_; }
    friend bool operator==(const KillSwitchInstallFailure& a, const KillSwitchInstallFailure& b) {
        return a.which_ == b.which_ && (a.which_ != Case::notEnabled || a.state_ == b.state_) &&
               (a.which_ != Case::refused || a.refusal_ == b.refusal_);
    }

private:
    Case which_;
    KillSwitchFilterState state_;
    KillSwitchRefusal refusal_;
};

// The system still holds the filter configuration after a removal.
class KillSwitchRemovalFailure : public std::runtime_error {
public:
    explicit KillSwitchRemovalFailure(KillSwitchFilterState state);
    KillSwitchFilterState state() const noexcept { return state_; }

private:
    KillSwitchFilterState state_;
};

class KillSwitchCoordinator : public QObject {
    Q_OBJECT

public:
    // What the coordinator reaches outside itself besides the filter configuration.
    class Dependencies {
    public:
        virtual ~Dependencies() = default;
        // Whether the extension can serve as content filter now.
        virtual asio::awaitable<bool> extensionIsAvailable() = 0;
        // Whether the running extension is not this build's and waits for its update.
        virtual bool extensionUpgradePending() = 0;
        // The programs on this computer that serve the given proxies.
        virtual asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO> proxies) = 0;
        // One activity-log entry (info, category extension).
        virtual void recordActivity(std::string title, std::optional<std::string> details) = 0;
        // Handed to the store's routing snapshot.
        virtual std::optional<std::string> readPassword(const ProxyServerProfile& proxy) = 0;
        virtual std::optional<SubscriptionSecrets> subscriptionSecrets(const UUID& subscription) = 0;
    };

    // Budget of each bounded step of the live service, in seconds.
    static constexpr double liveBudget = 10.0;

    // `service`'s filter system, `dependencies` and `consent` outlive the coordinator.
    KillSwitchCoordinator(KillSwitchConfigurationService service, Dependencies& dependencies, KillSwitchConsentMemory& consent,
                          QObject* parent = nullptr);
    ~KillSwitchCoordinator() override;

    // Set by the launch sequence right after the store opened; without one every store read yields nothing.
    void setContainer(std::shared_ptr<ModelContainer> container) { container_ = std::move(container); }

    // Observed state (each signal fires only on a real change).
    std::optional<KillSwitchFilterState> filter() const noexcept { return filter_; }
    int protectedAppCount() const noexcept { return protectedAppCount_; }
    int wantedAppCount() const noexcept { return wantedAppCount_; }
    bool isInstalling() const noexcept { return isInstalling_; }
    // MuveloCore answered the last read of the filter (true until a read fails).
    bool hostAnswers() const noexcept { return hostAnswers_; }
    // A read of the filter's record is under way.
    bool isReadingFilter() const noexcept { return readsUnderWay_ > 0; }
    // Derived.
    std::optional<KillSwitchShortfall> shortfall() const;
    // The copy the filter holds apps by while it is enabled and MuveloCore answers for it.
    std::optional<RoutingConfiguration> heldRouting() const;
    int heldAppCount() const;
    // The copy the filter is known to carry.
    const std::optional<RoutingConfiguration>& carriedRouting() const noexcept { return carriedRouting_; }
    bool heldBackPendingUpgrade() const noexcept { return heldBackPendingUpgrade_; }

    // Where every operation on the filter configuration is queued (installs and removals of other
    // services included).
    SerialAsyncQueue& operations() noexcept { return operations_; }

    // Queued: brings the filter's copy of the routing up to the store (called after every change
    // that can alter the active routing). Never fails.
    platform::runtime::Task<void> refreshFilterRouting();
    // Queued: reads the filter's record and applies it. Never fails.
    platform::runtime::Task<void> reloadFilter();
    // Queued: puts a missing or disabled filter back when the user once allowed it and apps want it.
    platform::runtime::Task<KillSwitchAutoRestore> autoRestore(KillSwitchRestoreOccasion occasion);
    // At launch, once: follows the filter's changes and the app's activation, then reads, restores
    // and rewrites (only reads when the store did not open normally). A second call does nothing.
    platform::runtime::Task<void> start(bool storeOpened);

    // Not queued: callers queue them on operations().
    // Installs or re-enables the filter; fails with KillSwitchInstallFailure or the service's error.
    asio::awaitable<void> installFilter();
    // Removes the filter; fails with KillSwitchRemovalFailure or the service's error.
    asio::awaitable<void> removeFilter();

    // Called by whoever delivers the platform's events (start() connects them when asked to).
    void filterConfigurationChanged();
    void applicationBecameActive();

    // The steps the operations are made of (also for the coordinator's own tests).
    std::optional<StoredActiveRouting> readStoredRouting();
    asio::awaitable<std::optional<RoutingConfiguration>> buildFilterRouting(std::optional<StoredActiveRouting> snapshot);
    asio::awaitable<void> readFilterRecord();
    void apply(const KillSwitchFilterRecord& record);

signals:
    void filterChanged();
    void protectedAppCountChanged();
    void wantedAppCountChanged();
    void isInstallingChanged();
    void hostAnswersChanged();
    // After any of the five above.
    void stateChanged();
    // A shortfall appeared (only reported by filter reads and the start-up).
    void shortfallFound(muvelo::KillSwitchShortfall shortfall);
    void shortfallEnded();
    // The filter no longer holds any app.
    void holdEnded();

private:
    struct Before;
    Before note() const;
    void afterChange(const Before& before);
    void applyFilter(KillSwitchFilterState state, std::optional<RoutingConfiguration> routing);
    void setWantedAppCount(int count);
    void setInstalling(bool installing);
    void noteAnswer();
    // A read of the record that failed: MuveloCore did not answer for the filter; `report` tells of a
    // shortfall that appears.
    void readFailed(bool report);
    // No read of the filter ever answered: taken from MuveloFilter's boot unit where root's holds this user.
    bool adoptBootFilterIfUnread();
    void reportNewShortfall(const std::optional<KillSwitchShortfall>& before);
    asio::awaitable<void> rewriteBody();
    asio::awaitable<KillSwitchAutoRestore> restoreBody(KillSwitchRestoreOccasion occasion);
    asio::awaitable<void> install(std::string title, std::optional<std::string> details);
    asio::awaitable<void> startBody(bool storeOpened);

    KillSwitchConfigurationService service_;
    Dependencies* dependencies_;
    KillSwitchConsentMemory* consent_;
    std::optional<KillSwitchFilterState> filter_;
    int protectedAppCount_ = 0;
    int wantedAppCount_ = 0;
    bool isInstalling_ = false;
    bool hostAnswers_ = true;
    int readsUnderWay_ = 0;
    std::optional<RoutingConfiguration> carriedRouting_;
    bool heldBackPendingUpgrade_ = false;
    std::shared_ptr<ModelContainer> container_;
    SerialAsyncQueue operations_;
    bool started_ = false;
    // Ends with the coordinator: tasks still queued find it gone.
    std::shared_ptr<KillSwitchCoordinator*> alive_;
};

} // namespace muvelo

Q_DECLARE_METATYPE(muvelo::KillSwitchShortfall)
