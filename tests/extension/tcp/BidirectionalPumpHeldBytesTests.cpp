#include "extension/tcp/BidirectionalPump.h"

#include "platform/net/ConnectionAwait.h"
#include "platform/capture/SocketFlowIO.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/Sockets.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;

struct HeldBytesRelayCase {
    const char* name;
    std::string prefix;  // the creator's own bytes, ahead of everything of the app's
    std::string held;    // what the flow's source read before the socket's own (a rewritten request head)
    std::string early;   // sent by the app before the relay starts
    std::string later;   // sent by the app once the first-data hook saw its chunk
    std::string firstSeen;
};

void heldBytesStartReady(const std::shared_ptr<platform::net::Connection>& c) {
    auto ready = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    c->setStateUpdateHandler([ready, once](platform::net::ConnectionState s) {
        if (s.kind == platform::net::ConnectionState::Kind::ready) std::call_once(*once, [&] { ready->set_value(); });
    });
    c->start(platform::runtime::SerialQueue("held-bytes-test"));
    ready->get_future().wait();
}

// A socket-backed flow that still holds bytes for the provider is spliced too: the held bytes go
// upstream first, seen by the first-data hook and counted, then the kernel moves the socket's own.
TEST(BidirectionalPumpHeldBytes, ASocketFlowWithHeldBytesIsSplicedAfterThem) {
    const std::vector<HeldBytesRelayCase> cases = {
        {"nothing held", "", "", "", "GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"},
        {"a forwarded request's head", "", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "", "body",
         "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"held bytes and the app's next ones already waiting", "", "HEAD", "next", " and more", "HEAD"},
        {"held bytes after the creator's prefix", "PRE:", "held", "", "tail", "held"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [app, carried] = testsupport::connectedLoopbackSockets();
        timeval timeout{10, 0};
        ::setsockopt(app, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        auto flow = platform::provider::AppProxyTCPFlow::create(
            {}, {}, {"127.0.0.1", "80"},
            platform::capture::makeSocketTCPFlowIO(carried, platform::capture::InboundReply::httpForward,
                                                    Bytes(c.held.begin(), c.held.end())));
        std::promise<std::optional<platform::provider::ProviderError>> opened;
        flow->open(std::nullopt, [&opened](std::optional<platform::provider::ProviderError> e) { opened.set_value(e); });
        ASSERT_FALSE(opened.get_future().get());
        if (!c.early.empty()) {
            ASSERT_EQ(::send(app, c.early.data(), c.early.size(), MSG_NOSIGNAL), ssize_t(c.early.size()));
        }

        auto [upstream, server] = platform::net::makeLocalPair();
        heldBytesStartReady(upstream);
        heldBytesStartReady(server);
        auto pump = BidirectionalPump::create(flow, upstream, "com.example.app", Bytes(c.prefix.begin(), c.prefix.end()));
        auto firstData = std::make_shared<std::promise<std::string>>();
        BidirectionalPump::Hooks hooks;
        hooks.onFirstData = [firstData](const Bytes& first) { firstData->set_value(std::string(first.begin(), first.end())); };
        pump->setHooks(std::move(hooks));
        auto ending = std::async(std::launch::async, [pump] { return blockOn(pump->run()); });

        // With held bytes the hook sees them, with nothing held the app's first chunk; either way
        // what comes after it is the kernel's to move.
        const bool hookWaitsForTheApp = c.held.empty() && c.early.empty();
        if (hookWaitsForTheApp) {
            ASSERT_EQ(::send(app, c.later.data(), c.later.size(), MSG_NOSIGNAL), ssize_t(c.later.size()));
        }
        const auto first = firstData->get_future().get();
        if (!hookWaitsForTheApp) {
            ASSERT_EQ(::send(app, c.later.data(), c.later.size(), MSG_NOSIGNAL), ssize_t(c.later.size()));
        }
        ::shutdown(app, SHUT_WR);
        EXPECT_EQ(first, c.firstSeen);

        std::string got;
        for (;;) {
            auto r = blockOn(platform::net::receiveContent(*server, 1, 65536));
            if (r.data) got.append(r.data->begin(), r.data->end());
            if (r.isComplete) break;
        }
        const std::string sent = c.prefix + c.held + c.early + c.later;
        EXPECT_EQ(got, sent);
        const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
        blockOn(platform::net::sendContent(*server, Bytes(answer.begin(), answer.end()),
                                           platform::net::ContentContext::finalMessage, true));
        std::string back;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(app, buffer, sizeof buffer, 0);
            if (n <= 0) {
                EXPECT_EQ(n, 0) << "the app's stream did not end cleanly";
                break;
            }
            back.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(back, answer);

        const auto ended = ending.get();
        EXPECT_TRUE(ended.cleanEnd()) << ended.abortCause.value_or("");
        EXPECT_TRUE(ended.spliced);
        EXPECT_EQ(ended.bytesSentUpstream, sent.size());
        EXPECT_EQ(ended.bytesSentToApp, answer.size());
        ::close(app);
        server->cancel();
    }
}

} // namespace
} // namespace muvelo
