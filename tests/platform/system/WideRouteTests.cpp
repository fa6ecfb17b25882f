// The routes that take all of a family's traffic, over a folder of the test's own and in a network
// namespace of the test's own with a tunnel carrying half routes.
#include "platform/system/NetworkEnvironment.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace muvelo::platform::system {
namespace {

using Span = WideRoute::Span;

void writeBelow(const testsupport::TempDir& dir, const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir.file(path)).parent_path());
    dir.write(path, text);
}

TEST(WideRoutes, DefaultAndHalfRoutesFromTheTables) {
    testsupport::TempDir root;
    writeBelow(root, "proc/net/route",
               "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
               "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
               "tun4\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n"   // 0.0.0.0/1
               "tun4\t00000080\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n"   // 128.0.0.0/1
               "tun4\t00000080\t00000000\t0001\t0\t0\t0\t000000C0\t0\t0\t0\n"   // 128.0.0.0/2: not wide
               "eth1\t00000000\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"   // 0.0.0.0/8: not wide
               "eth2\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n"); // a reject route
    writeBelow(root, "proc/net/ipv6_route",
               "00000000000000000000000000000000 01 00000000000000000000000000000000 00 "
               "00000000000000000000000000000000 00000400 00000001 00000000 00000001     tun2\n"
               "80000000000000000000000000000000 01 00000000000000000000000000000000 00 "
               "00000000000000000000000000000000 00000400 00000001 00000000 00000001     tun2\n"
               "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
               "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n");
    const std::vector<WideRoute> expected = {
        {AddressFamily::ipv4, Span::whole, "eth0"},     {AddressFamily::ipv4, Span::lowerHalf, "tun4"},
        {AddressFamily::ipv4, Span::upperHalf, "tun4"}, {AddressFamily::ipv6, Span::lowerHalf, "tun2"},
        {AddressFamily::ipv6, Span::upperHalf, "tun2"},
    };
    EXPECT_EQ(wideRoutes(root.path()), expected);
    testsupport::TempDir empty;
    EXPECT_TRUE(wideRoutes(empty.path()).empty());
}

// In a child process of its own network namespace: a veth link with the default route and a tun
// device with both IPv4 halves. The child writes what it read to a pipe: "" when no namespace could be
// made here.
std::string readInOwnNamespace() {
    int out[2];
    if (::pipe(out) != 0) return "";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(0);
        // sysfs shows the links of the namespace it was mounted in: a private mount of our own.
        const bool ownSysfs = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                              ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
        const char* steps[] = {
            "ip link set lo up", "ip link add veth9 type veth peer name veth8", "ip link set veth9 up",
            "ip addr add 192.0.2.2/24 dev veth9", "ip route add default via 192.0.2.1 dev veth9",
            "ip tuntap add dev tun7 mode tun", "ip link set tun7 up", "ip addr add 198.51.100.2/24 dev tun7",
            "ip route add 0.0.0.0/1 dev tun7", "ip route add 128.0.0.0/1 dev tun7",
        };
        for (const char* step : steps) {
            const std::string quiet = std::string(step) + " >/dev/null 2>&1";
            if (std::system(quiet.c_str()) != 0) {
                const std::string failed = std::string("failed: ") + step;
                (void)::write(out[1], failed.data(), failed.size());
                ::_exit(0);
            }
        }
        std::string text;
        for (const WideRoute& r : wideRoutes()) {
            text += std::to_string(static_cast<int>(r.family)) + "/" + std::to_string(static_cast<int>(r.span)) + " " +
                    r.interfaceName + "\n";
        }
        if (ownSysfs) {
            for (const std::string& name : tunnelInterfaceNames()) text += "tunnel " + name + "\n";
        } else {
            text += "no sysfs of its own\n"; // the links cannot be listed; the routes still count
        }
        (void)::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

TEST(WideRoutes, ATunnelsHalfRoutesInANetworkNamespace) {
    const std::string read = readInOwnNamespace();
    if (read.empty()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    if (read.starts_with("failed: ")) GTEST_SKIP() << "this kernel lacks a device kind the test makes: " << read;
    // The kernel lists the IPv4 table in its own order.
    const std::string routes = "0/1 tun7\n0/0 veth9\n0/2 tun7\n";
    if (read.ends_with("no sysfs of its own\n")) {
        EXPECT_EQ(read, routes + "no sysfs of its own\n");
    } else {
        EXPECT_EQ(read, routes + "tunnel tun7\n");
    }
}

} // namespace
} // namespace muvelo::platform::system
