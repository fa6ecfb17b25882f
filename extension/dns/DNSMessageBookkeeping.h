#pragma once

// The bookkeeping of DNS over TCP: questions waiting for a connection, questions in flight by the
// identifier they were sent under, the length-prefixed stream of one connection, and the backoff
// between connection attempts. Plain values, owned by one actor; nothing here locks.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace muvelo {

template <class Query>
struct DNSPendingQueries {
    struct Entry {
        Query query;
        Date deadline;
    };
    std::vector<Entry> entries;  // oldest first
    int capacity = 64;

    explicit DNSPendingQueries(int capacity = 64) : capacity(capacity) {}

    // Drops expired entries first; false (and the query not kept) when the list is full.
    bool enqueue(Query query, Date deadline, Date now) {
        std::erase_if(entries, [now](const Entry& e) { return e.deadline < now; });
        if (static_cast<int>(entries.size()) >= capacity) return false;
        entries.push_back({std::move(query), deadline});
        return true;
    }
    // The unexpired queries, oldest first; the list is left empty.
    std::vector<Query> drain(Date now) {
        std::vector<Query> kept;
        for (auto& e : entries)
            if (e.deadline >= now) kept.push_back(std::move(e.query));
        entries.clear();
        return kept;
    }
    bool empty() const { return entries.empty(); }
};

template <class Context>
struct DNSRoutingTable {
    struct Entry {
        Context context;
        Date deadline;
    };
    std::unordered_map<std::uint16_t, Entry> entries;
    std::uint16_t nextID = 0;

    // The next free identifier from nextID on, wrapping; none when all 65,536 are taken.
    std::optional<std::uint16_t> insert(Context context, Date deadline) {
        if (entries.size() > 65535) return std::nullopt;
        std::uint16_t id = nextID;
        while (entries.contains(id)) ++id;
        nextID = static_cast<std::uint16_t>(id + 1);
        entries.emplace(id, Entry{std::move(context), deadline});
        return id;
    }
    std::optional<Context> take(std::uint16_t id) {
        auto it = entries.find(id);
        if (it == entries.end()) return std::nullopt;
        Context context = std::move(it->second.context);
        entries.erase(it);
        return context;
    }
    // Entries whose deadline is strictly earlier than now.
    std::vector<Context> removeExpired(Date now) {
        return removeIf([now](const Entry& e) { return e.deadline < now; });
    }
    template <class Predicate>
    std::vector<Context> removeAll(Predicate predicate) {
        return removeIf([&predicate](const Entry& e) { return predicate(e.context); });
    }
    template <class Predicate>
    bool contains(Predicate predicate) const {
        return std::any_of(entries.begin(), entries.end(), [&](const auto& kv) { return predicate(kv.second.context); });
    }

private:
    template <class Test>
    std::vector<Context> removeIf(Test test) {
        std::vector<Context> removed;
        for (auto it = entries.begin(); it != entries.end();) {
            if (test(it->second)) {
                removed.push_back(std::move(it->second.context));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        return removed;
    }
};

// Splits one TCP connection's bytes into DNS messages behind their two-byte length. A zero length
// marks the stream corrupt until reset().
struct DNSOverTCPDeframer {
    Bytes buffer;
    bool isCorrupt = false;

    std::vector<Bytes> append(std::span<const std::uint8_t> bytes);
    void reset() {
        buffer.clear();
        isCorrupt = false;
    }
};

// Exponential spacing of failed connection attempts: base × 2^n, at most cap.
struct ConnectionBackoff {
    double base = 1.0;
    double cap = 10.0;
    int consecutiveFailures = 0;
    std::optional<Date> blockedUntil;

    void recordFailure(Date now) {
        int n = consecutiveFailures++;
        double delay = std::min(base * std::pow(2.0, n), cap);
        blockedUntil = now.addingTimeInterval(delay);
    }
    void recordSuccess() {
        consecutiveFailures = 0;
        blockedUntil.reset();
    }
    bool allowsAttempt(Date now) const { return !blockedUntil || now >= *blockedUntil; }
};

// The message's identifier; none when it is shorter than a header.
std::optional<std::uint16_t> dnsMessageID(std::span<const std::uint8_t> message);
Bytes replacingDNSMessageID(std::span<const std::uint8_t> message, std::uint16_t id);
// The message behind its length as two big-endian bytes (messages of at most 65,535 bytes).
Bytes tcpFramed(std::span<const std::uint8_t> message);

} // namespace muvelo
