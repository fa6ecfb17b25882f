/*
 * Checks the bookkeeping around DNS queries: identifiers in flight, a bounded waiting queue,
 * splitting a TCP stream into messages, retry delays, the resolvers seen, and the cache that leads
 * from addresses back to names. Time is passed in as a date or read through a lambda, so expiry is
 * tested without waiting. Within a test the steps build on the state left by earlier ones, so
 * their order matters.
 */
#include "extension/dns/DNSMessageBookkeeping.h"
#include "extension/dns/DestinationAttributionCache.h"
#include "extension/dns/ObservedResolvers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace muvelo {
namespace {

const Date bookkeepingT0 = Date::fromTimeIntervalSince1970(1'800'000'000);

TEST(DNSRoutingTableIDs, RisingWrappingAndSkippingIdentifiersInFlight) {
    DNSRoutingTable<int> table;
    EXPECT_EQ(table.insert(10, bookkeepingT0), 0);
    EXPECT_EQ(table.insert(11, bookkeepingT0), 1);
    // Jumps to the last 16-bit identifier, so the wrap to 0 is reached without 65,534 further
    // inserts.
    table.nextID = 65535;
    EXPECT_EQ(table.insert(12, bookkeepingT0), 65535);
    EXPECT_EQ(table.insert(13, bookkeepingT0), 2);  // 0 and 1 still in flight
    EXPECT_EQ(table.take(0), 10);
    // Taking an entry removes it, so the same identifier yields nothing the second time.
    EXPECT_FALSE(table.take(0));

    DNSRoutingTable<int> full;
    // These take identifiers 0 to 65534 and the next insert gets 65535. With all 65,536 in flight,
    // a further insert is refused instead of replacing an entry.
    for (int i = 0; i < 65535; ++i) full.insert(i, bookkeepingT0);
    EXPECT_EQ(full.insert(-1, bookkeepingT0), 65535);
    EXPECT_FALSE(full.insert(-2, bookkeepingT0));

    DNSRoutingTable<int> expiring;
    expiring.insert(1, bookkeepingT0.addingTimeInterval(-1));
    expiring.insert(2, bookkeepingT0);
    // An entry dated exactly at the given time stays; only the one dated a second earlier expires.
    EXPECT_EQ(expiring.removeExpired(bookkeepingT0), std::vector<int>{1});
    EXPECT_TRUE(expiring.contains([](int c) { return c == 2; }));
    EXPECT_EQ(expiring.removeAll([](int c) { return c == 2; }), std::vector<int>{2});
}

TEST(DNSPendingQueriesCapacity, ExpiredEntriesMakeRoomAndDrainKeepsTheDeadline) {
    DNSPendingQueries<int> pending(64);
    // Enqueued two seconds before the start with a deadline one second before it, so the entry is
    // valid when added but expired by the time the queue is full.
    EXPECT_TRUE(pending.enqueue(0, bookkeepingT0.addingTimeInterval(-1), bookkeepingT0.addingTimeInterval(-2)));
    for (int i = 1; i < 64; ++i) EXPECT_TRUE(pending.enqueue(i, bookkeepingT0.addingTimeInterval(10), bookkeepingT0));
    EXPECT_TRUE(pending.enqueue(64, bookkeepingT0, bookkeepingT0));  // the expired first one goes
    // The queue again holds 64 entries and none has expired, so the new one is turned away.
    EXPECT_FALSE(pending.enqueue(65, bookkeepingT0.addingTimeInterval(10), bookkeepingT0));
    // Entries come out oldest first. Number 64 has its deadline exactly at this moment and is
    // still handed out.
    auto drained = pending.drain(bookkeepingT0);
    EXPECT_EQ(drained.size(), 64u);
    EXPECT_EQ(drained.front(), 1);
    EXPECT_EQ(drained.back(), 64);
    EXPECT_TRUE(pending.empty());
}

TEST(DNSOverTCPDeframerStream, SplitMessagesAndZeroLengthPrefix) {
    DNSOverTCPDeframer deframer;
    // Two whole messages of 2 and 1 bytes, then a prefix announcing 3 bytes of which only 'd' has
    // arrived.
    Bytes stream = {0x00, 0x02, 'a', 'b', 0x00, 0x01, 'c', 0x00, 0x03, 'd'};
    auto messages = deframer.append(stream);
    EXPECT_EQ(messages, (std::vector<Bytes>{{'a', 'b'}, {'c'}}));
    // Completes "def" and leaves half a length prefix behind, which the next read has to finish.
    messages = deframer.append(Bytes{'e', 'f', 0x00});
    EXPECT_EQ(messages, (std::vector<Bytes>{{'d', 'e', 'f'}}));
    // 'g' came before the zero length and is still delivered, but 'h' after it is not.
    messages = deframer.append(Bytes{0x01, 'g', 0x00, 0x00, 0x00, 0x01, 'h'});
    EXPECT_EQ(messages, (std::vector<Bytes>{{'g'}}));
    EXPECT_TRUE(deframer.isCorrupt);
    // Once corrupt, the deframer ignores even a well-formed message until it is reset.
    EXPECT_TRUE(deframer.append(Bytes{0x00, 0x01, 'i'}).empty());
    deframer.reset();
    EXPECT_EQ(deframer.append(Bytes{0x00, 0x01, 'j'}), (std::vector<Bytes>{{'j'}}));

    Bytes message(12, 0);
    message[0] = 0x12;
    message[1] = 0x34;
    EXPECT_EQ(dnsMessageID(message), 0x1234);
    // Eleven bytes are one short of a DNS header, so there is no identifier to read. Replacing the
    // identifier of too short a message returns it unchanged.
    EXPECT_FALSE(dnsMessageID(std::span(message).first(11)));
    EXPECT_EQ(replacingDNSMessageID(message, 0xBEEF)[0], 0xBE);
    EXPECT_EQ(replacingDNSMessageID(Bytes{1}, 0xBEEF), Bytes{1});
    Bytes framed = tcpFramed(message);
    // The prefix adds two bytes to the twelve, with the high byte of the length first.
    EXPECT_EQ(framed.size(), 14u);
    EXPECT_EQ(framed[0], 0);
    EXPECT_EQ(framed[1], 12);
}

TEST(ConnectionBackoffDelays, DoublesToTheCapAndClearsOnSuccess) {
    ConnectionBackoff backoff;
    Date t = bookkeepingT0;
    // Seconds blocked after each failure in a row: doubling would reach 16 at the fifth, but the
    // cap holds it at 10.
    const double delays[] = {1, 2, 4, 8, 10, 10};
    for (double delay : delays) {
        EXPECT_TRUE(backoff.allowsAttempt(t));
        backoff.recordFailure(t);
        EXPECT_FALSE(backoff.allowsAttempt(t.addingTimeInterval(delay - 0.001)));
        EXPECT_TRUE(backoff.allowsAttempt(t.addingTimeInterval(delay)));
        // Moves to the end of the block, so the next failure happens at a time when an attempt is
        // allowed.
        t = t.addingTimeInterval(delay);
    }
    backoff.recordSuccess();
    // The last block runs until 35 s after this date, so an attempt is allowed here only because
    // success cleared it.
    EXPECT_TRUE(backoff.allowsAttempt(bookkeepingT0));
    EXPECT_EQ(backoff.consecutiveFailures, 0);
}

TEST(ObservedResolversList, NewestFirstBoundedAndCandidates) {
    ObservedResolvers resolvers;
    resolvers.record("", 53);
    EXPECT_TRUE(resolvers.snapshot().empty());
    for (int i = 1; i <= 5; ++i) resolvers.record("10.0.0." + std::to_string(i), 53);
    resolvers.record("10.0.0.3", 53);
    resolvers.record("10.0.0.3", 5353);
    using E = ObservedResolvers::Endpoint;
    EXPECT_EQ(resolvers.snapshot(),
              (std::vector<E>{{"10.0.0.3", 5353}, {"10.0.0.3", 53}, {"10.0.0.5", 53}, {"10.0.0.4", 53}}));
    resolvers.clear();
    EXPECT_TRUE(resolvers.snapshot().empty());

    E a{"a", 53}, b{"b", 53}, c{"c", 53};
    // The preferred endpoint comes first and is not repeated from the list; the limit of 2 then
    // cuts off c.
    EXPECT_EQ(ObservedResolvers::candidates(a, {b, a, c}, 2), (std::vector<E>{a, b}));
    EXPECT_TRUE(ObservedResolvers::candidates(std::nullopt, {}, 2).empty());
    EXPECT_TRUE(ObservedResolvers::candidates(a, {b}, 0).empty());

    // Case, a trailing dot and brackets are removed. "." and "[]" leave nothing and are skipped,
    // and the two spellings of the proxy name merge, so five inputs give two names.
    EXPECT_EQ(normalizedProxyServerNames({"Proxy.Example.COM.", "[2001:DB8::1]", ".", "[]", "proxy.example.com"}),
              (std::set<std::string>{"proxy.example.com", "2001:db8::1"}));
}

std::vector<DNSResponseParser::ParsedRecord> attributionRecords(std::string host, std::vector<std::string> ips,
                                                                std::uint32_t ttl) {
    std::vector<DNSResponseParser::ParsedRecord> records;
    for (auto& ip : ips) records.push_back({ip, host, ttl, AttributionSource::dnsA});
    return records;
}

TEST(DestinationAttributionCacheLearning, ExpiryOrderAndBundles) {
    Date now = bookkeepingT0;
    // The lambda refers to the local variable, so assigning to now moves the cache's clock.
    DestinationAttributionCache cache([&] { return now; });
    cache.record(attributionRecords("Zero.TTL", {"192.0.2.1", "192.0.2.2"}, 0), "org.a");
    // A TTL of 0 is kept for one second: found at 0.9 s, gone at 1 s. A name learned by org.a is
    // also visible to org.b.
    EXPECT_EQ(cache.candidateHostnames("org.b", "192.0.2.2", now.addingTimeInterval(0.9)),
              std::vector<std::string>{"zero.ttl"});
    EXPECT_TRUE(cache.candidateHostnames("org.a", "192.0.2.2", now.addingTimeInterval(1)).empty());

    cache.record(attributionRecords("shared.com", {"192.0.2.9"}, 10), std::nullopt);
    cache.record(attributionRecords("own.com", {"192.0.2.9"}, 10), "org.a");
    cache.record(attributionRecords("shared.com", {"192.0.2.9"}, 100), "org.a");
    auto names = cache.candidateHostnames("org.a", "192.0.2.9", now.addingTimeInterval(50));
    EXPECT_EQ(names, std::vector<std::string>{"shared.com"});  // refreshed; the others expired
    names = cache.candidateHostnames("org.a", "192.0.2.9", now.addingTimeInterval(5));
    // The size must be settled first, because is_permutation is given only the start of the second
    // range.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(std::is_permutation(names.begin(), names.end(), std::vector<std::string>{"own.com", "shared.com"}.begin()));
    EXPECT_EQ(cache.stateCopy().perBundle.size(), 1u);  // the lookup without a bundle went global only
    // An empty bundle name counts as none and gets no table of its own.
    cache.record(attributionRecords("empty.com", {"192.0.2.7"}, 10), "");
    EXPECT_EQ(cache.stateCopy().perBundle.size(), 1u);

    // An app's own lookups come before the names other apps learned.
    cache.record(attributionRecords("theirs.com", {"192.0.2.8"}, 10), "org.b");
    cache.record(attributionRecords("mine.com", {"192.0.2.8"}, 10), "org.c");
    EXPECT_EQ(cache.candidateHostnames("org.c", "192.0.2.8", now).front(), "mine.com");

    // A no-such-name response teaches nothing.
    const Bytes nxdomain = {0, 1, 0x81, 0x83, 0, 1, 0, 1, 0, 0, 0, 0, 1, 'x', 0, 0, 1, 0, 1,
                            0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 1, 2, 3, 4};
    // An unchanged version shows that the response caused no write at all, not merely that no name
    // can be seen.
    auto version = cache.version();
    cache.record(nxdomain, "org.a");
    EXPECT_EQ(cache.version(), version);
}

TEST(DestinationAttributionCacheLearning, PruningDropsExpiredThenEarliest) {
    Date now = bookkeepingT0;
    DestinationAttributionCache cache([&] { return now; });
    // Fills the cache exactly to its limit. The first address lives 1 s, and the others at least
    // 101 s.
    for (std::size_t i = 0; i < DestinationAttributionCache::maxAddresses; ++i)
        cache.record(attributionRecords("n.com", {"10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
                                        i == 0 ? 1 : std::uint32_t(100 + i)),
                     std::nullopt);
    now = now.addingTimeInterval(2);  // the first address has expired
    cache.record(attributionRecords("new.com", {"10.9.9.9"}, 50), std::nullopt);
    auto state = cache.stateCopy();
    EXPECT_EQ(state.global.size(), DestinationAttributionCache::maxAddresses);
    EXPECT_FALSE(state.global.contains("10.1.0.0"));
    EXPECT_TRUE(state.global.contains("10.9.9.9"));

    // Nothing expired: the earliest-expiring candidate goes (here the new one itself, TTL 50).
    cache.record(attributionRecords("newer.com", {"10.9.9.8"}, 5000), std::nullopt);
    state = cache.stateCopy();
    EXPECT_EQ(state.global.size(), DestinationAttributionCache::maxAddresses);
    EXPECT_FALSE(state.global.contains("10.9.9.9"));
    EXPECT_TRUE(state.global.contains("10.9.9.8"));
}

} // namespace
} // namespace muvelo
