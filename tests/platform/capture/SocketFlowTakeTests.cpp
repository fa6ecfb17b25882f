/*
 * Checks when a TCP flow gives up its socket as a plain connection, and what both sides can do
 * afterwards. Each row of a table builds a flow over one end of a loopback pair, brings it into a
 * given state and asks to take its connection. A refused take must leave a waiting read working,
 * while a granted one must move the traffic to the connection and make the flow's own reads fail.
 * A last test covers a flow from a test driver, which has no connection to give and must go on
 * reading. The helpers turn callbacks into blocking calls through promises, so the steps run in a
 * fixed order.
 */
#include "platform/net/Connection.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/capture/SocketFlowIO.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/Sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <gtest/gtest.h>

#include <tuple>
#include <string>

namespace muvelo::platform::capture {
namespace {

using runtime::testsupport::blockOn;

// A connected loopback pair: the app's end and the end a socket-backed flow carries.
struct SocketFlowTakePair {
    int app = -1;
    // Not closed by the destructor: the test passes this descriptor to makeSocketTCPFlowIO.
    int flowSide = -1;

    SocketFlowTakePair() {
        std::tie(app, flowSide) = testsupport::connectedLoopbackSockets();
    }
    ~SocketFlowTakePair() {
        if (app >= 0) ::close(app);
    }
};

// Blocks until the callback has run, which is why the callback may hold the local promise by
// reference.
provider::TakenConnection socketFlowTakeWithHeld(const std::shared_ptr<provider::AppProxyTCPFlow>& flow) {
    std::promise<provider::TakenConnection> taken;
    flow->takeConnection([&taken](provider::TakenConnection c) { taken.set_value(std::move(c)); });
    return taken.get_future().get();
}

std::shared_ptr<net::Connection> socketFlowTake(const std::shared_ptr<provider::AppProxyTCPFlow>& flow) {
    return socketFlowTakeWithHeld(flow).connection;
}

// A failed assertion here returns from this helper alone; the calling test carries on.
void socketFlowOpen(const std::shared_ptr<provider::AppProxyTCPFlow>& flow) {
    std::promise<std::optional<provider::ProviderError>> opened;
    flow->open(std::nullopt, [&opened](std::optional<provider::ProviderError> e) { opened.set_value(e); });
    ASSERT_FALSE(opened.get_future().get());
}

struct SocketFlowTakeCase {
    const char* name;
    bool open;
    Bytes firstBytes;      // bytes the source read for the flow before its socket's own (handed over with it)
    bool readPending;      // a read of the flow is under way
    bool writeClosed;      // the provider closed its write side
    // Expected result: true only for rows that are open, with no read pending and the write side
    // not closed.
    bool handedOver;
};

TEST(SocketFlowTakeConnection, HandedOverOnlyWhenNothingOfTheFlowIsUnderWay) {
    const std::vector<SocketFlowTakeCase> cases = {
        {"open and quiet", true, {}, false, false, true},
        {"not opened yet", false, {}, false, false, false},
        {"bytes read for it go along", true, Bytes{'G', 'E', 'T'}, false, false, true},
        {"bytes read for it, not opened yet", false, Bytes{'G'}, false, false, false},
        {"a read under way", true, {}, true, false, false},
        {"write side closed", true, {}, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketFlowTakePair pair;
        auto flow = provider::AppProxyTCPFlow::create({}, {}, {"127.0.0.1", "80"},
                                            makeSocketTCPFlowIO(pair.flowSide, InboundReply::none, c.firstBytes));
        if (c.open) socketFlowOpen(flow);
        // Declared outside the branch because the pending read keeps a reference to it until the
        // byte sent further down completes that read.
        std::promise<std::optional<Bytes>> read;
        if (c.readPending) {
            flow->readData([&read](std::optional<Bytes> data, std::optional<provider::ProviderError>) { read.set_value(data); });
        }
        if (c.writeClosed) flow->closeWrite(std::nullopt);
        auto [taken, held] = socketFlowTakeWithHeld(flow);
        EXPECT_EQ(taken != nullptr, c.handedOver);
        // Held bytes leave the flow only with its socket: a refused take keeps them for a read.
        EXPECT_EQ(held, c.handedOver ? c.firstBytes : Bytes());
        // The refused take must not have dropped or failed the waiting read: a byte sent now still
        // completes it.
        if (c.readPending) {
            ::send(pair.app, "x", 1, MSG_NOSIGNAL);
            EXPECT_EQ(read.get_future().get(), Bytes{'x'});
        }
        if (!taken) continue;
        // Handed over once: the connection carries the app's bytes both ways, the flow no longer does.
        EXPECT_EQ(socketFlowTake(flow), nullptr);
        std::promise<std::optional<provider::ProviderError>> flowRead;
        flow->readData([&flowRead](std::optional<Bytes>, std::optional<provider::ProviderError> e) { flowRead.set_value(e); });
        EXPECT_TRUE(flowRead.get_future().get());
        std::promise<void> ready;
        // A promise can be set only once and a second set_value throws, so the flag lets just the
        // first ready state through.
        taken->setStateUpdateHandler([&ready, once = std::make_shared<std::once_flag>()](net::ConnectionState s) {
            if (s.kind == net::ConnectionState::Kind::ready) std::call_once(*once, [&] { ready.set_value(); });
        });
        taken->start(runtime::SerialQueue("socket-flow-take"));
        ready.get_future().wait();
        ASSERT_EQ(::send(pair.app, "ping", 4, MSG_NOSIGNAL), 4);
        EXPECT_EQ(blockOn(net::receiveContent(*taken, 4, 4)).data, (Bytes{'p', 'i', 'n', 'g'}));
        blockOn(net::sendContent(*taken, Bytes{'p', 'o', 'n', 'g'}, net::ContentContext::finalMessage, true));
        char buffer[8] = {};
        // MSG_WAITALL waits for all 8 bytes or the end of the stream, so a return of 4 also shows
        // that the final message ended the connection's sending side after "pong".
        EXPECT_EQ(::recv(pair.app, buffer, sizeof buffer, MSG_WAITALL), 4);
        EXPECT_EQ(std::string(buffer, 4), "pong");
        // The flow's own closes no longer touch the socket: only the taker's cancel ends it.
        flow->closeRead(std::nullopt);
        flow.reset();
        taken->cancel();
    }
}

TEST(SocketFlowTakeConnection, FlowsOfOtherSourcesKeepTheirOwnIO) {
    provider::testing::TestFlowDriver driver;
    auto tcp = driver.tcp();
    socketFlowOpen(tcp.flow);
    EXPECT_EQ(socketFlowTake(tcp.flow), nullptr);
    // Sent after the refused take, so the read below shows that the flow still delivers data
    // itself.
    tcp.app->send("still read");
    std::promise<std::optional<Bytes>> read;
    tcp.flow->readData([&read](std::optional<Bytes> data, std::optional<provider::ProviderError>) { read.set_value(data); });
    const auto data = read.get_future().get();
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), "still read");
}

} // namespace
} // namespace muvelo::platform::capture
