// The connection probe on the captured path against far ends of the test's own: a transparent listener
// completes every connection itself, so only the far end's answer to the probe's hello may pass it.
// The probe dials the fixed address that stands in for its target; this test runs itself again under
// `unshare --net`, where that address is put on the loopback and served by the far end of each case.
#include "app/health/DataPlaneTunnelProber.h"
#include "app/health/ProbeBurst.h"

#include "platform/runtime/Executor.h"
#include "shared/ipc/OwnMeasurementDestinations.h"
#include "tests/support/Commands.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace muvelo {
namespace {

namespace rt = platform::runtime;

constexpr const char* capturedProberNamespaceVariable = "MUVELO_CAPTURED_PROBER_NAMESPACE";

std::string capturedProberProgram() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// A far end on `address`:`port`. `silent`: the kernel completes connections and nothing is ever read
// (a listener whose way on is dead); otherwise each connection is accepted, and after the first bytes
// read it is closed or answered with a TLS alert record.
class CapturedProberFarEnd {
public:
    enum class Kind { silent, closesAfterHello, answersTheHello };

    CapturedProberFarEnd(const std::string& address, std::uint16_t port, Kind kind) : kind_(kind) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        listening = ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd_, 16) == 0;
        if (listening && kind_ != Kind::silent) thread_ = std::thread([this] { serve(); });
    }
    ~CapturedProberFarEnd() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    CapturedProberFarEnd(const CapturedProberFarEnd&) = delete;
    CapturedProberFarEnd& operator=(const CapturedProberFarEnd&) = delete;

    bool listening = false;
    // The first byte the far end read, once it read one: a TLS handshake record's is 0x16.
    std::atomic<int> firstByte{-1};

private:
    void serve() {
        for (;;) {
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            // Bounded, so that the end of the test never waits on a peer that says nothing.
            const timeval limit{30, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            unsigned char read[512];
            if (::recv(connection, read, sizeof read, 0) > 0) {
                firstByte = read[0];
                if (kind_ == Kind::answersTheHello) {
                    const unsigned char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
                    (void)::send(connection, alert, sizeof alert, MSG_NOSIGNAL);
                    while (::recv(connection, read, sizeof read, 0) > 0) {
                    }
                }
            }
            ::close(connection);
        }
    }

    Kind kind_;
    int fd_ = -1;
    std::thread thread_;
};

struct CapturedProberRoute final : DataPlaneTunnelProber::Route {
    // Captured: MuveloCore has no local proxy.
    asio::awaitable<std::optional<DataPlaneTunnelProber::LocalProxy>> localProxy() override { co_return std::nullopt; }
};

TEST(CapturedPathProber, OnlyTheFarEndsAnswerToTheHelloPassesTheProbe) {
    if (std::getenv(capturedProberNamespaceVariable) == nullptr) {
        // The parent: probe for a network namespace where an address can be added, then run the child in one.
        if (!testsupport::haveTool("unshare") || !testsupport::haveTool("ip")) GTEST_SKIP() << "needs unshare and ip";
        const bool asRoot = testsupport::runShell("unshare --net ip addr add 192.0.2.1/32 dev lo >/dev/null 2>&1") == 0;
        if (!asRoot &&
            testsupport::runShell("unshare --user --map-root-user --net ip addr add 192.0.2.1/32 dev lo >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no network namespace with an address of its own can be made here";
        const std::string command = std::string(capturedProberNamespaceVariable) + "=1 unshare " +
                                    (asRoot ? "" : "--user --map-root-user ") + "--net " + capturedProberProgram() +
                                    " --gtest_filter=CapturedPathProber.*";
        const auto child = testsupport::runCommand({"/bin/sh", "-c", command}, true);
        EXPECT_EQ(child.exitCode, 0) << child.output;
        EXPECT_NE(child.output.find("[  PASSED  ] 1 test."), std::string::npos) << "the child ran the test: " << child.output;
        return;
    }

    // The child, in a network of its own: the stand-in's address is this namespace's loopback's.
    const ProbeTarget target{"1.1.1.1", 443, "captured"};
    const auto standIn = OwnMeasurementDestinations::capturedPathProbeFor(target.host, target.port);
    ASSERT_TRUE(standIn);
    ASSERT_EQ(testsupport::runShell("ip link set lo up && ip addr add " + standIn->host + "/32 dev lo"), 0);
    CapturedProberRoute route;
    const MainActor actor(rt::Executor::shared().executor(), rt::Clock::system());
    DataPlaneTunnelProber prober(route, actor);
    const auto probe = [&](double timeout) { return transporttest::blockOn(prober.probe(target.host, target.port, timeout)); };

    using Kind = CapturedProberFarEnd::Kind;
    struct Row {
        const char* name;
        std::optional<Kind> farEnd; // none: nothing listens
        double timeout;
        bool passes;
    };
    const Row rows[] = {
        // What MuveloCore's listener looks like when its way on is dead: connected, and then nothing.
        {"the connection is made but nothing answers", Kind::silent, 2, false},
        {"the far end reads the hello and closes", Kind::closesAfterHello, 30, false},
        {"the far end answers the hello", Kind::answersTheHello, 30, true},
        {"nothing listens", std::nullopt, 30, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<CapturedProberFarEnd> farEnd;
        if (row.farEnd) {
            farEnd.emplace(standIn->host, static_cast<std::uint16_t>(standIn->port), *row.farEnd);
            ASSERT_TRUE(farEnd->listening);
        }
        EXPECT_EQ(probe(row.timeout), row.passes);
        if (row.farEnd && *row.farEnd != Kind::silent) {
            EXPECT_EQ(farEnd->firstByte.load(), 0x16) << "the probe's hello is a TLS handshake";
        }
    }
}

} // namespace
} // namespace muvelo
