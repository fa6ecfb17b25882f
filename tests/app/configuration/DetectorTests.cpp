// The proxy server detector against a real listener of this test program, found through the kernel's
// socket and process tables.
#include "app/configuration/ProxyServerDetector.h"
#include "platform/system/ProcessInfo.h"
#include "tests/support/ConfigurationTestSupport.h"
#include "tests/support/TcpPeer.h"

namespace muvelo {
namespace {

using namespace configtest;

ProxyProfileDTO proxyAt(std::string name, std::string host, std::int64_t port, bool enabled = true) {
    ProxyProfileDTO proxy;
    proxy.name = std::move(name);
    proxy.host = std::move(host);
    proxy.port = port;
    proxy.isEnabled = enabled;
    return proxy;
}

// A look-up that finds no path gives an empty string, so the comparison in the test fails with a
// readable difference instead of reading an empty optional.
std::string ownExecutable() {
    auto path = platform::system::ProcessTable::system().executablePath(platform::system::ownProcessID());
    return path.value.value_or("");
}

TEST(ProxyServerDetector, FindsTheProgramListeningOnALocalProxysPortOncePerPort) {
    // The listening socket belongs to this very process, which is why the expected path is the
    // test program's own. Its port is read back from the peer and not written down as a constant.
    platform::net::test::TcpPeer listener([](int) {});
    const auto port = static_cast<std::int64_t>(listener.port());
    platform::log::testing::LogCapture capture;
    // Four entries lead to one scanned port: the first two name the same port, one of them through
    // a host with spaces around it, the remote host is not on this computer, and 70000 does not
    // fit a port's 16 bits.
    const std::vector<ProxyProfileDTO> proxies{
        proxyAt("Loopback", "127.0.0.1", port, false),
        proxyAt("Same port", " localhost ", port),
        proxyAt("Remote", "proxy.example", 8080),
        proxyAt("Bad port", "127.0.0.1", 70000),
    };
    const auto paths = ProxyServerDetector::detect(proxies, 5);
    ASSERT_EQ(paths, std::vector<std::string>{ownExecutable()}) << "a disabled local proxy is scanned, each port once";
    EXPECT_TRUE(contains(capture.texts(), "ProxyServerDetector: proxy 'Loopback' host='127.0.0.1' port=" +
                                              std::to_string(port) + " enabled=false isLocal=true"));
    EXPECT_TRUE(contains(capture.texts(), "ProxyServerDetector: proxy 'Remote' host='proxy.example' port=8080 "
                                          "enabled=true isLocal=false"));
    EXPECT_TRUE(contains(capture.texts(), "ProxyServerDetector: scanning ports [" + std::to_string(port) + "]"));
    EXPECT_TRUE(contains(capture.texts(), "Detected proxy server on port " + std::to_string(port) + ": " + ownExecutable()));
}

TEST(ProxyServerDetector, APortWithoutAListenerGivesNoPathAndNoLocalProxyScansNothing) {
    platform::log::testing::LogCapture capture;
    std::uint16_t closed = 0;
    {
        // The peer lives only inside this block. Its port is noted and the listener is destroyed
        // before the detection runs, so the number is a real one on which this process no longer
        // listens.
        platform::net::test::TcpPeer gone([](int) {});
        closed = gone.port();
    }
    EXPECT_TRUE(ProxyServerDetector::detect({proxyAt("Gone", "127.0.0.1", closed)}, 5).empty());
    EXPECT_TRUE(contains(capture.texts(), "ProxyServerDetector: no listener visible on port " + std::to_string(closed) +
                                              " — expected when the proxy runs as root (an unprivileged look-up cannot "
                                              "see root-owned sockets); the extension learns those from socket ownership"));
    EXPECT_TRUE(ProxyServerDetector::detect({}, 5).empty());
    // The capture covers both detections, so a count of one also shows that the first call, which
    // had a port to scan, did not write this line.
    EXPECT_EQ(countOf(capture.texts(), "ProxyServerDetector: no proxy endpoint is served by this computer — nothing to scan"), 1u);
}

} // namespace
} // namespace muvelo
