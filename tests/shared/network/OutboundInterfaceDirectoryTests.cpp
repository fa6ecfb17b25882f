/*
 * Tests how interface names and indexes are looked up against the latest network path, without
 * real interfaces or real waiting. The harness supplies a hand-fed path monitor, a name resolver
 * that knows a single interface, and a virtual clock. A test delivers a path and then asks the
 * directory, whose answer is on path, off path or absent. The last test moves the clock by hand to
 * measure how long resolve waits when no path has come.
 */
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/network/OutboundInterfaceDirectory.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::net::Interface;
using platform::net::InterfaceType;
using platform::runtime::Seconds;
using platform::runtime::testing::VirtualTimeExecutor;

// A path monitor the test feeds by hand.
class DirectoryTestMonitor : public platform::net::PathMonitor {
public:
    void setPathUpdateHandler(std::function<void(platform::net::Path)> handler) override { handler_ = std::move(handler); }
    void start(platform::runtime::SerialQueue) override { ++starts; }
    void cancel() override {}
    // Reports no path, so the directory can learn of one only through deliver.
    std::optional<platform::net::Path> currentPath() const override { return std::nullopt; }
    // Calls the handler on the caller's thread, so its effect can be checked right after. A
    // handler must be set before this, since calling an empty std::function throws.
    void deliver(std::vector<Interface> interfaces) {
        platform::net::Path path;
        path.availableInterfaces = std::move(interfaces);
        handler_(path);
    }
    int starts = 0;

private:
    std::function<void(platform::net::Path)> handler_;
};

const Interface directoryEth{"eth0", 2, InterfaceType::wiredEthernet};
const Interface directoryWg{"wg0", 7, InterfaceType::other};

// Member order matters: the directory is built last from the clock and the monitor. Its factory
// captures this, so a harness must not be copied or moved.
struct DirectoryHarness {
    VirtualTimeExecutor vt;
    std::shared_ptr<DirectoryTestMonitor> monitor = std::make_shared<DirectoryTestMonitor>();
    int monitorsMade = 0;
    std::shared_ptr<OutboundInterfaceDirectory> directory = OutboundInterfaceDirectory::make(
        [this] {
            ++monitorsMade;
            return monitor;
        },
        [](const std::string& name) -> std::optional<Interface> {
            // Makes wg0 exist on the system even when no delivered path lists it, which is what
            // off path means here; other names resolve to nothing and are absent.
            if (name == "wg0") return directoryWg;
            return std::nullopt;
        },
        vt.clock());
};

TEST(OutboundInterfaceDirectory, LookupOnPathOffPathAbsent) {
    DirectoryHarness h;
    h.directory->start();
    // A repeated start must create no second monitor and must not start the first again, as both
    // counters confirm.
    h.directory->start();
    EXPECT_EQ(h.monitorsMade, 1);
    EXPECT_EQ(h.monitor->starts, 1);
    EXPECT_FALSE(h.directory->hasPath());
    h.monitor->deliver({directoryEth});
    EXPECT_TRUE(h.directory->hasPath());
    auto onPath = h.directory->lookup("eth0").value;
    ASSERT_TRUE(std::holds_alternative<OutboundInterfaceLookup::OnPath>(onPath));
    EXPECT_EQ(std::get<OutboundInterfaceLookup::OnPath>(onPath)._0, directoryEth);
    EXPECT_TRUE(std::holds_alternative<OutboundInterfaceLookup::OffPath>(h.directory->lookup("wg0").value));
    EXPECT_TRUE(std::holds_alternative<OutboundInterfaceLookup::Absent>(h.directory->lookup("nosuch0").value));
}

TEST(OutboundInterfaceDirectory, CurrentInterfaceOnlyWhenBindingIsAsked) {
    DirectoryHarness h;
    h.directory->start();
    h.monitor->deliver({directoryEth, directoryWg});
    // The name is empty, so the match is by index: 7 finds wg0, and the answer is the delivered
    // interface with its name filled in. Index 9 matches nothing.
    Interface flowInterface{"", 7, InterfaceType::other};
    EXPECT_FALSE(h.directory->currentInterface(flowInterface, false));
    EXPECT_EQ(h.directory->currentInterface(flowInterface, true), directoryWg);
    EXPECT_FALSE(h.directory->currentInterface(std::nullopt, true));
    EXPECT_FALSE(h.directory->currentInterface(Interface{"", 9, InterfaceType::other}, true));
}

TEST(OutboundInterfaceDirectory, ResolveWaitsAtMostHalfASecondForTheFirstPath) {
    DirectoryHarness h;
    std::optional<OutboundInterfaceLookup> answer;
    auto task = platform::runtime::Task<>::spawn(h.vt.executor(), [&]() -> asio::awaitable<void> {
        answer = co_await h.directory->resolve("wg0");
    });
    // The two steps bracket the limit: at 0.49 seconds there is no answer yet, at 0.51 there is.
    // Without a path the name still resolves through the system lookup, hence off path.
    h.vt.advance(Seconds(0.49));
    EXPECT_FALSE(answer);
    h.vt.advance(Seconds(0.02));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<OutboundInterfaceLookup::OffPath>(answer->value));

    // Once a path came, resolving answers without waiting.
    h.monitor->deliver({directoryEth});
    // Clears the earlier answer so that it can't satisfy the assertion below in place of the new
    // one.
    answer.reset();
    auto again = platform::runtime::Task<>::spawn(h.vt.executor(), [&]() -> asio::awaitable<void> {
        answer = co_await h.directory->resolve("eth0");
    });
    h.vt.runUntilIdle();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<OutboundInterfaceLookup::OnPath>(answer->value));
}

} // namespace
} // namespace muvelo
