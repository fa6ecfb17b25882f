#pragma once

// The connections page's model: while the page is shown it asks MuveloCore for its connection log
// every 2 seconds, keeps the newest 1000 rows, feeds each new row once to the encrypted-DNS detector,
// and filters the labelled rows by the search terms into the entries the page shows. A poll's rows are
// merged and its entries built on a worker executor, so that a large poll never holds the GUI thread;
// only the labels, which ask the machine, are made on the model's own executor.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "app/connections/ConnectionAppLabel.h"
#include "app/connections/ConnectionSearchFilters.h"
#include "app/connections/EncryptedDNSDetector.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/runtime/LogThrottle.h"
#include "shared/model/OutboundReference.h"
#endif

#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace muvelo {

struct ConnectionDisplayEntry {
    UUID id;
    ConnectionLogDTO log;
    ConnectionAppLabel label;
    std::int64_t mergedCount = 1;
    Date oldestTimestamp;
};

class ConnectionsViewModel : public QObject {
    Q_OBJECT
public:
    // MuveloCore's side of the page: whether it runs, its log, its logging switch.
    class Core {
    public:
        virtual ~Core() = default;
        virtual bool isRunning() const = 0;
        // Throws when the request fails.
        virtual asio::awaitable<std::vector<ConnectionLogDTO>> fetchLogs() = 0;
        virtual asio::awaitable<void> setLogging(bool enabled) = 0;
        // Whether a running MuveloCore takes pushed state now.
        virtual bool acceptsPushes() const { return isRunning(); }
        virtual asio::awaitable<void> setDiscoveryMode(bool enabled, std::optional<OutboundReference> fallback,
                                                       std::optional<Date> expiresAt) = 0;
    };
    // Where the logging switch is kept between launches.
    class Settings {
    public:
        virtual ~Settings() = default;
        virtual std::optional<bool> loggingEnabled() const = 0;
        virtual void setLoggingEnabled(bool enabled) = 0;
        // "DiscoveryFallbackKind" and "DiscoveryFallbackProxyID" as stored.
        virtual std::optional<std::string> discoveryFallbackKind() const = 0;
        virtual std::optional<std::string> discoveryFallbackProxyID() const = 0;
        virtual void setDiscoveryFallback(const std::string& kind, const std::optional<std::string>& proxyID) = 0;
    };

    static constexpr std::size_t maxEntries = 1000;
    static constexpr double pollInterval = 2.0;
    static constexpr double discoveryDuration = 600.0;

    // MuveloCore's side is shared with the pushes the model starts: a push under way keeps it. `builder`
    // (serial) is where a poll's rows are merged and its entries built. The app's own rows are left out:
    // those MuveloCore names by `ownBundleID`, or by `ownExecutablePath` as it names any program outside a
    // bundle.
    ConnectionsViewModel(std::shared_ptr<Core> core, Settings& settings, ConnectionAppLabel::Sources& sources,
                         EncryptedDNSDetector& detector, asio::any_io_executor executor, asio::any_io_executor builder,
                         platform::runtime::Clock& clock, std::string ownBundleID, std::string ownExecutablePath = {},
                         QObject* parent = nullptr);
    ~ConnectionsViewModel() override;

    using Entries = std::vector<ConnectionDisplayEntry>;
    const std::vector<ConnectionLogDTO>& connections() const noexcept { return *connections_; }
    const ConnectionSearchFilters& filters() const noexcept { return filters_; }
    const Entries& filteredEntries() const noexcept { return *filteredEntries_; }
    // The same entries, held for as long as a reader needs them; a rebuild stores a new list.
    std::shared_ptr<const Entries> sharedEntries() const noexcept { return filteredEntries_; }
    // Whether polled rows are still being merged or their entries built.
    bool isBuilding() const noexcept { return draining_; }
    bool isLive() const noexcept { return isLive_; }
    EncryptedDNSDetector& detector() noexcept { return detector_; }
    ConnectionAppLabel::Sources& sources() noexcept { return sources_; }
    platform::runtime::Clock& clock() const noexcept { return clock_; }
    bool isDiscoveryMode() const noexcept { return isDiscoveryMode_; }
    bool isDiscoveryPaused() const noexcept { return isDiscoveryPaused_; }
    bool isChoosingDiscoveryFallback() const noexcept { return isChoosingDiscoveryFallback_; }
    const std::optional<OutboundReference>& discoveryFallback() const noexcept { return discoveryFallback_; }
    const std::optional<Date>& discoveryEndsAt() const noexcept { return discoveryEndsAt_; }
    bool discoveryFollowsDefault() const noexcept { return discoveryFollowsDefault_; }
    // The proxy entry Discovery sends apps without rules through now: only while Discovery is on with a
    // chosen fallback that is an entry. A fallback stored from an earlier Discovery holds nothing.
    std::optional<UUID> discoveryFallbackEntryInUse() const;

    // The stored fallback: "proxy" with a readable id an entry, "proxy" without one block, "block",
    // "direct"; none for an absent or other kind.
    static std::optional<OutboundReference> storedFallback(const std::optional<std::string>& kind,
                                                           const std::optional<std::string>& proxyID);

    void setConnections(std::vector<ConnectionLogDTO> connections);
    // Rebuilds only when the terms differ.
    void setFilters(ConnectionSearchFilters filters);
    void setLive(bool live);
    // The page's rule-naming map; storing it rebuilds nothing by itself.
    void setRuleNames(std::map<UUID, ConnectionAppLabel::RuleNaming> names) { ruleNames_ = std::move(names); }
    const std::map<UUID, ConnectionAppLabel::RuleNaming>& ruleNames() const noexcept { return ruleNames_; }
    void refreshEntries();

    // Turning Discovery on asks for a fallback when `discoveryFallbackApplies`, else follows the
    // configuration's default; off ends it. No reaction while a control change is being applied.
    void setDiscoveryMode(bool on);
    void setDiscoveryPaused(bool paused);
    void setDiscoveryFallbackApplies(bool applies) noexcept { discoveryFallbackApplies_ = applies; }
    void setApplyingControlChange(bool applying) noexcept { isApplyingControlChange_ = applying; }
    void setChoosingDiscoveryFallback(bool choosing);
    void confirmDiscoveryFallback(DiscoveryFallbackKind kind, std::optional<UUID> proxyID);
    // The page reopened the sheet to change the fallback of a running Discovery.
    void setReopeningFallbackSheet(bool reopening) noexcept { isReopeningFallbackSheet_ = reopening; }
    bool isReopeningFallbackSheet() const noexcept { return isReopeningFallbackSheet_; }
    bool discoveryFallbackApplies() const noexcept { return discoveryFallbackApplies_; }

    // MuveloCore's state changed: on reaching running it gets the logging switch, then (when that was
    // answered) the Discovery state.
    void extensionStateChanged(bool running);

    // The page came on screen: (re)starts the one poll loop and re-sends the logging state. Returns the
    // number of this start, with which a page stops only the poll it started.
    std::uint64_t activate();
    // The page went away.
    void deactivate();
    // The page that made start `started` went away: stops the poll unless a later start (another page
    // over this model) has taken it over.
    void deactivate(std::uint64_t started);
    bool isPolling() const noexcept { return polling_.has_value(); }

    // One poll's work on a fetched batch (the loop calls it; so do tests and benchmarks): merged and
    // built on the builder, then stored here, batches in the order they were taken.
    void takeBatch(std::vector<ConnectionLogDTO> rows);

    // One row with its label, as the merging walks them.
    struct LabelledRow {
        const ConnectionLogDTO* row;
        const ConnectionAppLabel* label;
    };
    static constexpr double mergeWindow = 5.0;
    // Filters by the terms (exclusions first, then any one inclusion), then folds similar adjacent rows.
    static std::vector<ConnectionDisplayEntry> buildEntries(const std::vector<ConnectionLogDTO>& rows,
                                                            const std::vector<ConnectionAppLabel>& labels,
                                                            const ConnectionSearchFilters::Partition& partition);
    // Whether `term` occurs, case aside, in the row's app, destination, looked-up name (else its SNI) or
    // the label's names.
    static bool entryMatches(const ConnectionLogDTO& row, const ConnectionAppLabel& label, const QString& term);
    // The similarity key: DNS rows by app, server and name; named rows by app, protocol and SNI; UDP rows
    // by app and IPv4 /16 block; none for the rest, which never merge.
    static std::optional<std::string> mergeKey(const ConnectionLogDTO& row);
    // "a.b" of a destination "a.b.c.d:port" with four decimal pieces.
    static std::optional<std::string> addressBlock(std::string_view destination);
    static std::string directEntryKey(const ConnectionLogDTO& row);
    // Adjacent rows of one key and one label, each at most `window` seconds older than the one before.
    static std::vector<ConnectionDisplayEntry> mergeSimilar(const std::vector<LabelledRow>& pairs, double window);

signals:
    void connectionsChanged();
    void filtersChanged();
    void filteredEntriesChanged();
    void isLiveChanged();
    void discoveryChanged();

private:
    // The loops and pushes may outlive the model: each checks `alive` after every wait.
    asio::awaitable<void> pollLoop(std::weak_ptr<char> alive);
    struct TakenBatch {
        std::shared_ptr<const std::vector<ConnectionLogDTO>> rows;
        // The rows stored directly (not by a batch) before it was taken.
        std::uint64_t directStores = 0;
    };
    asio::awaitable<void> buildBatch(TakenBatch batch, std::weak_ptr<char> alive);
    void storeConnections(std::shared_ptr<const std::vector<ConnectionLogDTO>> connections);
    void publishEntries(std::shared_ptr<const Entries> entries);
    // False when nothing reached MuveloCore: it does not run, or gave no answer.
    static asio::awaitable<bool> sendLogging(std::shared_ptr<Core> core, bool enabled);
    void startLoggingPush(bool enabled);
    void applyDiscoveryModeChange(bool on);
    void startDiscovery(bool followsDefault);
    void armAutoOff();
    void startDiscoveryPush(bool enabled);
    static asio::awaitable<void> sendDiscoveryState(std::shared_ptr<Core> core, bool enabled, std::optional<OutboundReference> fallback,
                                                    std::optional<Date> expiresAt);

    std::shared_ptr<Core> core_;
    Settings& settings_;
    ConnectionAppLabel::Sources& sources_;
    ConnectionAppLabeler labeler_;
    EncryptedDNSDetector& detector_;
    asio::any_io_executor executor_;
    asio::any_io_executor builder_;
    platform::runtime::Clock& clock_;
    std::string ownBundleID_;
    std::string ownExecutablePath_;
    std::shared_ptr<const std::vector<ConnectionLogDTO>> connections_ = std::make_shared<const std::vector<ConnectionLogDTO>>();
    ConnectionSearchFilters filters_;
    std::shared_ptr<const Entries> filteredEntries_ = std::make_shared<const Entries>();
    // Each store of rows by setConnections, and each start of an entries build: a batch taken before a
    // direct store gives way to it, an entries build to a newer one.
    std::uint64_t directStores_ = 0;
    std::uint64_t entriesGeneration_ = 0;
    // Batches taken and not yet built, each after those before it by one task.
    std::deque<TakenBatch> queuedBatches_;
    bool draining_ = false;
    std::map<UUID, ConnectionAppLabel::RuleNaming> ruleNames_;
    // One key for every poll failure: at most one line per 30 seconds.
    LogThrottle pollErrorThrottle_;
    bool isLive_ = true;
    std::optional<platform::runtime::Task<void>> polling_;
    std::uint64_t pollStarts_ = 0;
    bool isDiscoveryMode_ = false;
    bool isDiscoveryPaused_ = false;
    bool isChoosingDiscoveryFallback_ = false;
    bool discoveryFollowsDefault_ = false;
    bool discoveryFallbackApplies_ = true;
    bool isApplyingControlChange_ = false;
    bool isReopeningFallbackSheet_ = false;
    std::optional<OutboundReference> discoveryFallback_;
    std::optional<Date> discoveryEndsAt_;
    std::optional<platform::runtime::Task<void>> autoOff_;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

} // namespace muvelo
