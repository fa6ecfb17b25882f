/*
 * Counts bytes and connections into hourly rows per attribution and per host, and packs them into
 * numbered batches that a reader fetches and then confirms with a cursor. Open meters are
 * registered here and read at each seal, while finished or reattributed meters add their counts at
 * once. A seal runs from the timer, when rows outgrow their limits and on each collect(); it moves
 * the open rows into batches and merges unsent batches when too many pile up. One mutex guards
 * rows, batches and totals, and meter state is reached through withState while it is held.
 */
#include "shared/traffic/TrafficLedger.h"

#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Timer.h"
#include "shared/traffic/TrafficHashing.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace muvelo {

namespace rt = platform::runtime;

// The seal timer's side. The timer's handler reaches the ledger only through here, so a ledger that is
// gone (or going) makes it do nothing.
struct TrafficLedger::TimerState {
    TimerState(TrafficLedger* owner, double delay, rt::Clock& clock)
        : ledger(owner), sealSeconds(delay), queue("com.ravik.Muvelo.traffic-ledger", rt::Executor::shared().executor(), clock) {}

    // Held while the handler uses `ledger` and while the destructor clears it, so the ledger can't
    // go away in the middle of a seal. It is taken before the ledger's own mutex_, never after it.
    std::mutex mutex;
    TrafficLedger* ledger;  // cleared when the ledger goes
    const double sealSeconds;
    rt::SerialQueue queue;
    rt::Timer timer;  // only on `queue`
};

// Sequence numbers mean something only within one ledger. The random epoch lets collect() tell a
// cursor that came from another one.
TrafficLedger::TrafficLedger(std::function<Date()> now, Limits limits, bool schedulesSealing, rt::Clock& clock)
    : epoch_(UUID::random()), now_(std::move(now)), limits_(limits), schedulesSealing_(schedulesSealing), clock_(clock) {}

TrafficLedger::~TrafficLedger() {
    if (timer_) {
        // Waits for a handler that is already sealing. One that runs later finds null and does
        // nothing.
        std::lock_guard guard(timer_->mutex);
        timer_->ledger = nullptr;
    }
}

std::int64_t TrafficLedger::hourOf(Date date) {
    // A plain cast would round toward zero. With floor, 7199 seconds is hour 1, 7200 is hour 2,
    // and one second before 1970 is hour -1, not 0.
    return static_cast<std::int64_t>(std::floor(date.timeIntervalSince1970() / 3600.0));
}

std::size_t TrafficLedger::RowKeyHash::operator()(const RowKey& key) const noexcept {
    std::size_t seed = 0;
    traffic_hash::combineValue(seed, key.hour);
    traffic_hash::combineValue(seed, key.attribution);
    return seed;
}

std::size_t TrafficLedger::HostKeyHash::operator()(const HostKey& key) const noexcept {
    std::size_t seed = 0;
    traffic_hash::combineValue(seed, key.hour);
    traffic_hash::combineValue(seed, key.process);
    traffic_hash::combineValue(seed, key.ruleID);
    traffic_hash::combineValue(seed, key.exitID);
    traffic_hash::combineValue(seed, key.host);
    return seed;
}

std::size_t TrafficLedger::ExitKeyHash::operator()(const ExitKey& key) const noexcept {
    std::size_t seed = 0;
    // The outcome is part of the key because direct and directFallback bytes can both lack an exit
    // ID and are still listed apart.
    traffic_hash::combine(seed, static_cast<std::size_t>(key.outcome));
    traffic_hash::combineValue(seed, key.exitID);
    return seed;
}

void TrafficLedger::setConfigurationID(std::optional<UUID> id) {
    std::lock_guard lock(mutex_);
    // Attributions already handed out keep their old ID. The new one is stamped on those shared or
    // recorded from now on.
    configurationID_ = id;
}

std::optional<UUID> TrafficLedger::configurationID() const {
    std::lock_guard lock(mutex_);
    return configurationID_;
}

std::shared_ptr<const TrafficAttribution> TrafficLedger::sharedAttribution(std::optional<TrafficAttribution> attribution) {
    std::lock_guard lock(mutex_);
    return sharedLocked(std::move(attribution));
}

// Call with mutex_ held. Equal attributions get one shared object, found in a short list kept with
// the latest used first.
std::shared_ptr<const TrafficAttribution> TrafficLedger::sharedLocked(std::optional<TrafficAttribution> attribution) {
    if (!attribution) return nullptr;
    // Stamped before the search, because equality includes this ID: entries kept from another
    // configuration no longer match.
    attribution->configurationID = configurationID_;
    auto& kept = sharedAttributions_;
    const auto found = std::find_if(kept.begin(), kept.end(), [&](const auto& held) { return *held == *attribution; });
    std::shared_ptr<const TrafficAttribution> shared;
    if (found != kept.end()) {
        // Copied out before the erase ends the iterator. The insert below then puts it back at the
        // front.
        shared = *found;
        kept.erase(found);
    } else {
        shared = std::make_shared<const TrafficAttribution>(std::move(*attribution));
        // The back is the entry unused for longest. Only the list's reference goes; a meter that
        // still holds the attribution keeps it alive.
        if (kept.size() == kSharedAttributions) kept.pop_back();
    }
    kept.insert(kept.begin(), shared);
    return shared;
}

namespace {

void addCounts(TrafficCounts& into, const TrafficCounts& counts) {
    into.up += counts.up;
    into.down += counts.down;
    into.connections += counts.connections;
}

void addDropped(std::optional<TrafficDropped>& into, std::uint64_t up, std::uint64_t down, std::int64_t hour) {
    if (!into) {
        into = TrafficDropped{up, down, hour};
        return;
    }
    into->up += up;
    into->down += down;
    // One report covers several dropped hours, so it carries the earliest: hours 12 and 10 give
    // 10.
    into->sinceHour = std::min(into->sinceHour, hour);
}

} // namespace

// Call with mutex_ held. The row always gets the counts; the host row is an extra, coarser
// breakdown, made only when the host is known.
void TrafficLedger::add(const TrafficCounts& counts, const TrafficAttribution& attribution,
                        const std::optional<std::string>& host, std::int64_t hour) {
    addCounts(rows_[RowKey{hour, attribution}], counts);
    if (!host) {
        return;
    }
    HostKey key{hour, attribution.process, attribution.ruleID, attribution.exitID, *host};
    // The cap is on distinct keys per hour, not on host names, so one host used by two processes
    // takes two places. With hostsPerHour at 2, keys A and B get their own rows, a third goes to
    // "(other)", and A still counts on its own row afterwards.
    auto& seen = hostsSeen_[hour];
    if (!seen.contains(key)) {
        if (seen.size() < limits_.hostsPerHour) {
            seen.insert(key);
        } else {
            key.host = "(other)";
        }
    }
    addCounts(hosts_[key], counts);
}

// Holds the bytes of flows that ended or changed attribution, so live() still includes them once
// the meter no longer does. Sealing leaves these totals alone.
void TrafficLedger::retire(const TrafficAttribution& attribution, std::uint64_t up, std::uint64_t down) {
    retired_.up += up;
    retired_.down += down;
    auto& exit = retiredExits_[ExitKey{attribution.outcome, attribution.exitID}];
    exit.up += up;
    exit.down += down;
}

void TrafficLedger::sealIfFull() {
    if (rows_.size() > limits_.keptRows || hosts_.size() > limits_.keptHostRows) {
        sealLocked(now_());
    }
}

void TrafficLedger::registerMeter(const std::shared_ptr<FlowTrafficMeter>& meter) {
    {
        std::lock_guard lock(mutex_);
        // The closed test and the registered mark share one withState call, and mutex_ is held
        // until the meter is in the map. So finish() either came first and the meter is left out,
        // or comes later and finds it there.
        const bool open = meter->withState([](FlowTrafficMeter::State& state) {
            if (state.closed) return false;
            state.registered = true;
            return true;
        });
        if (open) {
            meters_.emplace(meter.get(), meter);
        }
    }
    // Outside the block, because armSealing() locks mutex_ itself.
    armSealing();
}

bool TrafficLedger::finish(FlowTrafficMeter& meter) {
    std::lock_guard lock(mutex_);
    // The map may hold the last reference: the meter stays alive through `meter` until the call returns.
    auto held = meters_.extract(&meter);
    std::vector<FlowTrafficMeter::Counted> counted;
    std::vector<FlowTrafficMeter::Totals> totals;
    const bool closedNow = meter.withState([&](FlowTrafficMeter::State& state) {
        if (state.closed) return false;
        state.closed = true;
        // A meter that was never registered is only marked closed: nothing is collected and the
        // call returns false.
        if (state.registered) {
            counted = state.collect(meter.countsConnectionWithoutBytes());
            totals = state.totals();
        }
        return true;
    });
    // A second finish of the same meter ends here, so its bytes are not retired twice.
    if (!closedNow) {
        return false;
    }
    // Counts are booked to the hour they are collected in: bytes relayed at 10:59 UTC and
    // collected at 11:01 go to the hour that starts at 11:00.
    const std::int64_t hour = hourOf(now_());
    for (const auto& entry : counted) add(entry.counts, entry.attribution, meter.host(), hour);
    for (const auto& entry : totals) retire(entry.attribution, entry.up, entry.down);
    sealIfFull();
    return !counted.empty();
}

void TrafficLedger::record(const std::vector<FlowTrafficMeter::Counted>& counted,
                           const std::vector<FlowTrafficMeter::Totals>& totals, const std::optional<std::string>& host) {
    {
        std::lock_guard lock(mutex_);
        const std::int64_t hour = hourOf(now_());
        for (const auto& entry : counted) add(entry.counts, entry.attribution, host, hour);
        for (const auto& entry : totals) retire(entry.attribution, entry.up, entry.down);
        // The totals above are retired even when no new counts came, but then no row has changed
        // and there is nothing to seal.
        if (counted.empty()) return;
        sealIfFull();
    }
    armSealing();
}

void TrafficLedger::reattribute(FlowTrafficMeter& meter, std::optional<TrafficAttribution> attribution) {
    {
        std::lock_guard lock(mutex_);
        // The variant without locking, since mutex_ is already held. Looking up the new
        // attribution and settling the old counts under one lock keeps a seal from running in
        // between.
        auto shared = sharedLocked(std::move(attribution));
        const auto settled = meter.withState([&](FlowTrafficMeter::State& state) {
            return state.replaceAttribution(std::move(shared), meter.countsConnectionWithoutBytes());
        });
        if (!settled) return;
        const std::int64_t hour = hourOf(now_());
        // The first list holds counts for the rows, the second the byte totals to retire; each
        // entry names its own attribution.
        for (const auto& entry : settled->first) add(entry.counts, entry.attribution, meter.host(), hour);
        for (const auto& entry : settled->second) retire(entry.attribution, entry.up, entry.down);
        if (settled->first.empty()) return;
        sealIfFull();
    }
    armSealing();
}

void TrafficLedger::recordConnection(TrafficAttribution attribution, const std::optional<std::string>& host) {
    // configurationID() locks mutex_ itself, so it is called before the block below takes the
    // lock.
    attribution.configurationID = configurationID();
    {
        std::lock_guard lock(mutex_);
        // One connection and no bytes, so nothing is retired and live() stays the same.
        add(TrafficCounts{0, 0, 1}, attribution, host, hourOf(now_()));
        sealIfFull();
    }
    armSealing();
}

void TrafficLedger::armSealing() {
    if (!schedulesSealing_) {
        return;
    }
    std::shared_ptr<TimerState> timer;
    {
        std::lock_guard lock(mutex_);
        // One timer at a time. Later calls don't push the deadline back, so a busy ledger still
        // seals about sealSeconds after the timer was armed.
        if (sealArmed_) return;
        sealArmed_ = true;
        if (!timer_) timer_ = std::make_shared<TimerState>(this, limits_.sealSeconds, clock_);
        timer = timer_;
    }
    // The timer member is set on its queue, not on the caller's thread. The captured pointer keeps
    // the state alive until this block has run.
    timer->queue.async([timer] {
        // The timer is a member of TimerState, so a strong reference in its handler would form a
        // cycle and keep both alive.
        std::weak_ptr<TimerState> weak = timer;
        // The platform timer has no leeway: it fires at the deadline, which is within the allowed one.
        timer->timer = rt::Timer::once(
            timer->queue.executor(), rt::Seconds(timer->sealSeconds),
            [weak] {
                auto state = weak.lock();
                if (!state) return;
                std::lock_guard guard(state->mutex);
                if (state->ledger) state->ledger->sealTimerFired();
            },
            rt::ClockKind::uptime, timer->queue.clock());
    });
}

void TrafficLedger::sealTimerFired() {
    std::lock_guard lock(mutex_);
    // Cleared under the same lock as the seal, so the next count can arm a new timer.
    sealArmed_ = false;
    sealLocked(now_());
}

void TrafficLedger::seal() {
    std::lock_guard lock(mutex_);
    sealLocked(now_());
}

// Call with mutex_ held. Open meters are drained into the rows first, so that the batches include
// flows still running.
void TrafficLedger::sealLocked(Date now) {
    const std::int64_t hour = hourOf(now);
    for (const auto& [identity, meter] : meters_) {
        std::vector<FlowTrafficMeter::Counted> counted;
        meter->withState([&](FlowTrafficMeter::State& state) {
            // Skips meters with nothing new. A connection that counts even without bytes is
            // collected once, until its route is marked as collected.
            if (state.unsettled || (meter->countsConnectionWithoutBytes() && !state.route.connectionCollected)) {
                counted = state.collect(meter->countsConnectionWithoutBytes());
            }
        });
        for (const auto& entry : counted) add(entry.counts, entry.attribution, meter->host(), hour);
    }
    // The sets outlive a seal because the host cap is per hour, not per batch. At hour 100, those
    // for 99 and 100 stay and older ones go.
    std::erase_if(hostsSeen_, [hour](const auto& entry) { return entry.first < hour - 1; });
    if (rows_.empty() && hosts_.empty()) {
        return;
    }
    // The exchange leaves both maps empty for new counts.
    appendBatches(std::exchange(rows_, {}), std::exchange(hosts_, {}), std::nullopt);
    // Comes after the append, so the batches just made count toward the limit too.
    compactUnsent(hour);
}

void TrafficLedger::appendBatches(Rows rows, HostRows hosts, std::optional<TrafficDropped> dropped) {
    std::vector<TrafficRow> rowList;
    rowList.reserve(rows.size());
    for (auto& [key, counts] : rows) rowList.push_back(TrafficRow{key.hour, key.attribution, counts});
    std::vector<TrafficHostRow> hostList;
    hostList.reserve(hosts.size());
    for (auto& [key, counts] : hosts) {
        hostList.push_back(TrafficHostRow{key.hour, key.process, key.ruleID, key.exitID, key.host, counts});
    }
    // A limit of 0 is raised to 1; with 0 the loop below would take no items and never end.
    const std::size_t perBatch = std::max<std::size_t>(limits_.itemsPerReply, 1);
    std::size_t nextRow = 0;
    std::size_t nextHost = 0;
    // Runs at least once, so a dropped report goes out even when no rows are left to carry it.
    do {
        TrafficBatch batch;
        batch.seq = ++lastSeq_;
        const std::size_t rowCount = std::min(perBatch, rowList.size() - nextRow);
        batch.rows.assign(std::make_move_iterator(rowList.begin() + nextRow),
                          std::make_move_iterator(rowList.begin() + nextRow + rowCount));
        nextRow += rowCount;
        // Host rows fill the room the rows leave. With 100 per batch, 250 rows and 30 host rows
        // make batches of 100 rows, 100 rows, then 50 rows with the 30 hosts.
        const std::size_t hostCount = std::min(perBatch - rowCount, hostList.size() - nextHost);
        batch.hosts.assign(std::make_move_iterator(hostList.begin() + nextHost),
                           std::make_move_iterator(hostList.begin() + nextHost + hostCount));
        nextHost += hostCount;
        // The exchange empties `dropped`, so only the first batch carries the loss and it is
        // reported once.
        batch.dropped = std::exchange(dropped, std::nullopt);
        batches_.push_back(std::move(batch));
    } while (nextRow < rowList.size() || nextHost < hostList.size());
}

void TrafficLedger::compactUnsent(std::int64_t hour) {
    // Batches are in seq order, so the unsent ones form the tail. Those already sent are left as
    // they are, because the reader may hold them and confirms them by number.
    const auto firstUnsent = std::find_if(batches_.begin(), batches_.end(),
                                          [this](const TrafficBatch& batch) { return batch.seq > sentUpTo_; });
    if (static_cast<std::size_t>(batches_.end() - firstUnsent) <= limits_.unsentBatches) {
        return;
    }
    Rows rows;
    HostRows hosts;
    std::optional<TrafficDropped> dropped;
    for (auto batch = firstUnsent; batch != batches_.end(); ++batch) {
        // Rows with the same hour and attribution become one: 10 bytes up in one batch and 5 in
        // the next give a single row with 15.
        for (const auto& row : batch->rows) addCounts(rows[RowKey{row.hour, row.attribution}], row.counts);
        for (const auto& host : batch->hosts) {
            addCounts(hosts[HostKey{host.hour, host.process, host.ruleID, host.exitID, host.host}], host.counts);
        }
        if (batch->dropped) addDropped(dropped, batch->dropped->up, batch->dropped->down, batch->dropped->sinceHour);
    }

    // std::map orders the hours, so the loops below drop the oldest first. The keys are copies, so
    // erasing from `rows` doesn't disturb them.
    std::map<std::int64_t, std::vector<RowKey>> rowHours;
    for (const auto& [key, counts] : rows) rowHours[key.hour].push_back(key);
    std::map<std::int64_t, std::vector<HostKey>> hostHours;
    for (const auto& [key, counts] : hosts) hostHours[key.hour].push_back(key);

    const std::int64_t threshold = hour - limits_.keptHours;
    for (const auto& [rowHour, keys] : rowHours) {
        // Hours before the threshold always go, later ones only while there are too many rows. At
        // hour 500 with keptHours at 48 the threshold is 452: hour 451 goes, and 452 stays if the
        // rows fit.
        if (rowHour >= threshold && rows.size() <= limits_.keptRows) break;
        std::uint64_t up = 0;
        std::uint64_t down = 0;
        for (const auto& key : keys) {
            auto found = rows.find(key);
            up += found->second.up;
            down += found->second.down;
            rows.erase(found);
        }
        addDropped(dropped, up, down, rowHour);
        // The host rows of a dropped hour go with it, as the rows they break down are gone.
        if (auto found = hostHours.find(rowHour); found != hostHours.end()) {
            for (const auto& key : found->second) hosts.erase(key);
            hostHours.erase(found);
        }
    }
    // Host rows go without a report: their bytes are still in the rows.
    for (auto found = hostHours.begin(); found != hostHours.end() && hosts.size() > limits_.keptHostRows; ++found) {
        // Whole hours go until the count fits, so even the newest is dropped if it alone exceeds
        // the limit.
        for (const auto& key : found->second) hosts.erase(key);
    }

    batches_.erase(firstUnsent, batches_.end());
    // Numbers above sentUpTo_ were never handed out and can be used again: with 7 sent and batches
    // 8 to 20 merged, the new ones start at 8.
    lastSeq_ = sentUpTo_;
    appendBatches(std::move(rows), std::move(hosts), dropped);
}

TrafficCollection TrafficLedger::collect(const std::optional<TrafficCursor>& cursor) {
    std::lock_guard lock(mutex_);
    sealLocked(now_());
    // The cursor confirms everything up to its seq, and only then are batches deleted. Without
    // one, or with another epoch, nothing is confirmed and the same batches are sent again.
    if (cursor && cursor->epoch == epoch_) {
        while (!batches_.empty() && batches_.front().seq <= cursor->seq) batches_.pop_front();
    }
    TrafficCollection collection;
    collection.epoch = epoch_;
    std::size_t items = 0;
    for (const auto& batch : batches_) {
        const std::size_t size = batch.rows.size() + batch.hosts.size();
        // The first batch goes out whatever its size, or the reader could never get past it.
        if (!collection.batches.empty() && items + size > limits_.itemsPerReply) break;
        items += size;
        collection.batches.push_back(batch);
    }
    // Only moves up. From here on compactUnsent() leaves these batches unchanged.
    if (!collection.batches.empty()) sentUpTo_ = std::max(sentUpTo_, collection.batches.back().seq);
    collection.hasMore = collection.batches.size() < batches_.size();
    return collection;
}

TrafficLive TrafficLedger::live() {
    std::lock_guard lock(mutex_);
    TrafficLive reading;
    reading.epoch = epoch_;
    reading.takenAt = now_();
    reading.up = retired_.up;
    reading.down = retired_.down;
    // A copy, so the open meters are added for this reading only and not to the retired totals.
    auto exits = retiredExits_;
    // finish() takes a meter off the map and retires its bytes under the same lock, so they are
    // counted here from one side or the other, not both.
    for (const auto& [identity, meter] : meters_) {
        const auto totals = meter->withState([](FlowTrafficMeter::State& state) { return state.totals(); });
        if (!totals.empty()) ++reading.activeFlows;
        for (const auto& entry : totals) {
            reading.up += entry.up;
            reading.down += entry.down;
            auto& exit = exits[ExitKey{entry.attribution.outcome, entry.attribution.exitID}];
            exit.up += entry.up;
            exit.down += entry.down;
        }
    }
    reading.exits.reserve(exits.size());
    for (const auto& [key, bytes] : exits) reading.exits.push_back(TrafficLiveExit{key.outcome, key.exitID, bytes.up, bytes.down});
    std::sort(reading.exits.begin(), reading.exits.end(), [](const TrafficLiveExit& a, const TrafficLiveExit& b) {
        return a.up + a.down > b.up + b.down;
    });
    return reading;
}

// Only the open rows: sealed ones are in batches(), and counts still held by meters are not
// included.
std::vector<TrafficRow> TrafficLedger::rows() const {
    std::lock_guard lock(mutex_);
    std::vector<TrafficRow> rows;
    rows.reserve(rows_.size());
    for (const auto& [key, counts] : rows_) {
        rows.push_back(TrafficRow{key.hour, key.attribution, counts});
    }
    return rows;
}

std::vector<TrafficHostRow> TrafficLedger::hostRows() const {
    std::lock_guard lock(mutex_);
    std::vector<TrafficHostRow> rows;
    rows.reserve(hosts_.size());
    for (const auto& [key, counts] : hosts_) {
        rows.push_back(TrafficHostRow{key.hour, key.process, key.ruleID, key.exitID, key.host, counts});
    }
    return rows;
}

// Includes batches that were sent but not yet confirmed.
std::vector<TrafficBatch> TrafficLedger::batches() const {
    std::lock_guard lock(mutex_);
    return {batches_.begin(), batches_.end()};
}

TrafficLedger::Bytes TrafficLedger::retired() const {
    std::lock_guard lock(mutex_);
    return retired_;
}

std::size_t TrafficLedger::liveMeterCount() const {
    std::lock_guard lock(mutex_);
    return meters_.size();
}

bool TrafficLedger::sealArmed() const {
    std::lock_guard lock(mutex_);
    return sealArmed_;
}

} // namespace muvelo
