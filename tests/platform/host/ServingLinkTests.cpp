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
