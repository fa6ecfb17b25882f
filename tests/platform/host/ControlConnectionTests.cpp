// One control connection over a socket pair: replies made on other threads, some larger than the
// socket takes at once, reach the peer whole and in the order each thread sent them; a peer that stops
// taking its replies is cut off at the deadline; a peer that half-closed still gets a reply made later.
#include "platform/host/detail/ControlSocket.h"
#include "platform/provider/Frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace muvelo::platform::host {
namespace {

namespace frames = provider::wire;
using detail::ControlConnection;
using namespace std::chrono_literals;

// What the connection's handlers report; shared with them, as they may run after the test's end.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> requests;
    bool ended = false;
};

// The host's end of a socket pair as a control connection, the peer's end for the test.
struct Pair {
    int peer = -1;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<ControlConnection> connection;

    explicit Pair(std::chrono::milliseconds deadline) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = fds[1];
        // The host's end is non-blocking, as accepted descriptors are; the peer blocks.
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        // A lost reply fails the test instead of hanging it.
        const timeval limit{60, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connection = ControlConnection::start(
            fds[0], deadline,
            [seen = seen](const std::shared_ptr<ControlConnection>& c, std::string& frame) {
                c->expectReply();
                std::lock_guard guard(seen->lock);
                seen->requests.push_back(frame);
                seen->changed.notify_all();
            },
            [seen = seen](const ControlConnection*) {
                std::lock_guard guard(seen->lock);
                seen->ended = true;
                seen->changed.notify_all();
            });
    }
    ~Pair() {
        connection->close();
        ::close(peer);
    }
    bool waitFor(const std::function<bool(const Seen&)>& done) {
        std::unique_lock guard(seen->lock);
        return seen->changed.wait_for(guard, 60s, [&] { return done(*seen); });
    }
    bool asked() {
        return waitFor([](const Seen& s) { return !s.requests.empty(); });
    }
    bool ended() {
        return waitFor([](const Seen& s) { return s.ended; });
    }
};

// "<sender>:<index>:" and filler up to `size` bytes.
std::string reply(int sender, int index, std::size_t size) {
    std::string text = std::to_string(sender) + ":" + std::to_string(index) + ":";
    text.resize(std::max(size, text.size()), static_cast<char>('a' + (index % 26)));
    return text;
}

TEST(ControlConnection, RepliesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    Pair pair(10s);
    ASSERT_TRUE(frames::writeFrame(pair.peer, "go"));
    ASSERT_TRUE(pair.asked());
    // Sizes well past what the socket takes at once, so that some replies are partly written at once and
    // finished from the queue while others line up behind them.
    const std::vector<std::size_t> sizes = {40, 700 << 10, 90, 3 << 20, 1, 200 << 10};
    constexpr int senders = 4;
    constexpr int perSender = 12;
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < perSender; ++i) pair.connection->send(reply(s, i, sizes[(s + i) % sizes.size()]));
        });
    }
    std::map<int, int> next;
    int received = 0;
    std::string frame;
    while (received < senders * perSender && frames::readFrame(pair.peer, frame) == frames::FrameRead::frame) {
        const auto first = frame.find(':');
        const auto second = frame.find(':', first + 1);
        ASSERT_NE(second, std::string::npos) << "a frame cut short or spliced";
        const int s = std::stoi(frame.substr(0, first));
        const int i = std::stoi(frame.substr(first + 1, second - first - 1));
        EXPECT_EQ(i, next[s]) << "sender " << s << " out of order";
        next[s] = i + 1;
        EXPECT_EQ(frame, reply(s, i, sizes[(s + i) % sizes.size()])) << "sender " << s << ", reply " << i;
        ++received;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, senders * perSender);
}

TEST(ControlConnection, APeerThatStopsTakingItsRepliesIsCutOffAtTheDeadline) {
    Pair pair(300ms);
    ASSERT_TRUE(frames::writeFrame(pair.peer, "go"));
    ASSERT_TRUE(pair.asked());
    // More than the socket holds; the peer reads nothing.
    for (int i = 0; i < 8; ++i) pair.connection->send(reply(0, i, 1 << 20));
    ASSERT_TRUE(pair.ended()) << "the connection outlived its write deadline";
    // Replies after the end are let go; the peer finds the end after what had reached its socket.
    pair.connection->send("late", true);
    std::string frame;
    frames::FrameRead read = frames::FrameRead::frame;
    int whole = 0;
    while ((read = frames::readFrame(pair.peer, frame)) == frames::FrameRead::frame) ++whole;
    EXPECT_LT(whole, 8);
    EXPECT_NE(frame, "late");
}

TEST(ControlConnection, AHalfClosedPeerGetsTheReplyMadeLaterThenTheEnd) {
    Pair pair(10s);
    ASSERT_TRUE(frames::writeFrame(pair.peer, "question"));
    ::shutdown(pair.peer, SHUT_WR);
    ASSERT_TRUE(pair.asked());
    // Whether the host sees the half-close before or after the reply is made, the outcome is the same;
    // a moment's wait makes the later reply the usual case.
    std::this_thread::sleep_for(50ms);
    std::thread answering([&] { pair.connection->send("answer", true); });
    std::string frame;
    EXPECT_EQ(frames::readFrame(pair.peer, frame), frames::FrameRead::frame);
    EXPECT_EQ(frame, "answer");
    EXPECT_EQ(frames::readFrame(pair.peer, frame), frames::FrameRead::closed) << "the last reply due ends the connection";
    answering.join();
    EXPECT_TRUE(pair.ended());
}

} // namespace
} // namespace muvelo::platform::host
