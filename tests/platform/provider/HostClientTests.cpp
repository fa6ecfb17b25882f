// The provider message's frames against fixed bytes and the compact JSON of the same objects, and the
// app's host client against a host of the test's own, read by its reader thread and by a main thread
// that watches descriptors: replies that come several to a read, one split into single bytes and an
// event between them each reach their waiter; an oversized frame or a host that goes away ends the
// connection and every waiter hears of it; a blocking request made on the watching thread itself.
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/provider/Frames.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/SystemExtension.h"
#include "platform/provider/TunnelManager.h"
#include "platform/provider/detail/HostClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace muvelo::platform::provider {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const UUID configuration = *UUID::fromString("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ProviderMessageFrames, AreTheFixedBytesAndTheCompactJSONOfTheirObjects) {
    using namespace std::string_literals;
    EXPECT_EQ(wire::providerMessageRequestFrame(7, configuration, bytesOf("hi")),
              "\0\0\0\x63"s R"({"configuration":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","data":"aGk=","id":7,"op":"tunnel.message"})");
    EXPECT_EQ(wire::providerMessageReplyFrame("7", bytesOf("ok")), "\0\0\0\x20"s R"({"data":"b2s=","id":7,"ok":true})");

    // Every padding of the Base64 text, an empty message, a long one and the largest id.
    Bytes binary(70000);
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<Bytes> messages = {{}, {0x00}, {0xff, 0xfe}, bytesOf("abc"), bytesOf("{\"type\":\"getStats\"}"), binary};
    for (const std::uint64_t id : {std::uint64_t{1}, std::uint64_t{18446744073709551615u}}) {
        for (const auto& message : messages) {
            const json request = {{"op", "tunnel.message"}, {"configuration", configuration.uuidString()},
                                  {"data", base64Encoded(message)}, {"id", id}};
            EXPECT_EQ(wire::providerMessageRequestFrame(id, configuration, message), wire::framed(request.dump()))
                << "id " << id << ", " << message.size() << " bytes";
        }
    }
    // The reply echoes whatever id the request had; no reply is null data.
    for (const json& id : {json(3), json("a \"quoted\" id"), json(nullptr), json::array({1, 2})}) {
        for (const std::optional<Bytes>& data : {std::optional<Bytes>(), std::optional<Bytes>(Bytes{}),
                                                 std::optional<Bytes>(bytesOf("reply")), std::optional<Bytes>(binary)}) {
            const json reply = {{"id", id}, {"ok", true}, {"data", data ? json(base64Encoded(*data)) : json(nullptr)}};
            EXPECT_EQ(wire::providerMessageReplyFrame(id.dump(), data), wire::framed(reply.dump())) << id.dump();
        }
    }
}

// The reply reader takes exactly the bytes the reply frame is written as, and gives what the general
// parser reads from them; every other text, even valid JSON of the same meaning, goes to that parser.
TEST(ProviderMessageFrames, TheReplyReaderTakesOnlyTheWrittenFormAndReadsItAsTheParserDoes) {
    Bytes binary(3000);
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 13);
    for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{18446744073709551615u}}) {
        for (const std::optional<Bytes>& data : {std::optional<Bytes>(), std::optional<Bytes>(Bytes{}),
                                                 std::optional<Bytes>(bytesOf("a")), std::optional<Bytes>(binary)}) {
            const std::string body = wire::providerMessageReplyFrame(std::to_string(id), data).substr(4);
            const auto reply = wire::readProviderMessageReply(body);
            ASSERT_TRUE(reply.has_value()) << body;
            const json parsed = json::parse(body);
            EXPECT_EQ(reply->id, parsed["id"].get<std::uint64_t>());
            ASSERT_EQ(reply->data.has_value(), parsed["data"].is_string()) << body;
            if (reply->data) { EXPECT_EQ(std::string(*reply->data), parsed["data"].get<std::string>()); }
        }
    }
    for (const std::string_view other : {
             R"()",
             R"({"data":"b2s=","id":7,"ok":true)",          // cut short
             R"({"data":"b2s=","id":7,"ok":true} )",        // bytes behind it
             R"({"data":"b2s=","id":7,"ok":true}{})",
             R"({ "data":"b2s=","id":7,"ok":true})",        // other spacing
             R"({"data":"b2s=", "id":7,"ok":true})",
             R"({"data":"b2\u0073=","id":7,"ok":true})",    // an escape in the data
             R"({"data":"b2s\"","id":7,"ok":true})",
             R"({"data":"b2s=,"id":7,"ok":true})",          // the data never closed
             R"({"data":7,"id":7,"ok":true})",
             R"({"data":"b2s=","id":07,"ok":true})",        // no JSON number
             R"({"data":"b2s=","id":-7,"ok":true})",
             R"({"data":"b2s=","id":7.0,"ok":true})",
             R"({"data":"b2s=","id":18446744073709551616,"ok":true})", // past 64 bits
             R"({"data":"b2s=","id":"7","ok":true})",
             R"({"data":"b2s=","id":,"ok":true})",
             R"({"data":"b2s=","id":7,"ok":false})",
             R"({"data":"b2s=","id":7,"ok":true,"error":{}})",
             R"({"id":7,"ok":true,"data":"b2s="})",        // the keys in another order
             R"({"event":"status","data":"b2s=","id":7,"ok":true})",
         }) {
        EXPECT_FALSE(wire::readProviderMessageReply(other).has_value()) << "[" << other << "]";
    }
}

// A host of the test's own on a fresh socket: it takes the client's frames as they come and writes
// what the test gives it.
struct OwnHost {
    fs::path dir;
    int listener = -1;
    int client = -1;

    // `tag` tells apart the hosts of one case.
    explicit OwnHost(const std::string& tag = "") {
        dir = fs::temp_directory_path() / ("muvelo-hostclient-" + std::to_string(::getpid()) + tag);
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);
        const std::string path = (dir / "control").string();
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        detail::HostClient::setSocketPath(path);
    }
    ~OwnHost() {
        if (client >= 0) ::close(client);
        ::close(listener);
        detail::HostClient::setSocketPath(HostPaths::forMode(HostMode::user).controlSocket);
        fs::remove_all(dir);
    }
    bool accept() {
        // A client that never comes fails the test instead of hanging it.
        pollfd coming{listener, POLLIN, 0};
        if (::poll(&coming, 1, 60000) != 1) return false;
        client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A lost frame fails the test instead of hanging it.
        const timeval limit{60, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return client >= 0;
    }
    json request() {
        std::string frame;
        if (wire::readFrame(client, frame) != wire::FrameRead::frame) return nullptr;
        return json::parse(frame);
    }
    void write(const std::string& bytes) const { ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
};

// A main thread of the test's own that watches descriptors as the app's GUI thread does: posted work
// and the watched descriptors' callbacks run on its one thread.
class WatchingLoop {
public:
    WatchingLoop() : state_(std::make_shared<State>()) {
        state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([state = state_] { state->run(); });
        std::weak_ptr<State> weak = state_;
        runtime::MainQueue::DescriptorWatch watch;
        watch.isCurrent = [weak] {
            const auto state = weak.lock();
            return state && std::this_thread::get_id() == state->id;
        };
        watch.watch = [weak](int fd, std::function<void()> ready) -> std::shared_ptr<void> {
            const auto state = weak.lock();
            if (!state) return nullptr;
            const std::uint64_t key = state->add(fd, std::move(ready));
            return std::shared_ptr<void>(nullptr, [weak, key](void*) {
                if (const auto held = weak.lock()) held->remove(key);
            });
        };
        runtime::MainQueue::install([weak](std::function<void()> work) {
            if (const auto state = weak.lock()) state->post(std::move(work));
        }, std::move(watch));
    }
    ~WatchingLoop() {
        runtime::MainQueue::install(nullptr);
        state_->post([state = state_.get()] { state->stopped = true; });
        thread_.join();
        ::close(state_->wake);
    }
    std::thread::id id() const { return state_->id; }
    std::size_t watched() {
        std::lock_guard guard(state_->lock);
        return state_->watches.size();
    }

private:
    struct State {
        std::mutex lock;
        std::vector<std::function<void()>> posted;
        std::map<std::uint64_t, std::pair<int, std::function<void()>>> watches;
        std::uint64_t nextKey = 1;
        int wake = -1;
        bool stopped = false; // on the loop's thread
        std::thread::id id;

        void post(std::function<void()> work) {
            {
                std::lock_guard guard(lock);
                posted.push_back(std::move(work));
            }
            const std::uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
        }
        std::uint64_t add(int fd, std::function<void()> ready) {
            std::uint64_t key;
            {
                std::lock_guard guard(lock);
                key = nextKey++;
                watches.emplace(key, std::make_pair(fd, std::move(ready)));
            }
            post([] {}); // the loop looks at the new descriptor
            return key;
        }
        void remove(std::uint64_t key) {
            std::lock_guard guard(lock);
            watches.erase(key);
        }
        void run() {
            id = std::this_thread::get_id();
            while (!stopped) {
                std::vector<pollfd> fds{{wake, POLLIN, 0}};
                std::vector<std::uint64_t> keys{0};
                {
                    std::lock_guard guard(lock);
                    for (const auto& [key, watch] : watches) {
                        fds.push_back({watch.first, POLLIN, 0});
                        keys.push_back(key);
                    }
                }
                if (::poll(fds.data(), fds.size(), -1) < 0) continue;
                std::uint64_t count;
                (void)!::read(wake, &count, sizeof count);
                std::vector<std::function<void()>> work;
                {
                    std::lock_guard guard(lock);
                    work.swap(posted);
                }
                for (auto& item : work) item();
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if (!fds[i].revents) continue;
                    std::function<void()> ready;
                    {
                        std::lock_guard guard(lock);
                        // One let go meanwhile is not called.
                        const auto it = watches.find(keys[i]);
                        if (it == watches.end()) continue;
                        ready = it->second.second;
                    }
                    ready();
                }
            }
        }
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

enum class Reading { readerThread, mainThread };

// Each case once with the client's reader thread and once with a watching main thread.
class HostClientReading : public ::testing::TestWithParam<Reading> {
protected:
    HostClientReading() {
        if (GetParam() == Reading::mainThread) loop.emplace();
    }
    // The replies ran where the connection is read: on the main thread when it watches.
    void expectReadWhereAwaited(const std::set<std::thread::id>& threads) {
        if (loop) EXPECT_EQ(threads, std::set<std::thread::id>{loop->id()});
        else EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    }
    std::optional<WatchingLoop> loop;
};

struct Replies {
    std::mutex lock;
    std::condition_variable changed;
    std::map<int, std::optional<Bytes>> byMessage;
    std::set<std::thread::id> threads;

    detail::HostClient::Reply waiter(int message) {
        return [this, message](std::optional<ProviderError> error, const json& reply) {
            std::lock_guard guard(lock);
            threads.insert(std::this_thread::get_id());
            const auto it = reply.is_object() ? reply.find("data") : reply.end();
            byMessage[message] = !error && it != reply.end() && it->is_string() ? base64Decoded(it->get<std::string>())
                                                                                 : std::nullopt;
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return byMessage.size() >= count; });
    }
};

// The client is one per process: a test that ends with its connection still open hands the next test
// a connection to a host that is gone. The host hangs up with a request under way and the test waits
// until the client has told its waiter of the loss.
void leaveNoConnectionBehind(detail::HostClient& client, OwnHost& host) {
    Replies lost;
    EXPECT_TRUE(client.trySendProviderMessage(configuration, bytesOf("last"), lost.waiter(0)));
    EXPECT_EQ(host.request().value("op", ""), "tunnel.message");
    ::close(host.client);
    host.client = -1;
    EXPECT_TRUE(lost.waitFor(1));
}

TEST_P(HostClientReading, RepliesSeveralToAReadOrSplitIntoBytesEachReachTheirWaiter) {
    OwnHost host;
    Replies replies;
    auto& client = detail::HostClient::shared();
    std::thread asking([&] {
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(client.trySendProviderMessage(configuration, bytesOf("ask " + std::to_string(i)), replies.waiter(i)));
    });
    ASSERT_TRUE(host.accept());
    EXPECT_EQ(host.request().value("op", ""), "status.subscribe");
    std::vector<json> ids;
    for (int i = 0; i < 3; ++i) {
        const json request = host.request();
        ASSERT_TRUE(request.is_object());
        EXPECT_EQ(request.value("op", ""), "tunnel.message");
        EXPECT_EQ(request.value("configuration", ""), configuration.uuidString());
        EXPECT_EQ(base64Decoded(request.value("data", "")), bytesOf("ask " + std::to_string(i)));
        ids.push_back(request["id"]);
    }
    asking.join();

    // The second and the first reply and a status event in one write; then the third, a byte at a time.
    host.write(wire::providerMessageReplyFrame(ids[1].dump(), bytesOf("answer 1")) +
               wire::framed(json({{"event", "status"}, {"configuration", configuration.uuidString()}, {"status", 3}}).dump()) +
               wire::providerMessageReplyFrame(ids[0].dump(), bytesOf("answer 0")));
    const std::string last = wire::providerMessageReplyFrame(ids[2].dump(), std::nullopt);
    for (const char byte : last) host.write(std::string(1, byte));
    ASSERT_TRUE(replies.waitFor(3));
    EXPECT_EQ(replies.byMessage[0], bytesOf("answer 0"));
    EXPECT_EQ(replies.byMessage[1], bytesOf("answer 1"));
    EXPECT_EQ(replies.byMessage[2], std::nullopt);
    EXPECT_EQ(client.knownStatus(configuration), VPNStatus::connected);
    expectReadWhereAwaited(replies.threads);

    // A frame over the limit ends the connection: a waiter still due hears of the loss.
    Replies lost;
    EXPECT_TRUE(client.trySendProviderMessage(configuration, bytesOf("one more"), lost.waiter(9)));
    EXPECT_EQ(host.request().value("op", ""), "tunnel.message");
    host.write(std::string("\x7f\xff\xff\xff", 4));
    ASSERT_TRUE(lost.waitFor(1));
    EXPECT_EQ(lost.byMessage[9], std::nullopt);
    expectReadWhereAwaited(lost.threads);
    if (loop) {
        EXPECT_EQ(loop->watched(), 0u) << "the lost connection's watch is let go";
    }
}

TEST_P(HostClientReading, AHostThatGoesAwayMidRequestEndsEveryWaiterAndTheNextRequestConnectsAgain) {
    auto& client = detail::HostClient::shared();
    {
        OwnHost host;
        Replies replies;
        EXPECT_TRUE(client.trySendProviderMessage(configuration, bytesOf("first"), replies.waiter(1)));
        ASSERT_TRUE(host.accept());
        EXPECT_EQ(host.request().value("op", ""), "status.subscribe");
        EXPECT_EQ(host.request().value("op", ""), "tunnel.message");
        EXPECT_TRUE(client.trySendProviderMessage(configuration, bytesOf("second"), replies.waiter(2)));
        EXPECT_EQ(host.request().value("op", ""), "tunnel.message");
        // Half a reply, then the host is gone.
        host.write(wire::providerMessageReplyFrame("1", bytesOf("never whole")).substr(0, 10));
        ::close(host.client);
        host.client = -1;
        ASSERT_TRUE(replies.waitFor(2));
        EXPECT_EQ(replies.byMessage[1], std::nullopt);
        EXPECT_EQ(replies.byMessage[2], std::nullopt);
        expectReadWhereAwaited(replies.threads);
    }
    // A host in its place is reached by the next request.
    OwnHost host;
    Replies replies;
    EXPECT_TRUE(client.trySendProviderMessage(configuration, bytesOf("again"), replies.waiter(3)));
    ASSERT_TRUE(host.accept());
    EXPECT_EQ(host.request().value("op", ""), "status.subscribe");
    const json request = host.request();
    ASSERT_TRUE(request.is_object());
    host.write(wire::providerMessageReplyFrame(request["id"].dump(), bytesOf("here")));
    ASSERT_TRUE(replies.waitFor(1));
    EXPECT_EQ(replies.byMessage[3], bytesOf("here"));
    leaveNoConnectionBehind(client, host);
}

// A host that hung up before the client read its end: the next request goes to the host that answers
// now instead of failing on the dead connection, and a waiter of the old connection hears of the loss.
TEST_P(HostClientReading, ARequestMadeAfterTheHostHungUpReachesTheHostThatAnswersNow) {
    auto& client = detail::HostClient::shared();
    OwnHost host;
    Replies old;
    EXPECT_TRUE(client.trySendProviderMessage(configuration, bytesOf("unanswered"), old.waiter(1)));
    ASSERT_TRUE(host.accept());
    EXPECT_EQ(host.request().value("op", ""), "status.subscribe");
    EXPECT_EQ(host.request().value("op", ""), "tunnel.message");
    Replies replies;
    auto hangUpThenAsk = [&] {
        ::close(host.client);
        host.client = -1;
        EXPECT_TRUE(client.trySendProviderMessage(configuration, bytesOf("after"), replies.waiter(2)));
    };
    if (loop) {
        // On the watching thread the end cannot be read before the request is made.
        std::promise<void> asked;
        runtime::MainQueue::async([&] {
            hangUpThenAsk();
            asked.set_value();
        });
        asked.get_future().wait();
    } else {
        hangUpThenAsk();
    }
    ASSERT_TRUE(host.accept()) << "the request went to the connection the host had hung up";
    EXPECT_EQ(host.request().value("op", ""), "status.subscribe");
    const json request = host.request();
    ASSERT_TRUE(request.is_object());
    EXPECT_EQ(base64Decoded(request.value("data", "")), bytesOf("after"));
    host.write(wire::providerMessageReplyFrame(request["id"].dump(), bytesOf("here")));
    ASSERT_TRUE(replies.waitFor(1));
    EXPECT_EQ(replies.byMessage[2], bytesOf("here"));
    ASSERT_TRUE(old.waitFor(1));
    EXPECT_EQ(old.byMessage[1], std::nullopt);
    expectReadWhereAwaited(old.threads);
    leaveNoConnectionBehind(client, host);
    if (loop) {
        EXPECT_EQ(loop->watched(), 0u) << "both connections' watches are let go";
    }
}

// The app turns from one host to another while the first still answers (a user's host, then the
// system's): what it asks then goes to the host it named last, and a waiter of the first connection
// hears of its end.
TEST_P(HostClientReading, ARequestAfterTheSocketPathTurnedToAnotherHostGoesThereThoughTheFirstStillAnswers) {
    auto& client = detail::HostClient::shared();
    OwnHost first("-first");
    Replies before;
    EXPECT_TRUE(client.trySendProviderMessage(configuration, bytesOf("first"), before.waiter(1)));
    ASSERT_TRUE(first.accept());
    EXPECT_EQ(first.request().value("op", ""), "status.subscribe");
    const json answered = first.request();
    ASSERT_TRUE(answered.is_object());
    first.write(wire::providerMessageReplyFrame(answered["id"].dump(), bytesOf("from the first")));
    ASSERT_TRUE(before.waitFor(1));
    EXPECT_EQ(before.byMessage[1], bytesOf("from the first"));
    Replies unanswered;
    EXPECT_TRUE(client.trySendProviderMessage(configuration, bytesOf("left"), unanswered.waiter(2)));
    EXPECT_EQ(first.request().value("op", ""), "tunnel.message");

    OwnHost second("-second");
    Replies after;
    EXPECT_TRUE(client.trySendProviderMessage(configuration, bytesOf("second"), after.waiter(3)));
    ASSERT_TRUE(second.accept()) << "the request went to the host the path no longer names";
    EXPECT_EQ(second.request().value("op", ""), "status.subscribe");
    const json request = second.request();
    ASSERT_TRUE(request.is_object());
    EXPECT_EQ(base64Decoded(request.value("data", "")), bytesOf("second"));
    second.write(wire::providerMessageReplyFrame(request["id"].dump(), bytesOf("from the second")));
    ASSERT_TRUE(after.waitFor(1));
    EXPECT_EQ(after.byMessage[3], bytesOf("from the second"));
    ASSERT_TRUE(unanswered.waitFor(1)) << "the first connection's waiter hears of its end";
    EXPECT_EQ(unanswered.byMessage[2], std::nullopt);
    std::string frame;
    EXPECT_EQ(wire::readFrame(first.client, frame), wire::FrameRead::closed) << "the first host sees the client go";
    leaveNoConnectionBehind(client, second);
}

INSTANTIATE_TEST_SUITE_P(HostClient, HostClientReading, ::testing::Values(Reading::readerThread, Reading::mainThread),
                         [](const ::testing::TestParamInfo<Reading>& info) {
                             return info.param == Reading::readerThread ? "ReaderThread" : "MainThread";
                         });

// A blocking request made on the watching thread reads its own reply: nobody else there would. One
// the host leaves unanswered ends at its limit.
// What the workspace's observer heard, in order.
struct Announcements final : SystemExtensionsWorkspaceObserver {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> heard;
    void note(const char* change, const ExtensionInfo& info) {
        std::lock_guard guard(lock);
        heard.push_back(std::string(change) + " " + info.bundleIdentifier + " " + info.bundleShortVersion + " " + info.bundleVersion);
        changed.notify_all();
    }
    void systemExtensionWillBecomeEnabled(const ExtensionInfo& info) override { note("enabled", info); }
    void systemExtensionWillBecomeDisabled(const ExtensionInfo& info) override { note("disabled", info); }
    void systemExtensionWillBecomeInactive(const ExtensionInfo& info) override { note("inactive", info); }
    bool waitFor(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return heard.size() >= count; });
    }
};

TEST(HostClient, TheHostsRecordsEventsReachTheWorkspacesObserversAndMalformedOnesAreDropped) {
    auto announcements = std::make_shared<Announcements>();
    EXPECT_FALSE(SystemExtensionsWorkspace::shared().addObserver(announcements)) << "never refused here";
    OwnHost host;
    auto& client = detail::HostClient::shared();
    Replies replies;
    EXPECT_TRUE(client.trySendProviderMessage(configuration, bytesOf("hi"), replies.waiter(1)));
    ASSERT_TRUE(host.accept());
    EXPECT_EQ(host.request().value("op", ""), "status.subscribe");
    const json asked = host.request();
    EXPECT_EQ(asked.value("op", ""), "tunnel.message");
    auto event = [](json fields) {
        fields["event"] = "records.changed";
        return wire::framed(fields.dump());
    };
    const json ours = {{"identifier", "com.ravik.Muvelo.MuveloCore"}, {"bundleShortVersion", "1.2"}, {"bundleVersion", "45"}};
    auto with = [&ours](const char* change, const char* key = nullptr, json value = nullptr) {
        json fields = ours;
        fields["change"] = change;
        if (key != nullptr) fields[key] = std::move(value);
        return fields;
    };
    host.write(event(with("inactive")) + event(with("vanished")) +
               event(with("enabled", "identifier", std::string(300, 'x'))) + event(with("disabled", "bundleVersion", 45)) +
               event(with("disabled", "bundleShortVersion", nullptr)) + event(with("enabled")));
    ASSERT_TRUE(announcements->waitFor(2));
    EXPECT_EQ(announcements->heard, (std::vector<std::string>{"inactive com.ravik.Muvelo.MuveloCore 1.2 45",
                                                              "enabled com.ravik.Muvelo.MuveloCore 1.2 45"}))
        << "an unknown word, a long text, a number and a missing version are dropped";
    // The message's waiter is answered before it goes.
    host.write(wire::providerMessageReplyFrame(asked["id"].dump(), std::nullopt));
    ASSERT_TRUE(replies.waitFor(1));
    leaveNoConnectionBehind(client, host);
}

TEST(HostClient, ABlockingRequestOnTheWatchingThreadReadsItsReplyThere) {
    WatchingLoop loop;
    OwnHost host;
    auto& client = detail::HostClient::shared();
    std::promise<std::pair<json, std::string>> answered;
    runtime::MainQueue::async([&] {
        json reply;
        std::string failure;
        try {
            reply = client.requestSync({{"op", "config.load"}}, std::chrono::seconds(60));
        } catch (const ProviderError& e) {
            failure = e.what();
        }
        try {
            client.requestSync({{"op", "config.load"}}, std::chrono::milliseconds(50));
            failure += "; the unanswered request returned";
        } catch (const ProviderError&) {
        }
        answered.set_value({reply, failure});
    });
    ASSERT_TRUE(host.accept());
    EXPECT_EQ(host.request().value("op", ""), "status.subscribe");
    const json request = host.request();
    ASSERT_TRUE(request.is_object());
    EXPECT_EQ(request.value("op", ""), "config.load");
    host.write(wire::framed(json({{"id", request["id"]}, {"ok", true}, {"configurations", json::object()}}).dump()));
    auto outcome = answered.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [reply, failure] = outcome.get();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(reply.value("ok", false), true);
    EXPECT_EQ(host.request().value("op", ""), "config.load");
    leaveNoConnectionBehind(client, host);
    EXPECT_EQ(loop.watched(), 0u);
}

TEST(HostClient, TheLocalProxysListenersAreReadWithinTheirBounds) {
    WatchingLoop loop;
    OwnHost host;
    std::promise<std::vector<HostEndpoint>> told;
    fetchLocalProxyEndpoints(
        [&told](std::vector<HostEndpoint> endpoints, std::optional<ProviderError>) { told.set_value(std::move(endpoints)); },
        std::chrono::hours(1));
    ASSERT_TRUE(host.accept());
    EXPECT_EQ(host.request().value("op", ""), "status.subscribe");
    const json request = host.request();
    ASSERT_TRUE(request.is_object());
    EXPECT_EQ(request.value("op", ""), "hello");
    json listed = json::array({
        {{"host", "127.0.0.1"}, {"port", "24181"}},
        {{"host", "::1"}, {"port", "24181"}},
        "not a listener",
        {{"host", "127.0.0.1"}, {"port", 24181}},
        {{"host", ""}, {"port", "1"}},
        {{"host", std::string(65, 'a')}, {"port", "1"}},
        {{"host", "127.0.0.2"}, {"port", "123456"}},
        {{"host", "127.0.0.3"}, {"port", "12a"}},
        {{"host", "127.0.0.4"}},
    });
    // More than a host lists: the first eight that read are kept.
    for (int i = 0; i < 10; ++i) listed.push_back({{"host", "10.0.0." + std::to_string(i)}, {"port", "1080"}});
    host.write(wire::framed(json({{"id", request["id"]}, {"ok", true}, {"localProxy", listed}}).dump()));
    auto answer = told.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::vector<HostEndpoint> expected{{"127.0.0.1", "24181"}, {"::1", "24181"}};
    for (int i = 0; i < 6; ++i) expected.push_back({"10.0.0." + std::to_string(i), "1080"});
    EXPECT_EQ(answer.get(), expected);
    // The test leaves no connection behind.
    ::close(host.client);
    host.client = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (loop.watched() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(loop.watched(), 0u);
}

// What the window learns of the connection itself: a host that hangs up is told at once, before the
// tunnels it carried; the connection is opened only to a host that answers; and a host that takes the
// connection but answers nothing (a frozen one) costs a read for the window no more than its limit.
TEST(HostClient, AHangUpIsToldAtOnceAndAReadForTheWindowEndsAtItsLimit) {
    WatchingLoop loop;
    auto& client = detail::managerClient();
    runtime::SerialQueue observers("test.host-connection");
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> told;
    auto note = [&](const std::string& what) {
        std::lock_guard guard(lock);
        told.push_back(what);
        changed.notify_all();
    };
    auto lost = runtime::NotificationCenter::defaultCenter().addObserver(
        hostConnectionLostNotification, observers.executor(), [&](const runtime::Notification&) { note("lost"); });
    auto waitForTold = [&](std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return told.size() >= count; });
    };
    {
        const fs::path nowhere = fs::temp_directory_path() / ("muvelo-hostclient-none-" + std::to_string(::getpid()));
        detail::HostClient::setSocketPath((nowhere / "control").string());
        EXPECT_FALSE(watchHostConnection()) << "no host, no connection";
    }
    OwnHost host;
    EXPECT_TRUE(watchHostConnection());
    ASSERT_TRUE(host.accept());
    EXPECT_EQ(host.request().value("op", ""), "status.subscribe") << "the watched connection hears the host's events";
    EXPECT_EQ(host.request().value("op", ""), "hello");
    ::close(host.client);
    host.client = -1;
    ASSERT_TRUE(waitForTold(1)) << "the hang-up was told";
    EXPECT_EQ(told, std::vector<std::string>{"lost"});

    // Taken but never answered: the read ends at its limit, with the reason.
    std::promise<std::optional<ProviderError>> answered;
    const auto asked = std::chrono::steady_clock::now();
    fetchLocalProxyEndpoints(
        [&answered](std::vector<HostEndpoint> endpoints, std::optional<ProviderError> error) {
            EXPECT_TRUE(endpoints.empty());
            answered.set_value(std::move(error));
        },
        std::chrono::milliseconds(200));
    ASSERT_TRUE(host.accept());
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200));
    const std::optional<ProviderError> error = answer.get();
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("does not answer"), std::string::npos) << error->description();
    EXPECT_TRUE(error->is(errorDomain::posix, ETIMEDOUT)) << "told apart from a host that cannot be reached";
    ::close(host.client);
    host.client = -1;
    ASSERT_TRUE(waitForTold(2));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (loop.watched() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(loop.watched(), 0u);
}

} // namespace
} // namespace muvelo::platform::provider
