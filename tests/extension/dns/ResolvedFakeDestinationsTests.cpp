/*
 * Exercises two steps for traffic sent to fake addresses: finding the name behind an address, and
 * holding datagrams until that name has a real one. The namers share one allocator through a
 * pointer, so an address adopted through one is owned for the others with the same key. For
 * delivery, ControlledResolutions parks each lookup until the test ends it, and DeliveryLog notes
 * what was sent or dropped. Lookups start asynchronously, so the test waits for the started
 * counter before it ends one by its index.
 */
#include "extension/dns/ResolvedFakeDestinations.h"

#include "extension/dns/DestinationAttributionCache.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace muvelo {
namespace {

namespace rt = platform::runtime;
using rt::testsupport::waitUntil;

const Date namerT0 = Date::fromTimeIntervalSince1970(1'800'000'000);

TEST(FakeDestinationNamerOutcomes, HeldAdoptedSystemHostnameAndUnmapped) {
    FakeIPAllocator allocator;
    allocator.allocate("a.example", {"app-key"}, std::nullopt, namerT0);  // 198.19.0.4
    allocator.allocate("b.example", {"other-key"}, std::nullopt, namerT0);  // 198.19.0.5
    FakeDestinationNamer own{{"app-key"}, "org.app", std::nullopt, &allocator};
    using K = FakeDestinationName::Kind;
    // The first address lies outside the fake range; the second is inside it but was never handed
    // out.
    EXPECT_EQ(own.name("192.0.2.1", namerT0).kind, K::notFake);
    EXPECT_EQ(own.name("198.19.9.9", namerT0).kind, K::unmapped);
    EXPECT_EQ(own.name("198.19.0.4", namerT0), (FakeDestinationName{K::mapped, "a.example"}));
    // The address is mapped, but only for other-key, so this app is told that it does not own it.
    EXPECT_EQ(own.name("198.19.0.5", namerT0).kind, K::unowned);

    // The system's hostname agrees with the mapped name apart from case and final dot. That is
    // enough to adopt the address, which adds app-key to its holders.
    FakeDestinationNamer confirmed{{"app-key"}, "org.app", "B.Example.", &allocator};
    EXPECT_EQ(confirmed.name("198.19.0.5", namerT0), (FakeDestinationName{K::adopted, "b.example"}));
    // Adopted once, the address is now the app's own, also without the hostname.
    EXPECT_EQ(own.name("198.19.0.5", namerT0), (FakeDestinationName{K::mapped, "b.example"}));

    // A usable hostname that disagrees wins over the mapping, even for an address the app holds.
    // An IP address as hostname is not usable, so there the mapping decides.
    FakeDestinationNamer elsewhere{{"app-key"}, "org.app", "Other.Example", &allocator};
    EXPECT_EQ(elsewhere.name("198.19.0.4", namerT0), (FakeDestinationName{K::systemHostname, "other.example"}));
    FakeDestinationNamer unusable{{"app-key"}, "org.app", "192.0.2.9", &allocator};
    EXPECT_EQ(unusable.name("198.19.0.4", namerT0).kind, K::mapped);
}

// The names a destination is known by: the one behind a named fake address, else for an address the
// names DNS answers gave it for this app, and none for a host name.
TEST(FakeDestinationNamerOutcomes, NamesOfADestination) {
    FakeIPAllocator allocator;
    allocator.allocate("a.example", {"app-key"}, std::nullopt, namerT0);  // 198.19.0.4
    // The clock stands still at the time of the lookups, so the record with its lifetime of 300
    // seconds cannot expire. It is recorded for org.app, the identifier the namer below asks with.
    DestinationAttributionCache attribution([] { return namerT0; });
    attribution.record({DNSResponseParser::ParsedRecord{"192.0.2.7", "seen.example", 300, AttributionSource::dnsA}},
                       "org.app");
    FakeDestinationNamer namer{{"app-key"}, "org.app", std::nullopt, &allocator, &attribution};
    EXPECT_EQ(namer.names("198.19.0.4", namerT0), std::vector<std::string>{"a.example"});
    EXPECT_EQ(namer.names("192.0.2.7", namerT0), std::vector<std::string>{"seen.example"});
    EXPECT_TRUE(namer.names("192.0.2.8", namerT0).empty());
    EXPECT_TRUE(namer.names("seen.example", namerT0).empty());
    EXPECT_TRUE(namer.names("198.19.9.9", namerT0).empty());  // unmapped: no names learned for it either
}

// Resolutions that stay open until the test ends them.
struct ControlledResolutions {
    // Guards open; started is atomic because waitUntil reads it without the lock.
    std::mutex mutex;
    std::vector<std::pair<std::string, rt::Continuation<std::optional<std::string>>>> open;
    std::atomic<int> started{0};

    // The returned function keeps a pointer to this object, so the object has to outlive the
    // destinations built on it.
    ResolvedFakeDestinations::Resolve resolve() {
        return [this](std::string name) -> asio::awaitable<std::optional<std::string>> {
            auto park = [this, name](rt::Continuation<std::optional<std::string>> c) {
                std::lock_guard lock(mutex);
                // The continuation is stored before the counter goes up, so once started reads n,
                // end(n - 1) finds its entry.
                open.emplace_back(name, c);
                ++started;
            };
            co_return co_await rt::withCheckedContinuation<std::optional<std::string>>(std::move(park), "resolution");
        };
    }
    // The index follows the order in which the lookups started. at() throws for one that has not
    // started, and each may be ended only once.
    void end(std::size_t i, std::optional<std::string> address) {
        std::lock_guard lock(mutex);
        open.at(i).second.resume(std::move(address));
    }
};

struct DeliveryLog {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> sent;
    std::atomic<int> dropped{0};
    ResolvedFakeDestinations::Send send() {
        return [this](const Bytes& d, const std::string& to) {
            std::lock_guard lock(mutex);
            // A datagram is noted by its first byte, so it must not be empty.
            sent.emplace_back(d.at(0), to);
        };
    }
    ResolvedFakeDestinations::Dropped drop() {
        return [this] { ++dropped; };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return sent.size();
    }
};

TEST(ResolvedFakeDestinationsDelivery, OneResolutionPerNameInOrderWithABound) {
    ControlledResolutions resolutions;
    DeliveryLog log;
    auto destinations = ResolvedFakeDestinations::make(resolutions.resolve());
    // All three arrive before the address is known and must share a single lookup.
    for (int i = 1; i <= 3; ++i) destinations->deliver(Bytes{std::uint8_t(i)}, "a.example", log.send(), log.drop());
    waitUntil([&] { return resolutions.started.load() == 1; });
    resolutions.end(0, "192.0.2.10");
    waitUntil([&] { return log.count() == 3; });
    // sent is read here without the lock, which works because all three sends are done and no
    // other datagram is waiting.
    EXPECT_EQ(log.sent, (std::vector<std::pair<int, std::string>>{{1, "192.0.2.10"}, {2, "192.0.2.10"}, {3, "192.0.2.10"}}));
    destinations->deliver(Bytes{4}, "a.example", log.send(), log.drop());
    EXPECT_EQ(log.count(), 4u);  // sent at once, no new resolution
    EXPECT_EQ(resolutions.started.load(), 1);

    // 64 wait; the 65th is dropped at once; the 64 still go when the address comes.
    for (int i = 0; i < 65; ++i) destinations->deliver(Bytes{std::uint8_t(i)}, "b.example", log.send(), log.drop());
    // The drop is already counted before the lookup is seen to start, so it cannot depend on the
    // lookup's result.
    EXPECT_EQ(log.dropped.load(), 1);
    waitUntil([&] { return resolutions.started.load() == 2; });
    resolutions.end(1, "192.0.2.11");
    // 4 sent before plus the 64 that waited make 68.
    waitUntil([&] { return log.count() == 68; });

    // A failed resolution drops every waiting datagram and leaves no entry behind.
    destinations->deliver(Bytes{1}, "c.example", log.send(), log.drop());
    // A null drop callback is allowed. Of the two datagrams dropped here only the first is
    // counted, which takes the total from 1 to 2.
    destinations->deliver(Bytes{2}, "c.example", log.send(), nullptr);
    waitUntil([&] { return resolutions.started.load() == 3; });
    resolutions.end(2, std::nullopt);
    waitUntil([&] { return log.dropped.load() == 2; });
    // A fourth lookup starts, so the failure was not remembered for the name; its success brings
    // the sends to 69.
    destinations->deliver(Bytes{3}, "c.example", log.send(), log.drop());
    waitUntil([&] { return resolutions.started.load() == 4; });
    resolutions.end(3, "192.0.2.12");
    waitUntil([&] { return log.count() == 69; });
}

} // namespace
} // namespace muvelo
