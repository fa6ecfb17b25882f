// The local proxy's port at start, in a network namespace of the test's own: there the default port
// is free unless the test holds it, whatever runs on the machine.

#include "platform/capture/CoreSettings.h"
#include "platform/host/LocalProxyPort.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::host {
namespace {

// A listening socket on address:port; -1 when it could not be made.
int portTestListen(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else {
        ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    // Must come before bind. It keeps an IPv6 listener off IPv4, so a row can hold one half of a
    // port and leave the other free.
    if (storage.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs `work` on a thread in a new network namespace with lo up; false when none can be made.
template <class F>
bool portTestInOwnNetwork(F work) {
    bool made = false;
    // unshare moves only the calling thread, so the rest of the process keeps its network. The
    // join lets `made` be read without a lock and lets `work` refer to its caller's locals.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        // A new namespace starts with lo down. The ioctl acts on the namespace its socket was made
        // in, so the socket has to come after unshare.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        made = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        if (fd >= 0) ::close(fd);
        if (made) work();
    }).join();
    return made;
}

TEST(LocalProxyPort, ASecondUsersCoreMovesToItsOwnPortOrSaysWhichToSet) {
    const std::uint16_t standard = capture::defaultLocalProxyPort;
    const std::uint32_t uid = 1000;
    const std::uint16_t own = userLocalProxyPort(uid);
    EXPECT_NE(own, standard);
    EXPECT_LT(own, 32768) << "below the kernel's ephemeral range";
    EXPECT_EQ(userLocalProxyPort(uid), own) << "the same at every start";
    const std::string path = "/home/u/.config/muvelo/core.conf";
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::uint16_t>> held; // listeners of another program
        std::uint16_t configured;
        bool setInFile;
        std::uint16_t port; // 0: refused
        std::string text;   // the notice, or the refusal
    };
    // An empty text is not compared, so the IPv6 row checks only the port and that some notice is
    // given. A refusal names a port past the ones held: with 24180 set in the file and 24181 held
    // too, it suggests 24182.
    const std::vector<Row> rows = {
        {"the default is free", {}, standard, false, standard, ""},
        {"the default is in use", {{"127.0.0.1", standard}}, standard, false, own,
         "The local proxy's port 24180 is in use (another user's MuveloCore or another program listens there): this "
         "one listens on port " + std::to_string(own) + ", this user's own; set local_port in " + path +
             " to choose another"},
        {"only the IPv6 half of the default is in use", {{"::1", standard}}, standard, false, own, ""},
        {"the default and the user's own port are in use", {{"127.0.0.1", standard}, {"127.0.0.1", own}}, standard,
         false, 0,
         "The local proxy's port 24180 is in use (another user's MuveloCore or another program listens there), and so "
         "is this user's own port " + std::to_string(own) + ": set local_port in " + path + " to a free port, such as " +
             std::to_string(own + 1)},
        {"a port set in the file is in use", {{"127.0.0.1", standard}, {"127.0.0.1", standard + 1}}, standard, true, 0,
         "The local proxy's port 24180 (local_port in " + path +
             ") is in use by another program: set local_port there to a free port, such as 24182"},
        {"a port set in the file is kept, though the default is in use", {{"127.0.0.1", standard}}, 24300, true, 24300,
         ""},
    };
    const bool ran = portTestInOwnNetwork([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            std::vector<int> listeners;
            bool held = true;
            for (const auto& [address, port] : row.held) {
                listeners.push_back(portTestListen(address, port));
                held = held && listeners.back() >= 0;
            }
            if (!held) {
                // Only where this kernel has no IPv6 on lo.
                EXPECT_EQ(row.held.front().first, "::1");
            } else {
                const LocalProxyPortChoice choice =
                    chooseLocalProxyPort({"127.0.0.1", "::1"}, row.configured, row.setInFile, uid, path);
                EXPECT_EQ(choice.port, row.port);
                // Port 0 means refused, so the row's text is the refusal and the notice must be
                // empty; with a port it is the other way round.
                const std::string& text = row.port ? choice.notice : choice.refusal;
                if (!row.text.empty()) EXPECT_EQ(text, row.text);
                EXPECT_EQ(row.port ? choice.refusal : choice.notice, "");
                // A move from 24180 to the user's own port has to come with a notice; 24300, kept
                // as configured, must come without one.
                if (row.port && row.port != row.configured) EXPECT_NE(choice.notice, "") << "a move is said";
                if (row.port == row.configured) EXPECT_EQ(choice.notice, "");
            }
            // Rows share ports, such as 24180 in all but the first, so each row gives its
            // listeners back before the next.
            for (int fd : listeners)
                if (fd >= 0) ::close(fd);
        }
    });
    // Without the namespace no row has run, so the test reports a skip rather than a pass.
    if (!ran) GTEST_SKIP() << "needs a network namespace of its own (root)";
}

} // namespace
} // namespace muvelo::platform::host
