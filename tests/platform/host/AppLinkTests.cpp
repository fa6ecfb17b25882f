// MuveloCore's side of its link to the app that started it: the app's end closing ends it unless the
// keep word came first; a descriptor that is no pipe is no link and ends nothing.
#include "platform/host/AppLink.h"

#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace muvelo::platform::host {
namespace {

TEST(AppLink, TheAppsEndEndsMuveloCoreUnlessTheKeepWordCameFirst) {
    struct Row {
        const char* name;
        std::string written;
        bool ends;
    };
    const Row rows[] = {
        {"closed with nothing written", "", true},
        {"closed after other bytes", "xyz", true},
        {"closed after the keep word", std::string(1, appLinkKeepWord), false},
        {"closed after bytes and then the keep word", "ab" + std::string(1, appLinkKeepWord), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int link[2];
        ASSERT_EQ(::pipe2(link, O_CLOEXEC), 0);
        auto gone = std::make_shared<std::atomic<int>>(0);
        // The watch closes its end once it has read the end of the pipe.
        watchAppLink(link[0], [gone] { ++*gone; });
        EXPECT_EQ(::fcntl(link[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "closed on exec from now on";
        if (!row.written.empty()) {
            ASSERT_EQ(::write(link[1], row.written.data(), row.written.size()), ssize_t(row.written.size()));
        }
        ::close(link[1]);
        // Read to its end: the descriptor let go, and the app's end told where it ends MuveloCore.
        EXPECT_TRUE(testsupport::eventually([&] { return ::fcntl(link[0], F_GETFD) < 0 && (!row.ends || *gone == 1); }));
        EXPECT_EQ(*gone, row.ends ? 1 : 0);
    }
}

TEST(AppLink, ADescriptorThatIsNoPipeIsNoLink) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto gone = std::make_shared<std::atomic<int>>(0);
    watchAppLink(pair[0], [gone] { ++*gone; });
    ::close(pair[1]);
    EXPECT_GE(::fcntl(pair[0], F_GETFD), 0) << "left as it was";
    ::close(pair[0]);
    // A descriptor that is not open at all.
    watchAppLink(987, [gone] { ++*gone; });
    EXPECT_EQ(*gone, 0);
}

} // namespace
} // namespace muvelo::platform::host
