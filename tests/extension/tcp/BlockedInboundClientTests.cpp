#include "extension/tcp/FlowEndpoints.h"
#include "platform/capture/SocketFlowIO.h"
#include "shared/runtime/ConnectionLogger.h"
#include "tests/extension/tcp/RelayTestWorld.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/Sockets.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace capture = platform::capture;
using platform::runtime::testsupport::blockOn;

struct BlockedClientRead {
    std::string bytes;
    bool cleanEnd = false;  // our end of the stream, not a reset or the patience running out
};

BlockedClientRead blockedClientReadsAll(int app) {
    timeval patience{10, 0};
    ::setsockopt(app, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    BlockedClientRead read;
    char buffer[2048];
    for (;;) {
        const ssize_t n = ::recv(app, buffer, sizeof buffer, 0);
        if (n > 0) {
            read.bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        read.cleanEnd = n == 0;
        return read;
    }
}

// A client of the local proxy whose request the rules block is answered at once, in its protocol,
// although its first bytes are waited for up to the read budget (a SOCKS5 or CONNECT client sends
// none before the answer); after the answer it reads our end of the stream, never a reset, even
// when it had sent bytes nobody reads.
TEST(BlockedInboundClient, IsAnsweredAtOnceAndThenSeesACleanEnd) {
    struct Case {
        const char* name;
        capture::InboundReply reply;
        std::string firstBytes;  // of a forwarded request, already read by the handshake
        std::string unread;      // sent by the client and never read
        std::string expectedStart;
    };
    const std::string socksBlocked("\x05\x02\x00\x01\0\0\0\0\0\0", 10);
    const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n";
    const std::string forward = "POST http://192.0.2.40/ HTTP/1.1\r\nHost: 192.0.2.40\r\nContent-Length: 9\r\n\r\n";
    const std::vector<Case> cases = {
        {"SOCKS5", capture::InboundReply::socks5, "", "", socksBlocked},
        {"SOCKS5 sending early", capture::InboundReply::socks5, "", "early data", socksBlocked},
        {"CONNECT", capture::InboundReply::httpConnect, "", "", forbidden},
        {"forwarded request with a body", capture::InboundReply::httpForward, forward, "body here", forbidden},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [app, carried] = testsupport::connectedLoopbackSockets();
        if (!c.unread.empty()) ASSERT_EQ(::send(app, c.unread.data(), c.unread.size(), 0), static_cast<ssize_t>(c.unread.size()));
        auto flow = platform::provider::AppProxyTCPFlow::create(
            {}, {}, {"192.0.2.40", "443"},
            capture::makeSocketTCPFlowIO(carried, c.reply, Bytes(c.firstBytes.begin(), c.firstBytes.end())));
        FlowDecision decision;
        decision.route = FlowRoute::block();
        decision.bundleID = "com.example.app";
        FakeIPAllocator fakeIPs;
        // Longer than the client's patience: waiting out the budget cannot pass.
        auto closing = std::async(std::launch::async, [flow = std::move(flow), decision, &fakeIPs]() mutable {
            blockOn(closeBlockedTCPFlow(std::move(flow), decision, std::nullopt, false, fakeIPs, tcptest::bareRows(),
                                        platform::runtime::Seconds(30)));
        });
        const BlockedClientRead read = blockedClientReadsAll(app);
        EXPECT_EQ(read.bytes.substr(0, c.expectedStart.size()), c.expectedStart);
        if (c.reply == capture::InboundReply::socks5) EXPECT_EQ(read.bytes, socksBlocked);
        EXPECT_TRUE(read.cleanEnd) << (read.bytes.empty() ? "no answer" : "reset or no end after the answer");
        closing.wait();
        ::close(app);
    }
}

} // namespace
} // namespace muvelo
