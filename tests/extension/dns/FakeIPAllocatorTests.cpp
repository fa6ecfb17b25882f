#include "extension/decision/FlowDecision.h"
#include "extension/dns/FakeIPAllocator.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace muvelo {
namespace {

const Date allocatorT0 = Date::fromTimeIntervalSince1970(1'800'000'000);

// Gives a refused allocation a text of its own, so that comparisons never dereference an empty
// optional.
std::string allocatorText(const std::optional<IPv4Address>& a) { return a ? a->text() : "none"; }

// The text check accepts only a plain dotted quad, with nothing before or after it. The numeric
// check takes the address in host order.
TEST(FakeIPAllocatorRange, TheRangeAndItsEdges) {
    struct Case {
        std::string text;
        bool inRange;
    };
    using namespace std::string_literals;
    // The s suffix keeps the embedded zero byte: that text is 11 bytes long, and a plain literal
    // would have been cut to the valid 198.19.0.1.
    const std::vector<Case> cases{
        {"198.19.0.0", true},
        {"198.19.0.1", true},
        {"198.19.255.255", true},
        {"198.18.255.255", false},  // the other half of 198.18.0.0/15 is not ours
        {"198.20.0.0", false},
        {"199.19.0.1", false},
        {"::ffff:198.19.0.1", false},
        {"198.19.1", false},  // a short form names another address
        {" 198.19.0.1", false},
        {"198.19.0.1\0"s, false},
        {"198.19.0.256", false},
        {"", false},
        {"fake.example", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FakeIPAllocator::inRange(c.text), c.inRange) << c.text;
    }
    // 0xC613 is 198.19, so the range is every value with these upper 16 bits; the two false values
    // lie directly below and above it.
    for (const auto& [ip, inRange] : std::vector<std::pair<std::uint32_t, bool>>{
             {0xC6130000, true}, {0xC613FFFF, true}, {0xC612FFFF, false}, {0xC6140000, false}}) {
        EXPECT_EQ(FakeIPAllocator::inRange(ip), inRange) << std::hex << ip;
    }
    // Every address the allocator hands out is in the range.
    FakeIPAllocator allocator;
    const auto handed = allocator.allocate("range.example", {}, std::nullopt, allocatorT0);
    ASSERT_TRUE(handed);
    EXPECT_TRUE(FakeIPAllocator::inRange(handed->hostOrder()));
}

TEST(FakeIPAllocatorSequence, AddressesSkipNetworkAndBroadcastBytes) {
    FakeIPAllocator allocator;
    EXPECT_EQ(allocatorText(allocator.allocate("a.com", {}, std::nullopt, allocatorT0)), "198.19.0.4");
    EXPECT_EQ(allocatorText(allocator.allocate("b.com", {}, std::nullopt, allocatorT0)), "198.19.0.5");
    EXPECT_EQ(allocatorText(allocator.allocate("c.com", {}, std::nullopt, allocatorT0)), "198.19.0.6");
    // The same name in another case or with a final dot keeps its address and becomes the newest.
    EXPECT_EQ(allocatorText(allocator.allocate("B.Com.", {}, std::nullopt, allocatorT0.addingTimeInterval(1))),
              "198.19.0.5");
    // A name with nothing left after its final dot is removed gets no address and uses none up,
    // which the count below confirms.
    EXPECT_FALSE(allocator.allocate(".", {}, std::nullopt, allocatorT0));
    EXPECT_FALSE(allocator.allocate("", {}, std::nullopt, allocatorT0));
    for (int i = 4; i <= 251; ++i) allocator.allocate(std::string("n").append(std::to_string(i)).append(".com"), {}, std::nullopt, allocatorT0);
    EXPECT_EQ(allocator.count(), 251u);
    EXPECT_EQ(allocatorText(allocator.allocate("252nd.com", {}, std::nullopt, allocatorT0)), "198.19.1.1");

    EXPECT_EQ(allocator.domainForIP("198.19.0.5", allocatorT0), "b.com");
    EXPECT_EQ(allocator.domainForIP(0xC6130004u, allocatorT0), "a.com");
    for (const char* text : {"198.19.0.200 ", "198.19.9.9", "::ffff:198.19.0.4", "not an address"})
        EXPECT_FALSE(allocator.domainForIP(text, allocatorT0)) << text;
}

TEST(FakeIPAllocatorEviction, FullTableEvictsOnlyAnIdleOldestEntry) {
    // A small table of three entries behaves as the shared one does when all 65,021 are used.
    FakeIPAllocator allocator(3, 600);
    allocator.allocate("one.com", {}, std::nullopt, allocatorT0);
    allocator.allocate("two.com", {}, std::nullopt, allocatorT0.addingTimeInterval(10));
    allocator.allocate("three.com", {}, std::nullopt, allocatorT0.addingTimeInterval(20));

    // "one" is the oldest and has been idle for exactly 600 seconds. The limit has to be exceeded,
    // so the full table refuses the new name.
    EXPECT_FALSE(allocator.allocate("four.com", {}, std::nullopt, allocatorT0.addingTimeInterval(600)));
    // A touch makes "one" the newest; "two" is then the oldest and is not idle long enough either.
    EXPECT_TRUE(allocator.domainForIP("198.19.0.4", allocatorT0.addingTimeInterval(605)));
    EXPECT_FALSE(allocator.allocate("four.com", {}, std::nullopt, allocatorT0.addingTimeInterval(610)));
    // "two" dates from second 10: at 610 it is idle for exactly 600 seconds and stays, at 610.5 it
    // goes and its address passes to the new name.
    auto reused = allocator.allocate("four.com", {}, std::nullopt, allocatorT0.addingTimeInterval(610.5));
    EXPECT_EQ(allocatorText(reused), "198.19.0.5");
    EXPECT_FALSE(allocator.isMapped("two.com"));
    EXPECT_EQ(allocator.domainForIP("198.19.0.5", allocatorT0.addingTimeInterval(611)), "four.com");
    EXPECT_EQ(allocator.count(), 3u);
}

// A name asked for again is in use: the eviction takes the name asked for least recently instead.
TEST(FakeIPAllocatorEviction, ANameAskedForAgainOutlivesTheOthers) {
    FakeIPAllocator allocator(3, 600);
    allocator.allocate("one.com", {}, std::nullopt, allocatorT0);
    allocator.allocate("two.com", {"app"}, std::nullopt, allocatorT0.addingTimeInterval(10));
    allocator.allocate("three.com", {}, std::nullopt, allocatorT0.addingTimeInterval(20));
    // Asking again moves "one" from second 0 to 605, although the name is spelled with other case
    // and a final dot.
    EXPECT_EQ(allocatorText(allocator.allocate("ONE.com.", {}, std::nullopt, allocatorT0.addingTimeInterval(605))),
              "198.19.0.4");
    // An app that does not hold "two" asking after it does not keep it.
    EXPECT_FALSE(allocator.isHeld("198.19.0.5", {"another app"}, allocatorT0.addingTimeInterval(610)));

    // "two" is idle for 610 seconds here. Had the failed isHeld call refreshed it at 610, it would
    // be idle for only 10 and would stay.
    EXPECT_EQ(allocatorText(allocator.allocate("four.com", {}, std::nullopt, allocatorT0.addingTimeInterval(620))),
              "198.19.0.5");
    EXPECT_FALSE(allocator.isMapped("two.com"));
    EXPECT_EQ(allocatorText(allocator.allocate("five.com", {}, std::nullopt, allocatorT0.addingTimeInterval(630))),
              "198.19.0.6");
    EXPECT_FALSE(allocator.isMapped("three.com"));
    // "one" was asked for at 605: 625 seconds later it is the oldest and idle long enough to go.
    EXPECT_FALSE(allocator.allocate("six.com", {}, std::nullopt, allocatorT0.addingTimeInterval(1200)));
    // The attempt at 1200 came 595 seconds after the last use of "one", still below the limit of
    // 600.
    EXPECT_EQ(allocatorText(allocator.allocate("six.com", {}, std::nullopt, allocatorT0.addingTimeInterval(1230))),
              "198.19.0.4");
    EXPECT_EQ(allocator.domainForIP("198.19.0.4", allocatorT0.addingTimeInterval(1230)), "six.com");
}

TEST(FakeIPAllocatorEviction, SharedSizeRunsOutOfAddressesAndEntriesTogether) {
    FakeIPAllocator allocator;
    std::optional<IPv4Address> last;
    // The 256 values of the third byte have 254 usable last bytes each, 65,024 together; less the
    // three skipped at the start, that is 65,021 entries, so the last one gets the last address.
    for (int i = 0; i < FakeIPAllocator::sharedMaxEntries; ++i)
        last = allocator.allocate(std::string("h").append(std::to_string(i)).append(".net"), {}, std::nullopt, allocatorT0);
    EXPECT_EQ(allocatorText(last), "198.19.255.254");
    EXPECT_FALSE(allocator.allocate("more.net", {}, std::nullopt, allocatorT0.addingTimeInterval(600)));
    // All entries carry the same time, so the one allocated first, h0.net, counts as the oldest
    // and gives up its address.
    EXPECT_EQ(allocatorText(allocator.allocate("more.net", {}, std::nullopt, allocatorT0.addingTimeInterval(600.5))),
              "198.19.0.4");
    EXPECT_FALSE(allocator.isMapped("h0.net"));
}

TEST(FakeIPAllocatorMapping, HoldersResolversAndHandOffs) {
    FakeIPAllocator allocator;
    ObservedResolvers::Endpoint r1{"192.0.2.53", 53}, r2{"192.0.2.54", 5353};
    allocator.allocate("a.com", {"app1"}, r1, allocatorT0);
    EXPECT_EQ(allocator.resolver("A.com."), r1);
    // Holders add up, so app1 and app2 both hold the entry. A missing resolver leaves the stored
    // one alone, while a given one replaces it, even in a call without holders.
    allocator.allocate("a.com", {"app2"}, std::nullopt, allocatorT0);
    EXPECT_EQ(allocator.resolver("a.com"), r1);
    allocator.allocate("a.com", {}, r2, allocatorT0);
    EXPECT_EQ(allocator.resolver("a.com"), r2);

    // One matching key is enough; an empty set of keys never holds an address.
    EXPECT_TRUE(allocator.isHeld("198.19.0.4", {"app2", "x"}, allocatorT0));
    EXPECT_FALSE(allocator.isHeld("198.19.0.4", {}, allocatorT0));
    EXPECT_FALSE(allocator.isHeld("198.19.0.4", {"app3"}, allocatorT0));
    EXPECT_TRUE(allocator.addHolders({"app3"}, "198.19.0.4", allocatorT0));
    EXPECT_TRUE(allocator.isHeld("198.19.0.4", {"app3"}, allocatorT0));
    EXPECT_FALSE(allocator.addHolders({"app3"}, "198.19.0.99", allocatorT0));

    FakeIPAllocator::LocalProxyHandoff handoff{"a.com", 1080};
    allocator.recordLocalProxyHandoff(handoff, 0xC6130004u, allocatorT0);
    allocator.recordLocalProxyHandoff(handoff, 0xC6130063u, allocatorT0);  // unmapped: nothing
    // A hand-off can be read up to and including 20 seconds after it was recorded. A time before
    // the recording, as after a clock step back, also counts as fresh.
    EXPECT_EQ(allocator.localProxyHandoff("198.19.0.4", allocatorT0.addingTimeInterval(20)), handoff);
    EXPECT_FALSE(allocator.localProxyHandoff("198.19.0.4", allocatorT0.addingTimeInterval(20.5)));
    EXPECT_EQ(allocator.localProxyHandoff("198.19.0.4", allocatorT0.addingTimeInterval(-5)), handoff);
    EXPECT_FALSE(allocator.localProxyHandoff("198.19.0.99", allocatorT0));
    // The stale hand-off stays on the entry until replaced.
    allocator.recordLocalProxyHandoff({"b.com", 8080}, 0xC6130004u, allocatorT0.addingTimeInterval(30));
    EXPECT_EQ(allocator.localProxyHandoff("198.19.0.4", allocatorT0.addingTimeInterval(31))->name, "b.com");
}

TEST(FakeIPAllocatorMapping, HolderKeysAndNameAgreement) {
    FlowDecision decision;
    decision.bundleID = "org.app";
    decision.executablePath = "/usr/bin/app";
    decision.parentBundleID = "org.parent";
    // The key joins its parts with zero bytes, so the length has to be given: 7 + 1 + 12 + 1 + 1 =
    // 22. Without it the string would end after "org.app".
    EXPECT_EQ(FakeIPHolder::make(decision).keys,
              (std::set<std::string>{std::string("org.app\0/usr/bin/app\0@", 22), "org.parent"}));
    // Neither a.out nor a parent identifier with a wildcard may become a key, even though the
    // executable path is still set.
    decision.bundleID = "a.out";
    decision.parentBundleID = "team:*";
    EXPECT_TRUE(FakeIPHolder::make(decision).keys.empty());

    using K = FakeNameAgreement::Kind;
    // Case and a final dot do not count as a difference. A different usable name is handed back
    // with the result, while an IP address, an empty name or one with a space is unusable.
    EXPECT_EQ(fakeNameAgreement("WWW.Example.com.", "www.example.com").kind, K::same);
    EXPECT_EQ(fakeNameAgreement("other.com", "www.example.com"), (FakeNameAgreement{K::otherName, "other.com"}));
    EXPECT_EQ(fakeNameAgreement("192.0.2.1", "www.example.com").kind, K::unusable);
    EXPECT_EQ(fakeNameAgreement(".", "www.example.com").kind, K::unusable);
    EXPECT_EQ(fakeNameAgreement("bad name", "www.example.com").kind, K::unusable);
}

} // namespace
} // namespace muvelo
