// The app's own host-key fetch against Debian's sshd on 127.0.0.1 (a new key, an already pinned key,
// a changed key) and against a listener that never speaks SSH (the deadline in virtual time, the
// connection closed); and when a save needs a fetch at all.
#include "app/entities/SSHHostKeyText.h"
#include "app/proxies/hostkeys/SSHHostKeyFetch.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/protocols/ssh/SSHError.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/SSHServer.h"
#include "tests/support/TcpPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;
using platform::runtime::testsupport::waitUntil;
using transporttest::SSHServer;
using transporttest::TempDir;

constexpr const char* otherKeyLine = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICAqOJ+1vmMUzTWVAGUwNvG6codIt4GZ1q3vrMzmArY4";

ProxyTransportEndpoint sshEndpoint(uint16_t port, std::vector<std::string> hostKeys) {
    ProxyTransportEndpoint endpoint;
    endpoint.type = ProxyType::ssh;
    endpoint.host = "127.0.0.1";
    endpoint.port = port;
    SSHOptions options;
    options.hostKeys = std::move(hostKeys);
    endpoint.ssh = options;
    return endpoint;
}

// The server's key line without its comment.
std::string serverKeyLine(const std::string& type) {
    const std::string line = SSHServer::hostKeys().publicLine(type);
    return line.substr(0, line.rfind(' '));
}

TEST(SSHHostKeyFetchAgainstSSHD, NewPinnedAndChangedKeys) {
    TempDir dir;
    SSHServer server(dir, {});
    ASSERT_TRUE(server.running) << server.log();
    LiveSSHHostKeyFetcher fetcher;
    const std::string own = serverKeyLine("ed25519");

    {
        SCOPED_TRACE("nothing pinned: the server's key comes back");
        const SSHPublicKey key = blockOn(fetcher.fetchSSHHostKey(sshEndpoint(server.port, {}), sshHostKeyFetchTimeout));
        EXPECT_EQ(SSHHostKeyText::keyLine(key), own);
    }
    {
        SCOPED_TRACE("the server's key pinned, as a line and as its fingerprint");
        const SSHPublicKey byLine = blockOn(fetcher.fetchSSHHostKey(sshEndpoint(server.port, {own}), sshHostKeyFetchTimeout));
        EXPECT_EQ(SSHHostKeyText::keyLine(byLine), own);
        const std::string fingerprint = SSHHostKeyText::fingerprintText(byLine);
        const SSHPublicKey byPrint = blockOn(fetcher.fetchSSHHostKey(sshEndpoint(server.port, {fingerprint}), sshHostKeyFetchTimeout));
        EXPECT_EQ(byPrint, byLine);
    }
    {
        SCOPED_TRACE("another key pinned: the server's key changed");
        std::exception_ptr error;
        try {
            blockOn(fetcher.fetchSSHHostKey(sshEndpoint(server.port, {otherKeyLine}), sshHostKeyFetchTimeout));
        } catch (...) {
            error = std::current_exception();
        }
        const auto mismatch = SSHHostKeyMismatch::from(error);
        ASSERT_TRUE(mismatch) << server.log();
        const auto parsed = SSHHostKeyPin::parse(own);
        const auto& key = std::get<SSHPublicKey>(std::get<SSHHostKeyPin>(parsed).value);
        EXPECT_EQ(mismatch->type, "ssh-ed25519");
        EXPECT_EQ(mismatch->fingerprint, SSHHostKeyText::fingerprintText(key));
    }
}

TEST(SSHHostKeyFetch, ASilentServerTimesOutInVirtualTimeAndItsConnectionIsClosed) {
    std::atomic<bool> closed{false};
    std::atomic<bool> accepted{false};
    platform::net::test::TcpPeer silent([&](int fd) {
        accepted = true;
        (void)platform::net::test::TcpPeer::readAll(fd);
        closed = true;
    });
    platform::runtime::testing::ManualClock clock;
    LiveSSHHostKeyFetcher fetcher(clock);
    auto outcome = std::make_shared<std::promise<std::exception_ptr>>();
    auto done = outcome->get_future();
    platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(),
                                     [&fetcher, outcome, port = silent.port()]() -> asio::awaitable<void> {
                                         try {
                                             (void)co_await fetcher.fetchSSHHostKey(sshEndpoint(port, {}), sshHostKeyFetchTimeout);
                                             outcome->set_value(nullptr);
                                         } catch (...) {
                                             outcome->set_value(std::current_exception());
                                         }
                                     });
    // The race's deadline is armed once the connection is open.
    waitUntil([&] { return accepted.load() && clock.pendingWakes() > 0; });
    EXPECT_EQ(clock.timeUntilNextWake(), std::optional<std::chrono::nanoseconds>(std::chrono::seconds(10)));
    clock.advance(platform::runtime::Seconds(9.5));
    // Not yet due, so nothing has ended the fetch.
    EXPECT_EQ(clock.timeUntilNextWake(), std::optional<std::chrono::nanoseconds>(std::chrono::milliseconds(500)));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_FALSE(closed.load());
    clock.advance(platform::runtime::Seconds(0.5));
    ASSERT_EQ(done.wait_for(platform::runtime::testsupport::hangGuard), std::future_status::ready);
    const std::exception_ptr error = done.get();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const SSHError& e) {
        EXPECT_EQ(e.value(), SSHError::Value(SSHError::TimedOut{"the SSH handshake", 10})) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
    }
    waitUntil([&] { return closed.load(); });
}

TEST(SSHHostKeyFetch, CancellingTheWaitingTaskEndsTheFetchAndClosesItsConnection) {
    std::atomic<bool> closed{false};
    std::atomic<bool> accepted{false};
    platform::net::test::TcpPeer silent([&](int fd) {
        accepted = true;
        (void)platform::net::test::TcpPeer::readAll(fd);
        closed = true;
    });
    platform::runtime::testing::ManualClock clock;
    LiveSSHHostKeyFetcher fetcher(clock);
    auto outcome = std::make_shared<std::promise<std::exception_ptr>>();
    auto done = outcome->get_future();
    auto task = platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(),
                                                 [&fetcher, outcome, port = silent.port()]() -> asio::awaitable<void> {
                                                     try {
                                                         (void)co_await fetcher.fetchSSHHostKey(sshEndpoint(port, {}), 10);
                                                         outcome->set_value(nullptr);
                                                     } catch (...) {
                                                         outcome->set_value(std::current_exception());
                                                     }
                                                 });
    waitUntil([&] { return accepted.load() && clock.pendingWakes() > 0; });
    task.cancel();
    ASSERT_EQ(done.wait_for(platform::runtime::testsupport::hangGuard), std::future_status::ready);
    const std::exception_ptr error = done.get();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), CancellationError);
    waitUntil([&] { return closed.load(); });
}

TEST(SSHHostKeyFetch, WhenASaveNeedsACheck) {
    const auto ssh = [](std::vector<std::string> keys, bool any) {
        ProxyTransportEndpoint e = sshEndpoint(22, std::move(keys));
        e.ssh->acceptsAnyHostKey = any;
        return e;
    };
    ProxyTransportEndpoint socks;
    socks.type = ProxyType::socks5;
    ProxyTransportEndpoint bare = ssh({}, false);
    bare.ssh.reset();
    ProxyTransportEndpoint moved = ssh({otherKeyLine}, false);
    moved.port = 2222;
    struct Row {
        const char* name;
        std::optional<ProxyTransportEndpoint> stored;
        ProxyTransportEndpoint endpoint;
        bool needed;
    };
    const Row rows[] = {
        {"not SSH", std::nullopt, socks, false},
        {"SSH without options", std::nullopt, bare, false},
        {"no pins, Don't Verify on", std::nullopt, ssh({}, true), false},
        {"no pins, Don't Verify off", std::nullopt, ssh({}, false), true},
        {"no pins that read, Don't Verify off", std::nullopt, ssh({"nonsense"}, false), true},
        {"pins, a new proxy", std::nullopt, ssh({otherKeyLine}, false), true},
        {"pins, unchanged", ssh({otherKeyLine}, false), ssh({otherKeyLine}, false), false},
        {"pins, the port changed", ssh({otherKeyLine}, false), moved, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(needsSSHHostKeyCheck(r.stored, r.endpoint), r.needed);
    }
}

} // namespace
} // namespace muvelo
