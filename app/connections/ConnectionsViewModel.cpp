#include "app/connections/ConnectionsViewModel.h"

#include "app/connections/ConnectionLogMerge.h"
#include "app/shell/AppLog.h"
#include "shared/ipc/IPCError.h"

#include <QString>

namespace muvelo {

using platform::runtime::Seconds;

ConnectionsViewModel::ConnectionsViewModel(std::shared_ptr<Core> core, Settings& settings, ConnectionAppLabel::Sources& sources,
                                           EncryptedDNSDetector& detector, asio::any_io_executor executor,
                                           asio::any_io_executor builder, platform::runtime::Clock& clock,
                                           std::string ownBundleID, std::string ownExecutablePath, QObject* parent)
    : QObject(parent), core_(std::move(core)), settings_(settings), sources_(sources), labeler_(sources), detector_(detector),
      executor_(std::move(executor)), builder_(std::move(builder)), clock_(clock), ownBundleID_(std::move(ownBundleID)),
      ownExecutablePath_(std::move(ownExecutablePath)),
      pollErrorThrottle_(Seconds(30), clock), isLive_(settings.loggingEnabled().value_or(true)),
      discoveryFallback_(storedFallback(settings.discoveryFallbackKind(), settings.discoveryFallbackProxyID())) {}

std::optional<OutboundReference> ConnectionsViewModel::storedFallback(const std::optional<std::string>& kind,
                                                                      const std::optional<std::string>& proxyID) {
    if (!kind) return std::nullopt;
    const auto parsed = discoveryFallbackKindFromRawValue(*kind);
    if (!parsed) return std::nullopt;
    return OutboundReference::fromDiscoveryFallback(*parsed, proxyID ? UUID::fromString(*proxyID) : std::nullopt);
}

std::optional<UUID> ConnectionsViewModel::discoveryFallbackEntryInUse() const {
    if (!isDiscoveryMode_ || discoveryFollowsDefault_ || !discoveryFallback_) return std::nullopt;
    return discoveryFallback_->entryID();
}

ConnectionsViewModel::~ConnectionsViewModel() {
    if (polling_) polling_->cancel();
    if (autoOff_) autoOff_->cancel();
}

void ConnectionsViewModel::setDiscoveryMode(bool on) {
    const bool old = isDiscoveryMode_;
    isDiscoveryMode_ = on;
    if (on == old) return;
    emit discoveryChanged();
    if (isApplyingControlChange_) return;
    std::weak_ptr<char> alive = alive_;
    platform::runtime::Task<void>::spawn(executor_, [this, alive, on]() -> asio::awaitable<void> {
        if (!alive.expired()) applyDiscoveryModeChange(on);
        co_return;
    });
}

void ConnectionsViewModel::applyDiscoveryModeChange(bool on) {
    if (on) {
        if (discoveryFallbackApplies_) {
            setChoosingDiscoveryFallback(true);
            return;
        }
        startDiscovery(true);
        startDiscoveryPush(true);
        return;
    }
    setDiscoveryPaused(false);
    if (autoOff_) autoOff_->cancel();
    autoOff_.reset();
    discoveryEndsAt_.reset();
    emit discoveryChanged();
    startDiscoveryPush(false);
}

void ConnectionsViewModel::setDiscoveryPaused(bool paused) {
    if (paused == isDiscoveryPaused_) return;
    isDiscoveryPaused_ = paused;
    if (paused) {
        if (autoOff_) autoOff_->cancel();
        autoOff_.reset();
        discoveryEndsAt_.reset();
        emit discoveryChanged();
        startDiscoveryPush(false);
    } else if (isDiscoveryMode_) {
        armAutoOff();
        emit discoveryChanged();
        startDiscoveryPush(true);
    } else {
        emit discoveryChanged();
    }
}

void ConnectionsViewModel::setChoosingDiscoveryFallback(bool choosing) {
    if (choosing == isChoosingDiscoveryFallback_) return;
    isChoosingDiscoveryFallback_ = choosing;
    emit discoveryChanged();
}

void ConnectionsViewModel::confirmDiscoveryFallback(DiscoveryFallbackKind kind, std::optional<UUID> proxyID) {
    const OutboundReference fallback = OutboundReference::fromDiscoveryFallback(kind, proxyID);
    discoveryFallback_ = fallback;
    const std::string word = fallback.isEntry() ? "proxy" : fallback.isDirect() ? "direct" : "block";
    settings_.setDiscoveryFallback(word, fallback.entryID() ? std::optional(fallback.entryID()->uuidString()) : std::nullopt);
    setChoosingDiscoveryFallback(false);
    isReopeningFallbackSheet_ = false;
    startDiscovery(false);
    startDiscoveryPush(true);
}

void ConnectionsViewModel::startDiscovery(bool followsDefault) {
    discoveryFollowsDefault_ = followsDefault;
    setConnections({});
    setDiscoveryPaused(false);
    if (!isLive_) setLive(true);
    armAutoOff();
    emit discoveryChanged();
}

void ConnectionsViewModel::armAutoOff() {
    discoveryEndsAt_ = clock_.wallNow().addingTimeInterval(discoveryDuration);
    if (autoOff_) autoOff_->cancel();
    std::weak_ptr<char> alive = alive_;
    platform::runtime::Clock* clock = &clock_;
    autoOff_ = platform::runtime::Task<void>::spawn(executor_, [this, alive, clock]() -> asio::awaitable<void> {
        const bool slept = co_await platform::runtime::sleepUnlessCancelled(Seconds(discoveryDuration),
                                                                            platform::runtime::ClockKind::continuous, *clock);
        if (!slept) co_return;
        AppLog::ui().info("Discovery turned off at its time limit");
        if (alive.expired()) co_return;
        setDiscoveryMode(false);
    });
}

void ConnectionsViewModel::startDiscoveryPush(bool enabled) {
    const std::optional<OutboundReference> fallback =
        discoveryFollowsDefault_ ? std::optional(OutboundReference::direct()) : discoveryFallback_;
    const std::optional<Date> expiresAt = enabled ? discoveryEndsAt_ : std::nullopt;
    platform::runtime::Task<void>::spawn(executor_, [core = core_, enabled, fallback, expiresAt]() {
        return sendDiscoveryState(core, enabled, fallback, expiresAt);
    });
}

asio::awaitable<void> ConnectionsViewModel::sendDiscoveryState(std::shared_ptr<Core> core, bool enabled,
                                                               std::optional<OutboundReference> fallback,
                                                               std::optional<Date> expiresAt) {
    if (!core->isRunning() || !core->acceptsPushes()) co_return;
    const std::string kind = !fallback ? "-" : fallback->isEntry() ? "proxy" : fallback->isDirect() ? "direct" : "block";
    try {
        co_await core->setDiscoveryMode(enabled, std::move(fallback), expiresAt);
        AppLog::ipc().debug(PubLog::formatEvent("connections-set-discovery-mode",
                                                std::string("enabled=") + (enabled ? "true" : "false") + " kind=" + kind));
    } catch (const std::exception& error) {
        // Nothing is reverted or retried: the next push sends the state again.
        AppLog::ipc().errorEvent("connections-set-discovery-mode-failed", error.what());
    }
}

void ConnectionsViewModel::setConnections(std::vector<ConnectionLogDTO> connections) {
    ++directStores_;
    storeConnections(std::make_shared<const std::vector<ConnectionLogDTO>>(std::move(connections)));
    refreshEntries();
}

void ConnectionsViewModel::storeConnections(std::shared_ptr<const std::vector<ConnectionLogDTO>> connections) {
    connections_ = std::move(connections);
    emit connectionsChanged();
}

void ConnectionsViewModel::publishEntries(std::shared_ptr<const Entries> entries) {
    filteredEntries_ = std::move(entries);
    emit filteredEntriesChanged();
}

void ConnectionsViewModel::setFilters(ConnectionSearchFilters filters) {
    const bool termsChanged = filters.terms != filters_.terms;
    const bool changed = filters != filters_;
    filters_ = std::move(filters);
    if (changed) emit filtersChanged();
    if (termsChanged) refreshEntries();
}

void ConnectionsViewModel::setLive(bool live) {
    if (live == isLive_) return;
    isLive_ = live;
    settings_.setLoggingEnabled(live);
    emit isLiveChanged();
    startLoggingPush(live);
}

void ConnectionsViewModel::startLoggingPush(bool enabled) {
    // Not awaited, and never touching the model, which may be gone before it ends.
    platform::runtime::Task<void>::spawn(executor_, [core = core_, enabled]() -> asio::awaitable<void> {
        (void)co_await sendLogging(core, enabled);
    });
}

void ConnectionsViewModel::refreshEntries() {
    ++entriesGeneration_;
    const std::vector<ConnectionAppLabel> labels = labeler_.labels(*connections_, ruleNames_);
    publishEntries(std::make_shared<const Entries>(buildEntries(*connections_, labels, filters_.partitioned())));
}

std::uint64_t ConnectionsViewModel::activate() {
    if (polling_) polling_->cancel();
    std::weak_ptr<char> alive = alive_;
    polling_ = platform::runtime::Task<void>::spawn(executor_, [this, alive]() { return pollLoop(alive); });
    startLoggingPush(isLive_);
    startDiscoveryPush(isDiscoveryMode_ && !isDiscoveryPaused_);
    return ++pollStarts_;
}

void ConnectionsViewModel::deactivate() {
    if (polling_) polling_->cancel();
    polling_.reset();
}

void ConnectionsViewModel::deactivate(std::uint64_t started) {
    if (started == pollStarts_) deactivate();
}

asio::awaitable<bool> ConnectionsViewModel::sendLogging(std::shared_ptr<Core> core, bool enabled) {
    if (!core->isRunning()) co_return false;
    try {
        co_await core->setLogging(enabled);
        AppLog::ipc().debug(PubLog::formatEvent("connections-set-logging", std::string("enabled=") + (enabled ? "true" : "false")));
        co_return true;
    } catch (const IPCError& error) {
        // Nothing is reverted: the next showing, switch or start sends the switch again.
        AppLog::ipc().errorEvent("connections-set-logging-failed", error.what());
        using C = IPCError::Case;
        const C reason = error.errorCase();
        co_return !(reason == C::timeout || reason == C::notConnected || reason == C::extensionNotRunning || reason == C::noReply);
    } catch (const std::exception& error) {
        AppLog::ipc().errorEvent("connections-set-logging-failed", error.what());
        co_return true;
    }
}

void ConnectionsViewModel::extensionStateChanged(bool running) {
    if (!running) return;
    std::weak_ptr<char> alive = alive_;
    platform::runtime::Task<void>::spawn(executor_, [this, alive]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        const std::shared_ptr<Core> core = core_;
        const bool reached = co_await sendLogging(core, isLive_);
        // An extension that gave no answer is not asked for Discovery too.
        if (!reached || alive.expired()) co_return;
        const bool enabled = isDiscoveryMode_ && !isDiscoveryPaused_;
        const std::optional<OutboundReference> fallback =
            discoveryFollowsDefault_ ? std::optional(OutboundReference::direct()) : discoveryFallback_;
        co_await sendDiscoveryState(core, enabled, fallback, enabled ? discoveryEndsAt_ : std::nullopt);
    });
}

asio::awaitable<void> ConnectionsViewModel::pollLoop(std::weak_ptr<char> alive) {
    if (alive.expired()) co_return;
    platform::runtime::Clock& clock = clock_;
    // The page's first poll comes at once; each later one 2 seconds after the previous one ended.
    for (;;) {
        const bool stopped = co_await platform::runtime::isTaskCancelled();
        if (stopped || alive.expired()) co_return;
        if (isLive_ && !isDiscoveryPaused_ && core_->isRunning()) {
            std::vector<ConnectionLogDTO> rows;
            const std::shared_ptr<Core> core = core_;
            std::optional<std::string> failure;
            try {
                rows = co_await core->fetchLogs();
            } catch (const std::exception& error) {
                // A failed poll shows nothing new; the next one tries again.
                failure = error.what();
            }
            if (alive.expired()) co_return;
            if (failure) {
                if (pollErrorThrottle_.shouldLog("")) AppLog::ipc().errorEvent("connections-poll-failed", *failure);
            } else {
                // A poll already under way still brings its rows in.
                takeBatch(std::move(rows));
            }
        }
        const bool slept = co_await platform::runtime::sleepUnlessCancelled(Seconds(pollInterval),
                                                                            platform::runtime::ClockKind::continuous, clock);
        if (!slept || alive.expired()) co_return;
    }
}

namespace {

// A batch merged over the rows shown when it was taken: the rows that then show (none when the batch
// kept nothing) and which of the batch's rows the detector reads, in their order.
struct MergedBatch {
    std::shared_ptr<const std::vector<ConnectionLogDTO>> merged;
    std::vector<std::size_t> detected;
};

MergedBatch mergeBatch(const std::vector<ConnectionLogDTO>& rows, const std::vector<ConnectionLogDTO>& current,
                       const std::string& ownBundleID, const std::string& ownExecutablePath) {
    MergedBatch result;
    std::unordered_set<UUID> known;
    known.reserve(current.size());
    for (const ConnectionLogDTO& row : current) known.insert(row.id);
    std::unordered_set<UUID> seenInBatch;
    std::vector<ConnectionLogDTO> kept;
    kept.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ConnectionLogDTO& row = rows[i];
        if (row.bundleID == ownBundleID) continue;
        if (!ownExecutablePath.empty() && (row.appPath == ownExecutablePath || row.bundleID == ownExecutablePath)) continue;
        // Each new row once; one the detector would pass over at once is not handed to it.
        if (!known.contains(row.id) && seenInBatch.insert(row.id).second && !EncryptedDNSDetector::isSystemResolver(row) &&
            EncryptedDNSDetector::weight(row) != 0) {
            result.detected.push_back(i);
        }
        kept.push_back(row);
    }
    if (!kept.empty()) {
        result.merged = std::make_shared<const std::vector<ConnectionLogDTO>>(
            mergeConnectionLogs(kept, current, ConnectionsViewModel::maxEntries));
    }
    return result;
}

} // namespace

void ConnectionsViewModel::takeBatch(std::vector<ConnectionLogDTO> rows) {
    queuedBatches_.push_back({std::make_shared<const std::vector<ConnectionLogDTO>>(std::move(rows)), directStores_});
    if (draining_) return;
    draining_ = true;
    std::weak_ptr<char> alive = alive_;
    platform::runtime::Task<void>::spawn(executor_, [this, alive]() -> asio::awaitable<void> {
        while (!alive.expired() && !queuedBatches_.empty()) {
            auto next = std::move(queuedBatches_.front());
            queuedBatches_.pop_front();
            co_await buildBatch(std::move(next), alive);
        }
        if (!alive.expired()) draining_ = false;
    });
}

asio::awaitable<void> ConnectionsViewModel::buildBatch(TakenBatch taken, std::weak_ptr<char> alive) {
    const auto rows = taken.rows;
    auto merge = [rows, current = connections_, own = ownBundleID_, ownPath = ownExecutablePath_]() -> asio::awaitable<MergedBatch> {
        co_return mergeBatch(*rows, *current, own, ownPath);
    };
    MergedBatch batch = co_await platform::runtime::runOn(builder_, merge);
    if (alive.expired()) co_return;
    for (std::size_t index : batch.detected) detector_.ingest((*rows)[index]);
    // Rows stored since it was taken (a clear, a new Discovery) came after this batch and replace what it gave.
    if (!batch.merged || taken.directStores != directStores_) co_return;
    storeConnections(std::move(batch.merged));

    const std::uint64_t ticket = ++entriesGeneration_;
    auto labels = std::make_shared<const std::vector<ConnectionAppLabel>>(labeler_.labels(*connections_, ruleNames_));
    auto build = [shown = connections_, labels, partition = filters_.partitioned()]() -> asio::awaitable<std::shared_ptr<const Entries>> {
        co_return std::make_shared<const Entries>(buildEntries(*shown, *labels, partition));
    };
    std::shared_ptr<const Entries> entries = co_await platform::runtime::runOn(builder_, build);
    // A rebuild started meanwhile (new terms, new rows) shows a newer state.
    if (alive.expired() || ticket != entriesGeneration_) co_return;
    publishEntries(std::move(entries));
}

} // namespace muvelo
