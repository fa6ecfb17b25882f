// The SSH connection pool over real connections to Debian's OpenSSH server, started unprivileged on
// 127.0.0.1 by the test with its own host key. The carriers go as far as the identification exchange (the
// SSH client itself is not part of this module), which is enough to see the pool share one server
// connection, close it, forget it when the server hangs up, and try again after a server that is gone.

#include "extension/connector/SSHSessionPool.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;
using platform::runtime::testsupport::waitUntil;

// Its fingerprint is the same text for every instance, so the calls below that pass {} to the pool
// all name the same settings.
struct SSHPeerPoolOptions {
    std::string fingerprint() const { return "peer"; }
};

// A TCP connection to an SSH server after both identification lines; it ends when the server closes it.
class SSHIdentifiedConnection {
public:
    using Options = SSHPeerPoolOptions;
    static std::string fingerprint(const Options& options) { return options.fingerprint(); }
    // No error counts as refused credentials here, so a failed connect must leave no refusal
    // period behind; the last test checks this through refusing().
    static bool isCredentialRefusal(const std::exception_ptr&) { return false; }
    static std::exception_ptr closedError(std::string text) { return std::make_exception_ptr(std::runtime_error(text)); }

    // Connects and exchanges identification lines, each wait bounded by the test's hang guard.
    static std::shared_ptr<SSHIdentifiedConnection> open(uint16_t port) {
        // SOCK_CLOEXEC keeps the descriptor out of programs started by exec. An inherited copy
        // would hold the TCP connection open after this side closes its own.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            throw std::runtime_error("connection refused");
        }
        std::string line;
        char c = 0;
        // Reads byte by byte until the line ends in CR LF, which stays in the line, or reaches 255
        // bytes. The test for size() < 2 comes first because size() - 2 would wrap around on an
        // empty or one-byte line.
        while (line.size() < 255 && (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0)) {
            pollfd p{fd, POLLIN, 0};
            const int waitMs = static_cast<int>(std::chrono::milliseconds(platform::runtime::testsupport::hangGuard).count());
            // A timeout, a poll error and a hang-up by the server (read gives 0) all end here. The
            // guard applies to each byte, not to the whole line. No object owns the descriptor
            // yet, so each failure path closes it before throwing.
            if (::poll(&p, 1, waitMs) != 1 || ::read(fd, &c, 1) != 1) {
                ::close(fd);
                throw std::runtime_error("no identification from the server");
            }
            line += c;
        }
        const std::string ours = "SSH-2.0-MuveloPoolTest\r\n";
        if (::write(fd, ours.data(), ours.size()) != static_cast<ssize_t>(ours.size())) {
            ::close(fd);
            throw std::runtime_error("could not identify");
        }
        // From here the object owns the descriptor. The constructor is private, so
        // std::make_shared could not reach it.
        return std::shared_ptr<SSHIdentifiedConnection>(new SSHIdentifiedConnection(fd, line));
    }

    // The shutdown makes a read blocked in the reader thread return, without which the join would
    // wait for the server. The descriptor is closed last, so the reader never reads from a number
    // the system has already given to something else.
    ~SSHIdentifiedConnection() {
        ::shutdown(fd_, SHUT_RDWR);
        // When an end handler drops the last reference, this destructor runs on the reader thread
        // itself. A thread cannot join itself, so it is detached instead.
        if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
        else reader_.join();
        ::close(fd_);
    }

    // Only shuts the socket down. The reader then sees the end, sets closedUnderLock and runs the
    // handlers, so closed() may still be false when this returns and the tests wait for it.
    void close() { ::shutdown(fd_, SHUT_RDWR); }
    // Bytes that are no SSH packet: the server drops the connection.
    void sendGarbage() {
        const char garbage[] = "\xff\xff\xff\xff not a packet at all";
        // The length leaves out the terminating zero of the literal. The result of the write is
        // ignored because the outcome shows in the reader, when the server hangs up.
        [[maybe_unused]] ssize_t n = ::write(fd_, garbage, sizeof garbage - 1);
    }
    bool closed() {
        std::lock_guard guard(lock);
        return closedUnderLock;
    }

    const std::string serverIdentification;
    // Guards the mutable fields below. Nothing in this class changes channelsInUse, yet the first
    // test finds 2 there after two calls of acquire: the pool keeps the count.
    std::mutex lock;
    int channelsInUse = 0;
    bool acceptsChannels = true;
    bool shortOfChannels = false;
    bool closedUnderLock = false;
    std::vector<std::function<void()>> endHandlers;

private:
    // The thread starts in the constructor's body, when the lock, the handler list and fd_ already
    // exist, since it uses all of them.
    SSHIdentifiedConnection(int fd, std::string identification)
        : serverIdentification(std::move(identification)), fd_(fd) {
        reader_ = std::thread([this] {
            char buffer[4096];
            // Whatever the server sends is thrown away. Both 0 (hang-up or shutdown) and -1
            // (error) end the loop and count as the end of the connection.
            while (::read(fd_, buffer, sizeof buffer) > 0) {
            }
            std::vector<std::function<void()>> handlers;
            {
                std::lock_guard guard(lock);
                closedUnderLock = true;
                // The handlers are taken out under the lock and run after it is released, so a
                // handler may call closed() without deadlock and none runs twice.
                handlers = std::exchange(endHandlers, {});
            }
            for (auto& h : handlers) h();
        });
    }

    int fd_;
    std::thread reader_;
};

using PeerPool = SSHSessionPool<SSHIdentifiedConnection>;

// sshd as nobody, with a host key and authorized_keys of its own in a temporary folder.
class OpenSSHPeer {
public:
    // Each early return leaves process null, which the macro below turns into a skipped test. A
    // process that started but does not listen leaves running false, which fails the test.
    OpenSSHPeer() : port(transporttest::freeTCPPort()) {
        const std::string sshd = transporttest::executablePath({"sshd"});
        const std::string setpriv = transporttest::executablePath({"setpriv"});
        const std::string keygen = transporttest::executablePath({"ssh-keygen"});
        if (sshd.empty() || setpriv.empty() || keygen.empty()) return;
        const std::string d = dir.file("");
        // The host key must belong to nobody, because sshd runs as that user and has to read it.
        // The && chain makes the result non-zero when any step fails, such as a chown without the
        // rights for it.
        if (transporttest::runShell("cd " + d + " && " + keygen + " -q -t ed25519 -N '' -f host_key && " + keygen +
                                    " -q -t ed25519 -N '' -f client_key && cp client_key.pub authorized_keys && "
                                    "chown nobody host_key authorized_keys") != 0)
            return;
        dir.write("sshd_config", "Port " + std::to_string(port) +
                                     "\nListenAddress 127.0.0.1\nHostKey " + dir.file("host_key") +
                                     "\nAuthorizedKeysFile " + dir.file("authorized_keys") +
                                     "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n");
        // With -D sshd stays in the foreground instead of forking away, so the process held here
        // is the server itself; -e sends its log to standard error.
        process = std::make_unique<transporttest::ServerProcess>(
            std::vector<std::string>{setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", sshd, "-D", "-e",
                                     "-f", dir.file("sshd_config")},
            dir.file("sshd.out"));
        running = process->waitUntilListening(port);
    }

    // Declared before process and so destroyed after it: the folder with the keys and the
    // configuration outlives the server that uses it.
    transporttest::TempDir dir;
    uint16_t port;
    std::unique_ptr<transporttest::ServerProcess> process;
    bool running = false;
};

struct PeerPoolHarness {
    // The opener counts before it connects, so failed attempts are in openings too. It captures
    // this, so the harness has to outlive any opening.
    explicit PeerPoolHarness(uint16_t port) {
        pool = std::make_shared<PeerPool>(
            [this, port](PeerPool::Opening) -> asio::awaitable<std::shared_ptr<SSHIdentifiedConnection>> {
                ++openings;
                co_return SSHIdentifiedConnection::open(port);
            },
            [](std::string) {});
        profile.id = UUID::random();
        profile.name = "sshd";
        profile.type = ProxyType::ssh;
        profile.host = "127.0.0.1";
        profile.port = port;
    }
    ~PeerPoolHarness() { pool->closeAll(); }
    std::shared_ptr<SSHIdentifiedConnection> acquire() { return blockOn(pool->acquire(profile, {}, 20)); }

    std::atomic<int> openings{0};
    ProxyProfileDTO profile;
    std::shared_ptr<PeerPool> pool;
};

// A macro rather than a function, because GTEST_SKIP and ASSERT_TRUE return from the function they
// stand in, which has to be the test itself.
#define MUVELO_REQUIRE_SSHD(peer)                                                                             \
    if (!(peer).process) GTEST_SKIP() << "openssh-server is not installed (scripts/setup installs it)";        \
    ASSERT_TRUE((peer).running) << "sshd did not start"

TEST(SSHSessionPoolServer, SharesOneServerConnectionAndForgetsItWhenTheServerHangsUp) {
    OpenSSHPeer sshd;
    MUVELO_REQUIRE_SSHD(sshd);
    PeerPoolHarness h(sshd.port);
    auto first = h.acquire();
    EXPECT_EQ(first->serverIdentification.rfind("SSH-2.0-OpenSSH", 0), 0u) << first->serverIdentification;
    EXPECT_EQ(h.acquire(), first);
    EXPECT_EQ(first->channelsInUse, 2);
    EXPECT_EQ(h.openings.load(), 1);

    first->sendGarbage();
    // Both conditions are needed: closed() turns true before the end handlers run, so the pool may
    // still hold the connection at that moment.
    waitUntil([&] { return first->closed() && h.pool->inService(h.profile, {}) == 0; });
    auto second = h.acquire();
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->closed());
    EXPECT_EQ(h.openings.load(), 2);
}

TEST(SSHSessionPoolServer, DiscardAndStopCloseTheServerConnection) {
    OpenSSHPeer sshd;
    MUVELO_REQUIRE_SSHD(sshd);
    PeerPoolHarness h(sshd.port);
    auto first = h.acquire();
    h.pool->discard(first);
    waitUntil([&] { return first->closed(); });
    auto second = h.acquire();
    EXPECT_NE(second, first);
    h.pool->closeAll();
    waitUntil([&] { return second->closed(); });
}

TEST(SSHSessionPoolServer, AServerThatIsGoneFailsOpeningsWithoutARefusalPeriod) {
    // Kept outside the block, whose end destroys the server, so that the harness can aim at a port
    // where it no longer listens.
    uint16_t port;
    {
        OpenSSHPeer sshd;
        MUVELO_REQUIRE_SSHD(sshd);
        port = sshd.port;
    }
    PeerPoolHarness h(port);
    EXPECT_THROW(h.acquire(), std::runtime_error);
    // A failure to connect is no refusal of credentials: the next call tries again.
    EXPECT_FALSE(h.pool->refusing(h.profile, {}));
    EXPECT_THROW(h.acquire(), std::runtime_error);
    // Two openings show that the second error came from a new attempt and not from a remembered
    // one.
    EXPECT_EQ(h.openings.load(), 2);
}

} // namespace
} // namespace muvelo
