#include "platform/capture/SocketFlowIO.h"
#include "tests/support/Sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace muvelo::platform::capture {
namespace {

struct SocketFlowReadResult {
    std::optional<Bytes> data;
    std::optional<provider::ProviderError> error;
};

std::future<SocketFlowReadResult> socketFlowReadAsync(provider::TCPFlowIO& io) {
    auto done = std::make_shared<std::promise<SocketFlowReadResult>>();
    auto result = done->get_future();
    io.read([done](std::optional<Bytes> data, std::optional<provider::ProviderError> error) {
        done->set_value({std::move(data), std::move(error)});
    });
    return result;
}

SocketFlowReadResult socketFlowGet(std::future<SocketFlowReadResult>& pending) {
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the read never completed";
        return {std::nullopt, provider::ProviderError(provider::errorDomain::muvelo, -1, "timed out")};
    }
    return pending.get();
}

std::string socketFlowText(const SocketFlowReadResult& r) {
    return r.data ? std::string(r.data->begin(), r.data->end()) : std::string("<none>");
}

// A flow's read first finds its socket empty and waits there; what the app sends then reaches it,
// however the bytes and the app's end come, and a read after one that took bytes still finds what
// the same report told of (an end that came with the bytes is left for the read after them).
TEST(SocketFlowReads, AfterAReadFoundTheSocketEmptyEveryByteAndTheEndStillArrive) {
    const struct {
        const char* name;
        const char* bytes;  // sent while the flow's first read waits
        bool endWithThem;   // the app ends its side right behind them
        const char* later;  // sent once the flow read the first bytes, when no read waits
    } cases[] = {
        {"bytes", "a", false, "b"},
        {"bytes and the end right behind them", "a", true, nullptr},
        {"the end alone", nullptr, true, nullptr},
        {"bytes, then more while no read waits", "ab", false, "cd"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto [app, carried] = testsupport::connectedLoopbackSockets();
        auto io = makeSocketTCPFlowIO(carried, InboundReply::none);
        std::promise<std::optional<provider::ProviderError>> opened;
        io->open([&opened](std::optional<provider::ProviderError> error) { opened.set_value(error); });
        ASSERT_FALSE(opened.get_future().get());

        auto first = socketFlowReadAsync(*io);
        // The read meets an empty socket and waits: nothing was sent yet.
        EXPECT_NE(first.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
        if (k.bytes) ASSERT_EQ(::send(app, k.bytes, std::char_traits<char>::length(k.bytes), MSG_NOSIGNAL),
                               static_cast<ssize_t>(std::char_traits<char>::length(k.bytes)));
        if (k.endWithThem) ::shutdown(app, SHUT_WR);
        auto r = socketFlowGet(first);
        ASSERT_FALSE(r.error);
        if (k.bytes) {
            EXPECT_EQ(socketFlowText(r), k.bytes);
        } else {
            EXPECT_TRUE(r.data && r.data->empty()) << socketFlowText(r);
        }
        if (k.later) {
            ASSERT_EQ(::send(app, k.later, std::char_traits<char>::length(k.later), MSG_NOSIGNAL),
                      static_cast<ssize_t>(std::char_traits<char>::length(k.later)));
            auto next = socketFlowReadAsync(*io);
            auto more = socketFlowGet(next);
            ASSERT_FALSE(more.error);
            EXPECT_EQ(socketFlowText(more), k.later);
        }
        if (k.bytes && k.endWithThem) {
            auto end = socketFlowReadAsync(*io);
            auto last = socketFlowGet(end);
            ASSERT_FALSE(last.error);
            EXPECT_TRUE(last.data && last.data->empty()) << socketFlowText(last);
        }
        io->closeRead(std::nullopt);
        io->closeWrite(std::nullopt);
        io->release();
        ::close(app);
    }
}

}  // namespace
}  // namespace muvelo::platform::capture
