// The serving link between MuveloCore and MuveloFilter over a socket in a folder of the test's own:
// serving only while a connection says so and answers its pings in time.

#include "platform/host/ServingLink.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace muvelo::platform::host {
namespace {

using testsupport::eventually;

struct LinkPair {
    testsupport::TempDir dir;
    std::atomic<int> changes{0};
    ServingLinkServer server;
    ServingLinkClient client;
    std::atomic<bool> linked{false};

    static ServingLinkServerOptions serverOptions(const std::string& path, std::atomic<int>& changes) {
        ServingLinkServerOptions options;
        options.path = path;
        options.pingInterval = std::chrono::milliseconds(50);
        options.answerDeadline = std::chrono::milliseconds(300);
        options.changed = [&changes](bool) { ++changes; };
        return options;
    }
    LinkPair()
        : server(serverOptions(dir.file("run/filter"), changes)),
          client(ServingLinkClientOptions{dir.file("run/filter"), std::chrono::milliseconds(20),
                                          [this](bool now) { linked = now; }}) {}
};

// A peer of the test's own: connects, says `line` once, and then answers nothing.
int silentPeer(const std::string& path, const char* line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    (void)!::write(fd, line, std::strlen(line));
    return fd;
}

TEST(ServingLink, ServingFollowsTheCoresWordAndItsConnection) {
    LinkPair link;
    link.server.start();
    EXPECT_FALSE(link.server.serving()) << "no core: not serving";
    link.client.report(true);
    link.client.start();
    ASSERT_TRUE(eventually([&] { return link.server.serving(); }));
    ASSERT_TRUE(eventually([&] { return link.client.linked() && link.linked; }));
    link.client.report(false);
    ASSERT_TRUE(eventually([&] { return !link.server.serving(); }));
    link.client.report(true);
    ASSERT_TRUE(eventually([&] { return link.server.serving(); }));
    // The connection ends (the core died): not serving at once, not at the ping's deadline.
    link.client.stop();
    ASSERT_TRUE(eventually([&] { return !link.server.serving(); }));
    EXPECT_FALSE(link.client.linked());
    // The word is told after the state turns, so wait for the fourth word rather than read it at once.
    ASSERT_TRUE(eventually([&] { return link.changes >= 4; }));
    EXPECT_EQ(link.changes.load(), 4) << "serving, idle, serving, gone";
}

// A core that stops serving lets go of its flows only once the filter holds by its word: when the wait
// comes back true the filter's change has been made and told; with no filter linked it comes back at once,
// and a filter that never answers (an earlier build's) holds it no longer than its limit.
TEST(ServingLink, AStopWaitsUntilTheFilterHoldsByIt) {
    LinkPair link;
    EXPECT_FALSE(link.client.reportAndWait(false, std::chrono::seconds(60))) << "no filter: nothing to wait for";
    link.server.start();
    link.client.report(true);
    link.client.start();
    ASSERT_TRUE(eventually([&] { return link.server.serving() && link.client.linked(); }));
    const int before = link.changes;
    EXPECT_TRUE(link.client.reportAndWait(false, std::chrono::seconds(60)));
    EXPECT_FALSE(link.server.serving());
    EXPECT_EQ(link.changes.load(), before + 1) << "the filter's change is told before it answers";
    link.client.stop();
    link.server.stop();

    // A filter that pings but never answers a word.
    const std::string path = link.dir.file("run/mute");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ServingLinkClient client(ServingLinkClientOptions{path, std::chrono::milliseconds(20), {}});
    client.report(true);
    client.start();
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    (void)!::write(peer, "ping\n", 5);
    ASSERT_TRUE(eventually([&] { return client.linked(); }));
    EXPECT_FALSE(client.reportAndWait(false, std::chrono::milliseconds(200)));
    client.stop();
    ::close(peer);
    ::close(listener);
}

TEST(ServingLink, AClientFindsAFilterThatComesLaterAndAgain) {
    LinkPair link;
    link.client.report(true);
    link.client.start();
    link.server.start();
    ASSERT_TRUE(eventually([&] { return link.server.serving() && link.client.linked(); }));
    link.server.stop();
    ASSERT_TRUE(eventually([&] { return !link.client.linked(); }));
    link.server.start();
    ASSERT_TRUE(eventually([&] { return link.server.serving() && link.client.linked(); }));
}

// Whether the server closed `fd` (its pings read and dropped on the way), within the tests' limit.
bool closedByServer(int fd) {
    return eventually([fd] {
        char bytes[64];
        const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    });
}

// A peer that stops answering (a frozen core) no longer serves once its ping is overdue, and serves
// again when it answers.
TEST(ServingLink, AnUnansweredPingEndsServingUntilTheAnswer) {
    LinkPair link;
    link.server.start();
    const int fd = silentPeer(link.dir.file("run/filter"), "serving\n");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return link.changes >= 1; })) << "said serving";
    ASSERT_TRUE(eventually([&] { return link.changes >= 2 && !link.server.serving(); })) << "the ping went unanswered";
    (void)!::write(fd, "serving\n", 8);
    ASSERT_TRUE(eventually([&] { return link.server.serving(); }));
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return !link.server.serving(); }));
}

// A peer that breaks the line form is dropped, and never counts as serving after that.
TEST(ServingLink, APeerThatSaysSomethingElseIsDropped) {
    for (const char* line : {"maybe\n", "serving\nmaybe\n", "pong\n", "sssssssssssssssssssssssssssssssssssssssss"}) {
        LinkPair link;
        link.server.start();
        const int fd = silentPeer(link.dir.file("run/filter"), line);
        ASSERT_GE(fd, 0) << line;
        EXPECT_TRUE(closedByServer(fd)) << line;
        EXPECT_TRUE(eventually([&] { return !link.server.serving(); })) << line;
        ::close(fd);
    }
}

TEST(ServingLink, TheSocketIsTheOwnersAlone) {
    LinkPair link;
    link.server.start();
    struct stat info {};
    ASSERT_EQ(::stat(link.dir.file("run/filter").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    link.server.stop();
    EXPECT_NE(::stat(link.dir.file("run/filter").c_str(), &info), 0) << "the socket goes with the filter";
}

} // namespace
} // namespace muvelo::platform::host
