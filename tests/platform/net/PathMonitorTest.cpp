/*
 * Checks the path monitor against the machine's real interfaces. The monitor's handler appends
 * each path to a log under a mutex, and the test thread blocks on that log until a path matches a
 * predicate or the wait times out. The first test compares the first update with paths read
 * directly around the start. The second, run as root, creates an interface through shell commands,
 * takes it down and removes it, and follows the effect on the log, on lookup by name and on a live
 * connection bound to its address.
 */
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net/Listener.h"
#include "platform/net/PathMonitor.h"
#include "tests/support/Eventually.h"
#include "tests/support/NetTestSupport.h"

namespace muvelo::platform::net {
namespace {

using namespace test;

// Path updates, in order.
class PathLog {
public:
    // The handler holds its own reference to the shared state, not to the log, so an update that
    // arrives after the log is destroyed still writes to live memory.
    void attach(PathMonitor& m) {
        m.setPathUpdateHandler([inner = inner_](Path p) {
            std::lock_guard lock(inner->mutex);
            inner->paths.push_back(std::move(p));
            inner->changed.notify_all();
        });
    }
    // Searches the whole history from the oldest path, so a match logged before the call returns
    // at once. On timeout the result is empty. The predicate runs with the mutex held and must not
    // call back into this log.
    template <class Pred>
    std::optional<Path> waitFor(Pred pred, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(inner_->mutex);
        std::optional<Path> found;
        inner_->changed.wait_for(lock, timeout, [&] {
            for (const auto& p : inner_->paths)
                if (pred(p)) return found = p, true;
            return false;
        });
        return found;
    }
    std::size_t count() {
        std::lock_guard lock(inner_->mutex);
        return inner_->paths.size();
    }

private:
    struct Inner {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Path> paths;
    };
    std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
};

bool lists(const Path& p, const std::string& name) {
    for (const auto& i : p.availableInterfaces)
        if (i.name == name) return true;
    return false;
}

// A dummy (or, where that driver is missing, an empty bridge) interface with a /32 address, made and
// removed by the test (root only).
class DummyInterface {
public:
    // Name and address derive from the process id, so that concurrent test processes are unlikely
    // to collide: pid 123456 gives mvt23456 and 198.18.206.1. At most eight characters, the name
    // stays within Linux's limit of 15.
    DummyInterface() : name_("mvt" + std::to_string(getpid() % 100000)) {
        address_ = "198.18." + std::to_string(getpid() % 250) + ".1";
        // Each step runs only if the one before succeeded; any failure leaves ok_ false, which the
        // test turns into a skip.
        ok_ = (run("ip link add " + name_ + " type dummy") || run("ip link add " + name_ + " type bridge")) &&
              run("ip addr add " + address_ + "/32 dev " + name_) &&
              run("ip link set " + name_ + " up");
    }
    ~DummyInterface() { run("ip link del " + name_); }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    const std::string& address() const { return address_; }
    // Leaves the interface in place, merely down; the destructor removes it.
    bool down() { return run("ip link set " + name_ + " down"); }

private:
    static bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }
    std::string name_, address_;
    bool ok_ = false;
};

TEST(PathMonitorTest, FirstUpdateIsTheCurrentPath) {
    auto monitor = PathMonitor::make();
    PathLog log;
    log.attach(*monitor);
    // Other tests add and remove interfaces meanwhile: the first update is the path of the moment
    // before the start or of the one after it.
    const Path before = readCurrentPath();
    // The handler is already attached here, so the first update cannot be missed.
    monitor->start(testQueue());
    auto first = log.waitFor([](const Path&) { return true; });
    ASSERT_TRUE(first);
    const Path after = readCurrentPath();
    EXPECT_TRUE(*first == before || *first == after);
    EXPECT_FALSE(lists(*first, "lo")) << "loopback is never on the path";
    EXPECT_EQ(first->statusName(), first->supportsIPv4 || first->supportsIPv6 ? "satisfied" : "unsatisfied");
    for (const auto& g : first->gateways) EXPECT_EQ(g.asHostPort()->port, 0);
    EXPECT_FALSE(first->isExpensive);
    EXPECT_FALSE(first->isConstrained);
    // Once a second update is logged, the current path may differ from the first, so they are
    // compared only while there is one.
    if (log.count() == 1) {
        EXPECT_EQ(monitor->currentPath(), first);
    }
    monitor->cancel();
    // A repeated cancel must be harmless.
    monitor->cancel();
}

TEST(PathMonitorTest, InterfacesComingAndGoingAreOnPathOffPathAndAbsent) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make an interface";
    auto monitor = PathMonitor::make();
    PathLog log;
    log.attach(*monitor);
    monitor->start(testQueue());
    // Waiting for the first path puts the interface's creation after the monitor's start, so it
    // has to be noticed as a change.
    ASSERT_TRUE(log.waitFor([](const Path&) { return true; }));
    std::string name;
    {
        // The inner scope matters: its end deletes the interface, before the lookup by name below
        // expects nothing.
        DummyInterface dummy;
        if (!dummy.ok()) GTEST_SKIP() << "cannot make a dummy interface here";
        name = dummy.name();
        auto with = log.waitFor([&](const Path& p) { return lists(p, name); });
        ASSERT_TRUE(with) << "the new interface never appeared";
        // On the path; a known interface off the path (lo); a name nobody has is absent.
        EXPECT_TRUE(interfaceNamed(name));
        EXPECT_TRUE(interfaceNamed("lo"));
        EXPECT_FALSE(lists(*with, "lo"));
        EXPECT_FALSE(interfaceNamed("nosuchif0"));

        // A connection to the dummy's address leaves from it: it stops being viable when it goes down.
        auto listener = Listener::make([&] {
            Parameters p;
            // Port 0 lets the system choose; the real port is read once the listener reports it.
            p.requiredLocalEndpoint = Endpoint::hostPort(dummy.address(), 0);
            return p;
        }());
        std::promise<std::shared_ptr<Connection>> accepted;
        listener->setNewConnectionHandler([&](std::shared_ptr<Connection> c) { accepted.set_value(c); });
        listener->start(testQueue());
        ASSERT_TRUE(testsupport::eventually([&] { return listener->port().has_value(); }));
        auto c = Connection::make(Endpoint::hostPort(dummy.address(), *listener->port()), Parameters::tcp());
        std::promise<bool> viability;
        std::atomic<bool> set{false};
        c->setViabilityUpdateHandler([&](bool v) {
            // A promise accepts one value and throws on a second, so only the first report counts,
            // and it must be the loss of viability.
            if (!set.exchange(true)) viability.set_value(v);
        });
        StateLog clog;
        startReady(*c, clog);
        EXPECT_EQ(c->currentPath()->availableInterfaces.at(0).name, name);
        ASSERT_TRUE(dummy.down());
        auto v = viability.get_future();
        EXPECT_FALSE(get(v));
        auto without = log.waitFor([&](const Path& p) { return !lists(p, name); });
        EXPECT_TRUE(without);
        c->cancel();
        listener->cancel();
        auto a = accepted.get_future();
        // The accepted side may never have been delivered, so the wait is bounded and get() is
        // called only when it cannot block.
        if (a.wait_for(std::chrono::seconds(1)) == std::future_status::ready) a.get()->cancel();
    }
    EXPECT_TRUE(log.waitFor([&](const Path& p) { return !lists(p, name); }));
    EXPECT_FALSE(interfaceNamed(name));
    monitor->cancel();
}

}  // namespace
}  // namespace muvelo::platform::net
