/*
 * Remembers the audit token behind each recorded flow identifier, so that a proxy flow naming this
 * extension as its source can be traced to its real sender. record fills a hash map and an arrival
 * queue, recordedSender reads the map, and attachFilteredSender tags the flow with the answer for
 * filteredSender to read back. One mutex guards the table, while the clock is called outside it.
 */
#include "extension/identity/FilterFlowSenders.h"

#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Clock.h"
#include "platform/system/ProcessInfo.h"

#include <chrono>

namespace muvelo {

namespace {
// The address is the association key.
const char filteredSenderKey = 0;
} // namespace

FilterFlowSenders::Clock FilterFlowSenders::uptime() {
    return [] {
        return std::chrono::duration<double>(platform::runtime::Clock::system().uptimeNow().time_since_epoch()).count();
    };
}

FilterFlowSenders::FilterFlowSenders(Clock clock) : clock_(std::move(clock)) {}

void FilterFlowSenders::record(const UUID& identifier, const Bytes& auditToken) {
    const double now = clock_();
    std::lock_guard lock(lock_);
    Table& t = table_;
    // Arrivals are in recording order, so eviction stops at the first one that is still fresh,
    // provided the table has room for one more. An identifier recorded twice has two arrivals;
    // once its record is erased, the later arrival finds nothing and is skipped.
    while (t.head < t.arrivals.size()) {
        const UUID& oldest = t.arrivals[t.head];
        auto it = t.senders.find(oldest);
        if (!t.senders.empty() && it != t.senders.end() && now - it->second.recordedAt < lifetime &&
            t.senders.size() < capacity)
            break;
        if (it != t.senders.end()) t.senders.erase(it);
        ++t.head;
    }
    // The consumed front is cut off only when it exceeds half the queue, so records don't each
    // shift the whole vector: with 5 arrivals and head 3, two remain and head returns to 0.
    if (t.head > t.arrivals.size() / 2) {
        t.arrivals.erase(t.arrivals.begin(), t.arrivals.begin() + static_cast<std::ptrdiff_t>(t.head));
        t.head = 0;
    }
    t.senders.insert_or_assign(identifier, Recorded{auditToken, now});
    t.arrivals.push_back(identifier);
}

std::optional<std::int32_t> FilterFlowSenders::tokenPID(const Bytes& token) {
    // The pid is read from bytes 20 to 23, lowest byte first: 0x39 0x05 0x00 0x00 gives 1337.
    if (token.size() < 24) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(token[20]) | static_cast<std::uint32_t>(token[21]) << 8 |
                                     static_cast<std::uint32_t>(token[22]) << 16 |
                                     static_cast<std::uint32_t>(token[23]) << 24);
}

std::optional<Bytes> FilterFlowSenders::recordedSender(const std::optional<Bytes>& appToken,
                                                       const std::optional<UUID>& identifier, std::int32_t ownPID) {
    if (!appToken) return std::nullopt;
    const auto pid = tokenPID(*appToken);
    if (!pid || *pid != ownPID || !identifier) return std::nullopt;
    const double now = clock_();
    std::optional<Bytes> token;
    {
        std::lock_guard lock(lock_);
        auto it = table_.senders.find(*identifier);
        // A record exactly 10 seconds old has expired, as in record. The token is copied out
        // because the entry may be evicted once the lock is released.
        if (it != table_.senders.end() && lifetime > now - it->second.recordedAt) token = it->second.auditToken;
    }
    if (!token) return std::nullopt;
    const auto recordedPID = tokenPID(*token);
    if (recordedPID && *recordedPID == ownPID) return std::nullopt;
    return token;
}

std::size_t FilterFlowSenders::count() const {
    std::lock_guard lock(lock_);
    return table_.senders.size();
}

std::optional<Bytes> attachFilteredSender(FilterFlowSenders& table, platform::provider::AppProxyFlow& flow) {
    const auto& meta = flow.metaData();
    auto token = table.recordedSender(meta.sourceAppAuditToken, meta.filterFlowIdentifier,
                                      platform::system::ownProcessID());
    if (!token) return std::nullopt;
    flow.setAssociatedObject(&filteredSenderKey, std::make_shared<FilteredSender>(*token));
    return token;
}

std::shared_ptr<const FilteredSender> filteredSender(const platform::provider::AppProxyFlow& flow) {
    // The unchecked cast holds because the key is private to this file and attachFilteredSender
    // stores nothing but a FilteredSender under it.
    return std::static_pointer_cast<const FilteredSender>(flow.associatedObject(&filteredSenderKey));
}

} // namespace muvelo
