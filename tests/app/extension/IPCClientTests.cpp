// The IPC client over a sender that answers at once: how replies of each kind are read and logged, and
// what a request carries out.
#include "app/extension/IPCClient.h"
#include "app/shell/MainActor.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/ipc/IPCMessage.h"
#include "shared/ipc/IPCPayload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::Task;
using Type = IPCMessageType;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes reply(Type type, const IPCPayload& payload = std::monostate{}) {
    return IPCMessage::make(type, encodePayload(payload)).encoded();
}

// Answers every message with `next`, keeping what was sent.
struct FakeSender final : ProviderMessageSender {
    // Copied into each answer and not moved, so one assignment serves any number of requests.
    Bytes next;
    std::vector<IPCMessage> sent;
    // The flag and the time limit are ignored and nothing is awaited, so time limits play no part
    // in these tests.
    asio::awaitable<Bytes> send(IPCMessage message, bool, Seconds) override {
        sent.push_back(std::move(message));
        co_return next;
    }
};

struct IPCClientTest : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    platform::log::testing::LogCapture capture{"debug"};
    // Holds the main actor found at the start of the test, so that TearDown can put it back for
    // the tests after it.
    std::optional<MainActor> previous;
    FakeSender sender;
    std::unique_ptr<IPCClient> client;

    void SetUp() override {
        previous.emplace(MainActor::current());
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        // Made only after the virtual actor is installed, so the client does not meet the real
        // clock. The 30 s check below depends on virtual time.
        client = std::make_unique<IPCClient>(sender);
    }
    void TearDown() override {
        // The client goes first, while the actor it was made under is still installed.
        client.reset();
        MainActor::install(*previous);
    }

    // Runs `operation` to its end: its error's text, empty when it succeeded.
    template <class F>
    std::string ask(F operation) {
        // Shared between this function and the spawned task. The optional keeps two things apart:
        // no value means that the operation has not ended, and an empty text that it succeeded.
        auto error = std::make_shared<std::optional<std::string>>();
        Task<void>::spawn(vt.executor(), [error, operation]() -> asio::awaitable<void> {
            try {
                co_await operation();
                *error = "";
            } catch (const std::exception& e) {
                *error = e.what();
            }
        });
        vt.runUntilIdle();
        EXPECT_TRUE(error->has_value()) << "the operation did not end";
        // A missing value also turns into the empty text, which alone would look like success. The
        // expectation above is what catches an operation that never ended.
        return error->value_or("");
    }
    // Counts the lines that begin with the prefix. Searching backwards from position 0 can match
    // only at the very start, so a prefix quoted inside another line is not counted.
    std::size_t events(const std::string& prefix) const {
        const auto texts = capture.texts();
        return static_cast<std::size_t>(
            std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
    }
};

TEST_F(IPCClientTest, RepliesOfEachKindAreReadAndTheirProblemsLoggedOnce) {
    IPCClient& ipc = *client;
    // A reply that is no message: logged once per 30 s, failing every time.
    sender.next = bytesOf("not json");
    EXPECT_EQ(ask([&ipc]() -> asio::awaitable<void> { co_await ipc.getStats(); }), "Failed to decode message");
    EXPECT_EQ(ask([&ipc]() -> asio::awaitable<void> { co_await ipc.getStats(); }), "Failed to decode message");
    EXPECT_EQ(events("[event=decode-stats] Failed to decode stats response: "), 1u);
    // Three failures give two lines: the second comes at once and is held back, the third comes
    // after exactly 30 s, which is already enough for a new line.
    vt.advance(Seconds(30));
    ask([&ipc]() -> asio::awaitable<void> { co_await ipc.getStats(); });
    EXPECT_EQ(events("[event=decode-stats]"), 2u);

    // The extension's error: logged every time, thrown with its code.
    sender.next = IPCMessage::errorReply(7, "no such proxy", UUID::random()).encoded();
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "Gone";
    // Two errors with no time between them both reach the log, unlike the decoding failures above,
    // which are held back.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ask([&ipc, proxy]() -> asio::awaitable<void> { co_await ipc.updateProxy(proxy); }),
                  "Extension error (7): no such proxy");
    }
    EXPECT_EQ(events("[event=ipc-extension-error] no such proxy"), 2u);
    // Traffic errors are thrown with the same text but leave no line, so the count stays at the
    // two from before.
    EXPECT_EQ(ask([&ipc]() -> asio::awaitable<void> { co_await ipc.getTraffic(std::nullopt, false); }),
              "Extension error (7): no such proxy");
    EXPECT_EQ(events("[event=ipc-extension-error]"), 2u) << "a traffic error is not logged";

    // A reply of another kind.
    sender.next = reply(Type::pong);
    EXPECT_EQ(ask([&ipc]() -> asio::awaitable<void> { co_await ipc.getStats(); }), "Failed to decode message");
    EXPECT_EQ(events("[event=stats-unexpected-type] Unexpected stats response type: pong"), 1u);
    // The list starts with one entry on purpose. It ends up empty only if getLogs returned an
    // empty list for the wrong reply; had it thrown, the entry would still be there.
    std::vector<ConnectionLogDTO> logs{ConnectionLogDTO{}};
    ask([&ipc, &logs]() -> asio::awaitable<void> { logs = co_await ipc.getLogs(); });
    EXPECT_TRUE(logs.empty());
    // One reply, two readings: an acknowledgement is the wrong type for a traffic request but all
    // that setLogging expects.
    sender.next = reply(Type::ack);
    EXPECT_EQ(ask([&ipc]() -> asio::awaitable<void> { co_await ipc.getTraffic(std::nullopt, false); }),
              "Received unexpected response type");
    EXPECT_EQ(ask([&ipc]() -> asio::awaitable<void> { co_await ipc.setLogging(true); }), "");

    // Statistics: kept from the last good reply, not from a failed one.
    StatsPayload stats;
    stats.activeConnections = 4;
    sender.next = reply(Type::statsResponse, stats);
    ask([&ipc]() -> asio::awaitable<void> { co_await ipc.getStats(); });
    ASSERT_TRUE(ipc.stats());
    EXPECT_EQ(ipc.stats()->activeConnections, 4);
    // An empty object is valid JSON but no message, so this request fails. The count of 4 from the
    // reply before must survive it.
    sender.next = bytesOf("{}");
    ask([&ipc]() -> asio::awaitable<void> { co_await ipc.getStats(); });
    EXPECT_EQ(ipc.stats()->activeConnections, 4);
}

TEST_F(IPCClientTest, AnEventsRequestAcknowledgesTheEventsTheAppKept) {
    IPCClient& ipc = *client;
    const ExtensionEventDTO event = ExtensionEventDTO::make("warning", "proxy", "Proxy Unhealthy");
    sender.next = reply(Type::extensionEventsResponse, ExtensionEventsPayload{{event}});
    // This id has nothing to do with the event in the reply. The request confirms events received
    // earlier, while the reply brings new ones.
    const UUID kept = UUID::random();
    std::vector<ExtensionEventDTO> received;
    // Built outside the coroutine: g++ cannot take a braced list inside one.
    const std::vector<UUID> acknowledged{kept};
    // The result may be captured by reference because ask() runs the operation to its end before
    // it returns.
    EXPECT_EQ(ask([&ipc, acknowledged, &received]() -> asio::awaitable<void> {
                  received = co_await ipc.getExtensionEvents(acknowledged);
              }),
              "");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].id, event.id);
    ASSERT_EQ(sender.sent.size(), 1u);
    const IPCMessage& sent = sender.sent.back();
    EXPECT_EQ(sent.type, Type::getExtensionEvents);
    // The payload is read back from the message that was sent, so the test sees the ids that went
    // out and not just the request's type.
    EXPECT_EQ(std::get<ExtensionEventsAcknowledgement>(readPayload(sent)).acknowledged, std::vector<UUID>{kept});
}

} // namespace
} // namespace muvelo
