// The provider message's frames against fixed bytes and the compact JSON of the same objects, and the
// app's host client against a host of the test's own: replies that come several to a read, one split
// into single bytes and an event between them each reach their waiter.
#include "platform/provider/Frames.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/detail/HostClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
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

// A host of the test's own on a fresh socket: it takes the client's frames as they come and writes
// what the test gives it.
struct OwnHost {
    fs::path dir;
    int listener = -1;
    int client = -1;

    OwnHost() {
        dir = fs::temp_directory_path() / ("muvelo-hostclient-" + std::to_string(::getpid()));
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

struct Replies {
    std::mutex lock;
    std::condition_variable changed;
    std::map<int, std::optional<Bytes>> byMessage;

    detail::HostClient::Reply waiter(int message) {
        return [this, message](std::optional<ProviderError> error, const json& reply) {
            std::lock_guard guard(lock);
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

TEST(HostClient, RepliesSeveralToAReadOrSplitIntoBytesEachReachTheirWaiter) {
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

    // A frame over the limit ends the connection: a waiter still due hears of the loss.
    Replies lost;
    EXPECT_TRUE(client.trySendProviderMessage(configuration, bytesOf("one more"), lost.waiter(9)));
    EXPECT_EQ(host.request().value("op", ""), "tunnel.message");
    host.write(std::string("\x7f\xff\xff\xff", 4));
    ASSERT_TRUE(lost.waitFor(1));
    EXPECT_EQ(lost.byMessage[9], std::nullopt);
}

} // namespace
} // namespace muvelo::platform::provider
