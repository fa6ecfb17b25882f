// The host-key check before a save: when it fetches, and what a fetch's key or error makes of it with
// and without pinned keys.
#include "app/entities/SSHHostKeyText.h"
#include "app/proxies/SSHHostKeyCheck.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "tests/support/ConfigurationTestSupport.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/SSHServer.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;

constexpr const char* pinnedLine = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICAqOJ+1vmMUzTWVAGUwNvG6codIt4GZ1q3vrMzmArY4";

SSHPublicKey pinnedKey() {
    auto parsed = SSHHostKeyPin::parse(pinnedLine);
    return std::get<SSHPublicKey>(std::get<SSHHostKeyPin>(parsed).value);
}

class FakeFetcher final : public SSHHostKeyFetcher {
public:
    asio::awaitable<SSHPublicKey> fetchSSHHostKey(ProxyTransportEndpoint endpoint, double timeout) override {
        endpoints.push_back(endpoint);
        timeouts.push_back(timeout);
        if (error) std::rethrow_exception(error);
        co_return pinnedKey();
    }
    std::vector<ProxyTransportEndpoint> endpoints;
    std::vector<double> timeouts;
    std::exception_ptr error;
};

ProxyDraft sshDraft(const std::string& hostKeys, bool acceptsAny = false) {
    ProxyDraft d;
    d.name = "Jump";
    d.type = ProxyType::ssh;
    d.host = "127.0.0.1";
    d.port = 22;
    d.username = "me";
    d.ssh.hostKeys = hostKeys;
    d.ssh.acceptsAnyHostKey = acceptsAny;
    return d;
}

TEST(SSHHostKeyCheck, OutcomeOfAFetch) {
    const auto mismatch = std::make_exception_ptr(SSHError(SSHError::HostKeyMismatch{"ssh-rsa", "SHA256:abc"}));
    const auto silent = std::make_exception_ptr(SSHError(SSHError::TimedOut{"the SSH handshake", 10}));
    const auto pins = SSHHostKeyPin::parseList({pinnedLine});
    LatencyFailure timedOut = LatencyFailure::classify(silent, "the proxy");
    timedOut.proxyType = ProxyType::ssh;
    EXPECT_EQ(timedOut.reason, LatencyFailure::Reason::timedOut);
    struct Row {
        const char* name;
        std::variant<SSHPublicKey, std::exception_ptr> result;
        std::vector<SSHHostKeyPin> pins;
        SSHHostKeyCheck expected;
    };
    const Row rows[] = {
        {"a key, no pins: confirm", pinnedKey(), {}, {SSHHostKeyCheck::Confirm{pinnedKey()}}},
        {"a key, pins: it matched", pinnedKey(), pins, {SSHHostKeyCheck::Passed{}}},
        {"a mismatch, whatever the pins", mismatch, {}, {SSHHostKeyCheck::Mismatch{{"ssh-rsa", "SHA256:abc"}}}},
        {"a mismatch with pins", mismatch, pins, {SSHHostKeyCheck::Mismatch{{"ssh-rsa", "SHA256:abc"}}}},
        {"another failure, no pins: unavailable", silent, {}, {SSHHostKeyCheck::Unavailable{timedOut}}},
        {"another failure, pins: the extension verifies", silent, pins, {SSHHostKeyCheck::Passed{}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(SSHHostKeyCheck::from(r.result, r.pins), r.expected);
    }
}

TEST(SSHHostKeyCheck, WhenTheSaveFetches) {
    const UUID id = UUID::random();
    ProxyDraft behind = sshDraft("");
    behind.frontProxyID = UUID::random();
    ProxyDraft socks = sshDraft("");
    socks.type = ProxyType::socks5;
    ProxyDraft direct;
    direct.kind = ProxyDraft::Kind::direct;
    ProxyDraft renamed = sshDraft(pinnedLine);
    renamed.name = "Renamed";
    struct Row {
        const char* name;
        ProxyDraft draft;
        std::optional<EditedProxy> edited;
        std::exception_ptr error;
        bool fetches;
        SSHHostKeyCheck expected;
    };
    const auto refused = std::make_exception_ptr(ProxyTransportConnectionError(ProxyTransportConnectionError::ConnectionFailed{"refused"}));
    LatencyFailure unreachable = LatencyFailure::classify(refused, "the proxy");
    unreachable.proxyType = ProxyType::ssh;
    const Row rows[] = {
        {"a direct entry", direct, std::nullopt, nullptr, false, {}},
        {"not SSH", socks, std::nullopt, nullptr, false, {}},
        {"behind a front proxy: never fetched", behind, std::nullopt, nullptr, false, {}},
        {"Don't Verify Host Key without pins", sshDraft("", true), std::nullopt, nullptr, false, {}},
        {"a new proxy without pins: confirm", sshDraft(""), std::nullopt, nullptr, true, {SSHHostKeyCheck::Confirm{pinnedKey()}}},
        {"a new proxy with its pin: verified", sshDraft(pinnedLine), std::nullopt, nullptr, true, {}},
        {"only the name changed: not fetched", renamed, EditedProxy{id, sshDraft(pinnedLine)}, nullptr, false, {}},
        {"the server changed its key", sshDraft(pinnedLine), std::nullopt,
         std::make_exception_ptr(SSHError(SSHError::HostKeyMismatch{"ssh-ed25519", "SHA256:new"})), true,
         {SSHHostKeyCheck::Mismatch{{"ssh-ed25519", "SHA256:new"}}}},
        {"unreachable without pins", sshDraft(""), std::nullopt, refused, true, {SSHHostKeyCheck::Unavailable{unreachable}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FakeFetcher fetcher;
        fetcher.error = r.error;
        SaveHostKeyCheck check(fetcher);
        EXPECT_EQ(blockOn(check.run(r.draft, r.edited)), r.expected);
        ASSERT_EQ(fetcher.endpoints.size(), r.fetches ? 1u : 0u);
        if (r.fetches) {
            EXPECT_EQ(fetcher.endpoints[0], r.draft.transportEndpoint());
            EXPECT_EQ(fetcher.timeouts[0], 10);
        }
    }
}

// Trust on first use against the real sshd: a new proxy's key is asked about, pinned as the trust
// sheet pins it, and then verified; a server whose key changed is a mismatch.
TEST(SSHHostKeyCheckAgainstSSHD, TrustPinAndChange) {
    transporttest::TempDir dir;
    transporttest::SSHServer server(dir, {});
    ASSERT_TRUE(server.running) << server.log();
    LiveSSHHostKeyFetcher fetcher;
    SaveHostKeyCheck check(fetcher);
    ProxyDraft draft = sshDraft("");
    draft.port = server.port;

    const SSHHostKeyCheck first = blockOn(check.run(draft, std::nullopt));
    const auto* confirm = std::get_if<SSHHostKeyCheck::Confirm>(&first.value);
    ASSERT_TRUE(confirm) << server.log();
    const std::string line = transporttest::SSHServer::hostKeys().publicLine("ed25519");
    EXPECT_EQ(SSHHostKeyText::keyLine(confirm->key), line.substr(0, line.rfind(' ')));

    draft.ssh.pin(confirm->key);
    EXPECT_EQ(blockOn(check.run(draft, std::nullopt)), SSHHostKeyCheck{});
    const UUID id = UUID::random();
    EXPECT_EQ(blockOn(check.run(draft, EditedProxy{id, draft})), SSHHostKeyCheck{});

    ProxyDraft changed = draft;
    changed.ssh.hostKeys = pinnedLine;
    const SSHHostKeyCheck mismatch = blockOn(check.run(changed, EditedProxy{id, draft}));
    const auto* refused = std::get_if<SSHHostKeyCheck::Mismatch>(&mismatch.value);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->mismatch.type, "ssh-ed25519");
    EXPECT_EQ(refused->mismatch.fingerprint, SSHHostKeyText::fingerprintText(confirm->key));
}

struct SSHHostKeyCheckOfAStoredProxy : configtest::StoreFixture {};

TEST_F(SSHHostKeyCheckOfAStoredProxy, RenamingAPinnedProxyFetchesNothingAndMovingItVerifiesItsPin) {
    auto stored = proxy("Jump", ProxyType::ssh, "127.0.0.1", 22);
    stored.setUsername("me");
    stored.setSSHOptions(SSHOptions{{pinnedLine}, false, std::nullopt});
    const EditedProxy edited = editedProxy(stored);
    EXPECT_EQ(edited.id, stored.id());
    EXPECT_EQ(edited.draft.ssh.hostKeys, pinnedLine);

    ProxyDraft renamed = edited.draft;
    renamed.name = "Renamed";
    ProxyDraft moved = edited.draft;
    moved.port = 2222;
    FakeFetcher fetcher;
    SaveHostKeyCheck check(fetcher);
    EXPECT_EQ(blockOn(check.run(renamed, edited)), SSHHostKeyCheck{});
    EXPECT_TRUE(fetcher.endpoints.empty());
    EXPECT_EQ(blockOn(check.run(moved, edited)), SSHHostKeyCheck{});
    ASSERT_EQ(fetcher.endpoints.size(), 1u);
    EXPECT_EQ(fetcher.endpoints[0].port, 2222);
}

} // namespace
} // namespace muvelo
