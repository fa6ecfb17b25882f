/*
 * Covers the path from interface address text to the store that answers whether an address belongs
 * to this machine or lies on a directly attached network. The first tests fix the parsing of
 * addresses, netmasks and networks; the next build snapshots from texts and from the real host.
 * The store tests inject a capture function, so they decide what each refresh sees and when it
 * finishes. A refresh replaces the held snapshot only if its capture is not empty and no later
 * refresh has overtaken it.
 */
#include "shared/model/ProxyProfileDTO.h"
#include "shared/network/LocalInterfaceAddressStore.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace muvelo {
namespace {

using LinkNetwork = LocalInterfaceAddressSnapshot::LinkNetwork;

// Dereferences without a check, so pass only literals that parse as an address.
Bytes localStoreBytes(const char* text) { return *ipAddressBytes(text); }

TEST(LocalInterfaceAddresses, AddressTextFunctions) {
    // Strips whitespace, brackets and zone but keeps letter case; lowering and shortening are left
    // to canonicalIPAddressText.
    EXPECT_EQ(bareAddressText("  [fe80::1%lo0] \n"), "fe80::1");
    EXPECT_EQ(bareAddressText("FE80::A%en0"), "FE80::A");
    EXPECT_EQ(canonicalIPAddressText(" [FE80:0::0001%en0] "), "fe80::1");
    // The mapped form survives as text, whereas ipAddressBytes below reduces it to four bytes.
    // Comparing bytes therefore matches a mapped address with its IPv4 form, and comparing
    // canonical text does not.
    EXPECT_EQ(canonicalIPAddressText("::ffff:1.2.3.4"), "::ffff:1.2.3.4");
    EXPECT_FALSE(canonicalIPAddressText("example.com"));
    EXPECT_EQ(ipAddressBytes("::ffff:192.168.1.7"), (Bytes{192, 168, 1, 7}));
    EXPECT_EQ(ipAddressBytes("[::1]")->size(), 16u);
    EXPECT_FALSE(ipAddressBytes("host"));
    EXPECT_EQ(ipAddressText(Bytes{10, 0, 0, 1}), "10.0.0.1");
    EXPECT_FALSE(ipAddressText(Bytes{1, 2, 3}));
}

TEST(LocalInterfaceAddresses, NetmaskPrefixLengths) {
    struct Case {
        Bytes mask;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {{255, 255, 255, 0}, 24}, {{255, 255, 254, 0}, 23}, {{255, 0, 255, 0}, std::nullopt}, {{0, 0, 0, 0}, 0},
        {{255, 255, 255, 255}, 32}, {{255, 128, 0, 1}, std::nullopt}, {{255, 253, 0, 0}, std::nullopt},
        {Bytes(16, 0xFF), 128}, {{}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(prefixLengthOfNetmask(c.mask), c.expected);
}

TEST(LocalInterfaceAddresses, LinkNetworksArePrivateAndNarrowEnough) {
    struct Case {
        const char* address;
        int prefix;
        std::optional<const char*> network;  // expected network address text
    };
    // The network is the address with its host bits cleared: with /25 only the top bit of the last
    // byte stays, so 200 becomes 128. Lengths outside the address size, such as 33 or -1, give no
    // network.
    const Case cases[] = {
        {"10.0.0.5", 8, std::nullopt},           // below /16
        {"192.168.1.20", 24, "192.168.1.0"},
        {"192.168.1.200", 25, "192.168.1.128"},
        {"203.0.113.5", 24, std::nullopt},       // not private
        {"fd00:1::5", 64, "fd00:1::"},
        {"fe80::1", 64, std::nullopt},           // link-local is not a private network
        {"fd00::1", 48, std::nullopt},           // below /64
        {"172.16.5.5", 12, std::nullopt},
        {"10.1.2.3", 33, std::nullopt},
        {"10.1.2.3", -1, std::nullopt},
    };
    for (const auto& c : cases) {
        auto network = LinkNetwork::make(localStoreBytes(c.address), c.prefix);
        // Stops on a mismatch, since the block below dereferences the expected text as soon as a
        // network exists.
        ASSERT_EQ(network.has_value(), c.network.has_value()) << c.address << "/" << c.prefix;
        if (network) {
            EXPECT_EQ(ipAddressText(network->network), *c.network);
            EXPECT_EQ(network->prefixLength, c.prefix);
        }
    }
}

TEST(LocalInterfaceAddresses, SnapshotFromTextsExcludesAndContainsOnLink) {
    auto snapshot = LocalInterfaceAddressSnapshot::fromTexts(
        {"10.0.0.1", "192.168.1.20", "FE80::1", "not-an-address"},
        {"192.168.1.128/25", "192.168.1.128/25", "192.168.0.0/+24", "bad", "/24", "10.0.0.0/", "10.0.0.0/8"},
        {"[10.0.0.1]", "some.name"});
    EXPECT_EQ(snapshot.addresses, (std::unordered_set<std::string>{"192.168.1.20", "fe80::1"}));
    ASSERT_EQ(snapshot.linkNetworks.size(), 2u);
    EXPECT_TRUE(snapshot.containsOnLink("192.168.1.200"));
    EXPECT_FALSE(snapshot.containsOnLink("192.168.1.100"));
    EXPECT_TRUE(snapshot.containsOnLink("192.168.0.9"));
    EXPECT_TRUE(snapshot.containsOnLink("::ffff:192.168.1.130"));
    EXPECT_FALSE(snapshot.containsOnLink("name.local"));
    EXPECT_FALSE(LocalInterfaceAddressSnapshot::empty().containsOnLink("192.168.1.200"));
}

TEST(LocalInterfaceAddresses, CaptureOfThisHostHoldsLoopback) {
    // Reads the real interfaces of the machine running the test, so only facts that don't depend
    // on its network are checked. With no link networks the loop checks nothing.
    auto snapshot = LocalInterfaceAddressSnapshot::capture({});
    EXPECT_TRUE(snapshot.addresses.contains("127.0.0.1"));
    for (const auto& network : snapshot.linkNetworks) EXPECT_TRUE(isPrivateNetworkAddress(*ipAddressText(network.network)));
}

LocalInterfaceAddressSnapshot localStoreSnapshot(std::vector<std::string> addresses) {
    return LocalInterfaceAddressSnapshot::fromTexts(addresses, {"192.168.1.0/24"}, {});
}

TEST(LocalInterfaceAddressStore, RefreshStoresOnlyNonEmptyCapturesAndKeepsExclusions) {
    // The capture function below refers to this list and the flag, so both are declared before the
    // store and outlive it.
    std::vector<std::vector<std::string>> seenExclusions;
    bool empty = false;
    LocalInterfaceAddressStore store([&](const std::vector<std::string>& excluding) {
        seenExclusions.push_back(excluding);
        return empty ? LocalInterfaceAddressSnapshot::empty()
                     : LocalInterfaceAddressSnapshot(std::vector<std::string>{"192.168.1.5", "198.18.0.1"},
                                                     {*LinkNetwork::make(Bytes{192, 168, 1, 0}, 24)}, excluding);
    });
    // The fields are the number of addresses, the number of link networks and whether the held
    // snapshot was replaced.
    EXPECT_EQ(store.refresh(), (LocalInterfaceAddressStore::RefreshResult{2, 1, true}));
    EXPECT_EQ(store.generation(), 1u);
    EXPECT_EQ(store.refresh(std::vector<std::string>{"198.18.0.1"}), (LocalInterfaceAddressStore::RefreshResult{1, 1, true}));
    // Called without a list, refresh reuses the last one given, so the count stays at 1 and does
    // not return to 2.
    EXPECT_EQ(store.refresh(), (LocalInterfaceAddressStore::RefreshResult{1, 1, true}));
    EXPECT_EQ(seenExclusions.back(), std::vector<std::string>{"198.18.0.1"});
    empty = true;
    // An empty capture leaves the old snapshot in place; the counts describe what is still held,
    // not what was captured.
    EXPECT_EQ(store.refresh(), (LocalInterfaceAddressStore::RefreshResult{1, 1, false}));
    EXPECT_TRUE(store.isThisMac(" 192.168.1.5 "));
    EXPECT_FALSE(store.isThisMac("198.18.0.1"));
    // Recognised by name, as no snapshot here contains it.
    EXPECT_TRUE(store.isThisMac("LOCALHOST"));
    EXPECT_FALSE(store.isThisMac(""));
    EXPECT_TRUE(store.containsOnLink("192.168.1.77"));
    EXPECT_FALSE(store.containsOnLink("192.168.2.77"));

    LocalInterfaceAddressStore fresh([](const std::vector<std::string>&) { return LocalInterfaceAddressSnapshot::empty(); });
    EXPECT_EQ(fresh.refresh(), (LocalInterfaceAddressStore::RefreshResult{0, 0, false}));
}

TEST(LocalInterfaceAddressStore, AnOvertakenRefreshNeverStores) {
    // Refresh A captures first but finishes after refresh B started: only B may store.
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool releaseA = false;
    LocalInterfaceAddressStore store([&](const std::vector<std::string>&) {
        // Waiting on the condition releases this mutex, which lets B's capture run while A's is
        // parked inside its own.
        std::unique_lock lock(mutex);
        int mine = ++started;
        changed.notify_all();
        if (mine == 1) {
            changed.wait(lock, [&] { return releaseA; });
            return localStoreSnapshot({"10.0.0.1"});
        }
        return localStoreSnapshot({"10.0.0.2", "10.0.0.3"});
    });
    // Written by thread a and read only after the join, so it needs no lock.
    LocalInterfaceAddressStore::RefreshResult resultA;
    std::thread a([&] { resultA = store.refresh(); });
    {
        // Without this wait B could capture first, take number 1 and block for good, because the
        // release comes from this same thread after B returns.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started == 1; });
    }
    auto resultB = store.refresh();
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so that A can't check the flag and then miss the notification before
        // it sleeps.
        releaseA = true;
    }
    changed.notify_all();
    a.join();
    EXPECT_TRUE(resultB.replaced);
    EXPECT_FALSE(resultA.replaced);
    // A captured one address, yet its result shows two: an overtaken refresh reports the snapshot
    // that B stored.
    EXPECT_EQ(resultA.addresses, 2u);
    EXPECT_TRUE(store.isThisMac("10.0.0.2"));
    EXPECT_FALSE(store.isThisMac("10.0.0.1"));
}

TEST(LocalInterfaceAddressStore, LocalProxyPorts) {
    LocalInterfaceAddressStore store([](const std::vector<std::string>&) { return localStoreSnapshot({"192.168.1.5"}); });
    store.refresh();
    auto proxy = [](std::string host, int64_t port) {
        ProxyProfileDTO p;
        p.host = std::move(host);
        p.port = port;
        return p;
    };
    // The first three pass. The others fail on a host that isn't this machine (d and g) or a port
    // outside 1 to 65535 (e and f); cutting 70000 down to 16 bits would wrongly yield 4464.
    ProxyProfileDTO a = proxy("127.0.0.1", 7890), b = proxy("localhost", 7891), c = proxy(" 192.168.1.5 ", 3128),
                    d = proxy("192.168.1.6", 3129), e = proxy("localhost", 0), f = proxy("127.0.0.1", 70000),
                    g = proxy("example.com", 443);
    EXPECT_EQ(localProxyPorts({&a, &b, &c, &d, &e, &f, &g}, store), (std::set<std::uint16_t>{7890, 7891, 3128}));
}

} // namespace
} // namespace muvelo
