#include "app/connections/ConnectionsViewModel.h"

#include "app/connections/ConnectionLogMerge.h"

#include <QString>

namespace muvelo {

using platform::runtime::Seconds;

ConnectionsViewModel::ConnectionsViewModel(Core& core, Settings& settings, ConnectionAppLabel::Sources& sources,
                                           EncryptedDNSDetector& detector, asio::any_io_executor executor,
                                           platform::runtime::Clock& clock, std::string ownBundleID, QObject* parent)
    : QObject(parent), core_(core), settings_(settings), sources_(sources), labeler_(sources), detector_(detector),
      executor_(std::move(executor)), clock_(clock), ownBundleID_(std::move(ownBundleID)),
      isLive_(settings.loggingEnabled().value_or(true)),
      discoveryFallback_(storedFallback(settings.discoveryFallbackKind(), settings.discoveryFallbackProxyID())) {}

std::optional<OutboundReference> ConnectionsViewModel::storedFallback(const std::optional<std::string>& kind,
                                                                      const std::optional<std::string>& proxyID) {
    if (!kind) return std::nullopt;
    const auto parsed = discoveryFallbackKindFromRawValue(*kind);
    if (!parsed) return std::nullopt;
    return OutboundReference::fromDiscoveryFallback(*parsed, proxyID ? UUID::fromString(*proxyID) : std::nullopt);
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
        if (!slept || alive.expired()) co_return;
        setDiscoveryMode(false);
    });
}

void ConnectionsViewModel::startDiscoveryPush(bool enabled) {
    const std::optional<OutboundReference> fallback =
        discoveryFollowsDefault_ ? std::optional(OutboundReference::direct()) : discoveryFallback_;
    const std::optional<Date> expiresAt = enabled ? discoveryEndsAt_ : std::nullopt;
    platform::runtime::Task<void>::spawn(executor_, [core = &core_, enabled, fallback, expiresAt]() {
        return sendDiscoveryState(*core, enabled, fallback, expiresAt);
    });
}

asio::awaitable<void> ConnectionsViewModel::sendDiscoveryState(Core& core, bool enabled, std::optional<OutboundReference> fallback,
                                                               std::optional<Date> expiresAt) {
    if (!core.isRunning() || !core.acceptsPushes()) co_return;
    try {
        co_await core.setDiscoveryMode(enabled, std::move(fallback), expiresAt);
    } catch (const std::exception&) {
        // Nothing is reverted: the next activation sends the state again.
    }
}

void ConnectionsViewModel::setConnections(std::vector<ConnectionLogDTO> connections) {
    connections_ = std::move(connections);
    knownIDs_.clear();
    for (const ConnectionLogDTO& row : connections_) knownIDs_.insert(row.id);
    emit connectionsChanged();
    refreshEntries();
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
    // Not awaited, and never touching the model: MuveloCore's side outlives it.
    platform::runtime::Task<void>::spawn(executor_, [core = &core_, enabled]() { return sendLogging(*core, enabled); });
}

void ConnectionsViewModel::refreshEntries() {
    const std::vector<ConnectionAppLabel> labels = labeler_.labels(connections_, ruleNames_);
    filteredEntries_ = buildEntries(connections_, labels, filters_.partitioned());
    emit filteredEntriesChanged();
}

void ConnectionsViewModel::activate() {
    if (polling_) polling_->cancel();
    std::weak_ptr<char> alive = alive_;
    polling_ = platform::runtime::Task<void>::spawn(executor_, [this, alive]() { return pollLoop(alive); });
    startLoggingPush(isLive_);
    startDiscoveryPush(isDiscoveryMode_ && !isDiscoveryPaused_);
}

void ConnectionsViewModel::deactivate() {
    if (polling_) polling_->cancel();
    polling_.reset();
}

asio::awaitable<void> ConnectionsViewModel::sendLogging(Core& core, bool enabled) {
    if (!core.isRunning()) co_return;
    try {
        co_await core.setLogging(enabled);
    } catch (const std::exception&) {
        // Nothing is reverted: the next activation sends the switch again.
    }
}

asio::awaitable<void> ConnectionsViewModel::pollLoop(std::weak_ptr<char> alive) {
    if (alive.expired()) co_return;
    platform::runtime::Clock& clock = clock_;
    for (;;) {
        const bool slept = co_await platform::runtime::sleepUnlessCancelled(Seconds(pollInterval),
                                                                            platform::runtime::ClockKind::continuous, clock);
        if (!slept || alive.expired()) co_return;
        if (!isLive_ || isDiscoveryPaused_ || !core_.isRunning()) continue;
        std::vector<ConnectionLogDTO> rows;
        Core& core = core_;
        bool failed = false;
        try {
            rows = co_await core.fetchLogs();
        } catch (const std::exception&) {
            // A failed poll shows nothing new; the next one tries again.
            failed = true;
        }
        if (alive.expired()) co_return;
        if (failed) continue;
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        if (cancelled || alive.expired()) co_return;
        takeBatch(rows);
    }
}

void ConnectionsViewModel::takeBatch(const std::vector<ConnectionLogDTO>& rows) {
    std::vector<ConnectionLogDTO> kept;
    kept.reserve(rows.size());
    std::unordered_set<UUID> seenInBatch;
    for (const ConnectionLogDTO& row : rows) {
        if (row.bundleID == ownBundleID_) continue;
        if (!knownIDs_.contains(row.id) && seenInBatch.insert(row.id).second) detector_.ingest(row);
        kept.push_back(row);
    }
    if (kept.empty()) return;
    setConnections(mergeConnectionLogs(kept, connections_, maxEntries));
}

namespace {

bool rowMatches(const ConnectionLogDTO& row, const ConnectionAppLabel& label, const QString& value) {
    const auto has = [&](const std::string& text) {
        return QString::fromStdString(text).contains(value, Qt::CaseInsensitive);
    };
    if (has(row.bundleID) || has(row.destination)) return true;
    if (row.dnsLookup) {
        if (has(row.dnsLookup->name)) return true;
    } else if (row.sniHostname && has(*row.sniHostname)) {
        return true;
    }
    for (const std::string& name : label.searchableNames) {
        if (has(name)) return true;
    }
    return false;
}

} // namespace

std::vector<ConnectionDisplayEntry> ConnectionsViewModel::buildEntries(const std::vector<ConnectionLogDTO>& rows,
                                                                       const std::vector<ConnectionAppLabel>& labels,
                                                                       const ConnectionSearchFilters::Partition& partition) {
    std::vector<QString> includes, excludes;
    for (const std::string& value : partition.includes) includes.push_back(QString::fromStdString(value));
    for (const std::string& value : partition.excludes) excludes.push_back(QString::fromStdString(value));
    std::vector<ConnectionDisplayEntry> entries;
    entries.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size() && i < labels.size(); ++i) {
        const ConnectionLogDTO& row = rows[i];
        if (!partition.terms.empty()) {
            bool dropped = false;
            for (const QString& value : excludes) {
                if (rowMatches(row, labels[i], value)) { dropped = true; break; }
            }
            if (dropped) continue;
            if (!includes.empty()) {
                bool kept = false;
                for (const QString& value : includes) {
                    if (rowMatches(row, labels[i], value)) { kept = true; break; }
                }
                if (!kept) continue;
            }
        }
        // Least version: every row is its own entry (folding similar rows comes with the page model).
        entries.push_back(ConnectionDisplayEntry{row.id, row, labels[i], 1, row.timestamp});
    }
    return entries;
}

} // namespace muvelo
