// The network change monitor over the real path monitor, in a network namespace of its own: this test
// runs itself again under `unshare --net`, where it adds a link with an address and a default route,
// then removes it, and watches the counter move in real time (with generous deadlines).
#include "app/health/NetworkChangeMonitor.h"
#include "app/shell/MainActor.h"
#include "platform/net/PathMonitor.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"
#include "tests/support/Commands.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace muvelo {
namespace {

constexpr const char* namespaceChildVariable = "MUVELO_NETWORK_CHANGE_NAMESPACE";

std::string ownTestProgram() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The real path monitor, counting the updates its handler has taken (and so posted to the actor).
class DeliveryCountingPathMonitor final : public platform::net::PathMonitor {
public:
    explicit DeliveryCountingPathMonitor(std::shared_ptr<platform::net::PathMonitor> inner) : inner_(std::move(inner)) {}
    void setPathUpdateHandler(std::function<void(platform::net::Path)> handler) override {
        inner_->setPathUpdateHandler([handler = std::move(handler), delivered = delivered](platform::net::Path path) {
            handler(std::move(path));
            ++*delivered;
        });
    }
    void start(platform::runtime::SerialQueue queue) override { inner_->start(std::move(queue)); }
    void cancel() override { inner_->cancel(); }
    std::optional<platform::net::Path> currentPath() const override { return inner_->currentPath(); }

    const std::shared_ptr<std::atomic<int>> delivered = std::make_shared<std::atomic<int>>(0);

private:
    const std::shared_ptr<platform::net::PathMonitor> inner_;
};

// Runs the actor's work until `done` or the deadline.
template <class F>
bool runUntil(asio::io_context& io, double seconds, F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        io.run_for(std::chrono::milliseconds(50));
        io.restart();
    }
    return true;
}

TEST(NetworkChangeInNamespace, ALinkComingAndGoingCountsAndAQuietNetworkDoesNot) {
    if (std::getenv(namespaceChildVariable) == nullptr) {
        // The parent: probe that namespaces and the tools are there, then run the child in one.
        if (!testsupport::haveTool("unshare") || !testsupport::haveTool("ip"))
            GTEST_SKIP() << "needs unshare and ip for a network namespace";
        if (testsupport::runShell("unshare --net ip link add v0 type veth peer name v1 >/dev/null 2>&1") != 0 &&
            testsupport::runShell("unshare --user --map-root-user --net ip link add v0 type veth peer name v1 >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no network namespace with a veth pair can be made here";
        const bool asRoot = testsupport::runShell("unshare --net true >/dev/null 2>&1") == 0;
        const std::string command = std::string(namespaceChildVariable) + "=1 unshare " +
                                    (asRoot ? "" : "--user --map-root-user ") + "--net " + ownTestProgram() +
                                    " --gtest_filter=NetworkChangeInNamespace.*";
        const auto child = testsupport::runCommand({"/bin/sh", "-c", command}, true);
        EXPECT_EQ(child.exitCode, 0) << child.output;
        EXPECT_NE(child.output.find("[  PASSED  ] 1 test."), std::string::npos) << "the child ran the test: " << child.output;
        return;
    }

    // The child, in its own network: nothing but a loopback that is down. Its actor's context outlives the
    // test: a settle wait the monitor began may still be due on the process's timer thread, which lets go of
    // its hold on the context only once it fires, after the test.
    static asio::io_context* const context = new asio::io_context;
    asio::io_context& io = *context;
    MainActor actor(io.get_executor(), platform::runtime::Clock::system());
    auto paths = std::make_shared<DeliveryCountingPathMonitor>(platform::net::PathMonitor::make());
    NetworkChangeMonitor monitor(paths, actor);
    monitor.start();
    // The first update, and a quiet network after it, leave the counter alone: a wait of the settle's
    // length on the actor's clock, begun after the update's turn on the actor, ends after any settle
    // the update could have begun.
    ASSERT_TRUE(runUntil(io, 60, [&] { return *paths->delivered >= 1; })) << "the first update";
    bool settleLengthPassed = false;
    platform::runtime::Task<void>::spawn(io.get_executor(), [&settleLengthPassed]() -> asio::awaitable<void> {
        co_await platform::runtime::sleepFor(platform::runtime::Seconds(NetworkChangeMonitor::settleSeconds));
        settleLengthPassed = true;
    });
    ASSERT_TRUE(runUntil(io, 60, [&] { return settleLengthPassed; }));
    EXPECT_EQ(monitor.generation(), 0);

    ASSERT_EQ(testsupport::runShell("ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
                                    "ip addr add 198.18.0.1/24 dev v0 && ip route add default via 198.18.0.2"),
              0);
    ASSERT_TRUE(runUntil(io, 30, [&] { return monitor.generation() >= 1; })) << "a new link with a default route";
    const std::int64_t afterAdding = monitor.generation();

    ASSERT_EQ(testsupport::runShell("ip link del v0"), 0);
    EXPECT_TRUE(runUntil(io, 30, [&] { return monitor.generation() > afterAdding; })) << "the link gone";
}

} // namespace
} // namespace muvelo
