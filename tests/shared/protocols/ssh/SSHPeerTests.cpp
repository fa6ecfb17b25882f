// The transport against Debian's OpenSSH server on 127.0.0.1: handshakes with each cipher, MAC,
// key exchange and host key type that both sides have, strict key exchange, pins, and rekeys.

#include "shared/protocols/ssh/SSHClientSession.h"
#include "shared/protocols/ssh/SSHIdentification.h"
#include "shared/protocols/ssh/SSHTransport.h"

#include "platform/crypto/Curve25519.h"
#include "tests/support/SSHLogin.h"
#include "tests/shared/protocols/ssh/SSHTestBytes.h"
#include "tests/support/Eventually.h"
#include "tests/support/SSHServer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>

#include <chrono>
#include <functional>

namespace muvelo {
namespace {

using transporttest::SSHServer;
using transporttest::TempDir;

Bytes serviceRequest() { return SSHMessage{SSHMessage::ServiceRequest{"ssh-userauth"}}.encoded(); }

SSHHostKeyPin pinOf(const std::string& line) {
    auto parsed = SSHHostKeyPin::parse(line);
    EXPECT_TRUE(std::holds_alternative<SSHHostKeyPin>(parsed)) << line;
    return std::get<SSHHostKeyPin>(parsed);
}

SSHTransport& transportOf(SSHTransport& transport) { return transport; }
SSHTransport& transportOf(SSHClientSession& session) { return session.transport(); }

// Drives one transport (or a client session and its transport) over a loopback socket to the server:
// writes what it queues, feeds it what arrives, and collects its events until a condition holds, it
// fails, or the peer closes.
template <class Machine> class Pump {
public:
    using Event = typename decltype(std::declval<Machine&>().nextEvent())::value_type;

    Pump(uint16_t port, Machine machineToRun) : machine(std::move(machineToRun)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        machine.start();
    }
    ~Pump() { ::close(fd_); }

    SSHTransport& transport() { return transportOf(machine); }

    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (connected_ && !done() && !failure && !peerClosed && std::chrono::steady_clock::now() < giveUp) {
            flush();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                uint8_t buffer[16384];
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n <= 0) {
                    peerClosed = true;
                } else {
                    transport().receive(SSHByteView(buffer, static_cast<std::size_t>(n)));
                }
            }
            drain();
        }
        flush();
        return done();
    }

    template <class Payload> void send(const Payload& payload) {
        try {
            machine.send(payload);
        } catch (const SSHError& error) {
            failure = error;
        }
    }

    template <class Case> int count() const {
        int n = 0;
        for (const auto& event : events) n += std::holds_alternative<Case>(event);
        return n;
    }

    Machine machine;
    std::vector<Event> events;
    std::optional<SSHError> failure;
    bool peerClosed = false;

private:
    void drain() {
        try {
            while (auto event = machine.nextEvent()) events.push_back(std::move(*event));
        } catch (const SSHError& error) {
            failure = error;
        }
    }
    void flush() {
        const Bytes out = transport().takeOutbound();
        std::size_t written = 0;
        while (written < out.size()) {
            const ssize_t n = ::write(fd_, out.data() + written, out.size() - written);
            if (n <= 0) return;
            written += static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    bool connected_ = false;
};

// The transport alone.
class Driver : public Pump<SSHTransport> {
public:
    Driver(uint16_t port, SSHHostKeyPolicy policy, SSHTransport::RekeyLimits limits = {},
           ProxyCodecEnvironment environment = ProxyCodecEnvironment::system())
        : Pump(port, SSHTransport(makeSSHIdentification("test"), std::move(policy), limits, std::move(environment))) {}

    void send(SSHByteView payload) { Pump::send(payload); }
    int completedExchanges() const { return count<SSHTransport::KeyExchangeCompleted>(); }
    bool received(uint8_t number) const {
        for (const auto& event : events) {
            const auto* payload = std::get_if<SSHTransport::Payload>(&event);
            if (payload && payload->bytes.front() == number) return true;
        }
        return false;
    }
};

struct HandshakeCase {
    std::string name;
    std::vector<std::string> config;
    std::string hostKeyType;  // the ssh-keygen type whose line is pinned
    SSHKexMethod kex;
    SSHSignatureAlgorithm hostKey;
    SSHCipherSuite suite;
};

class SSHTransportHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(SSHTransportHandshake, CompletesWithThePinnedKeyAndCarriesPayloadsBothWays) {
    const HandshakeCase& c = GetParam();
    TempDir dir;
    SSHServer server(dir, c.config);
    ASSERT_TRUE(server.running) << server.log();
    const std::string line = SSHServer::hostKeys().publicLine(c.hostKeyType);
    Driver driver(server.port, SSHHostKeyPolicy{{pinOf(line)}, false, false});

    ASSERT_TRUE(driver.pumpUntil([&] { return driver.completedExchanges() == 1; }))
        << (driver.failure ? driver.failure->what() : "no failure") << "\n" << server.log();
    const auto& completed = std::get<SSHTransport::KeyExchangeCompleted>(driver.events.front());
    EXPECT_TRUE(completed.initial);
    EXPECT_EQ(completed.hostKey, std::get<SSHPublicKey>(pinOf(line).value));
    ASSERT_TRUE(driver.transport().algorithms());
    EXPECT_EQ(driver.transport().algorithms()->keyExchange, c.kex);
    EXPECT_EQ(driver.transport().algorithms()->hostKey, c.hostKey);
    EXPECT_EQ(driver.transport().algorithms()->clientToServer, c.suite);
    EXPECT_EQ(driver.transport().algorithms()->serverToClient, c.suite);
    EXPECT_TRUE(driver.transport().strictKEX());
    ASSERT_TRUE(driver.transport().sessionID());
    EXPECT_EQ(driver.transport().sessionID()->size(), 32u);

    // Sealed with the new keys one way, answered with them the other; the request follows a burst of
    // IGNORE messages sealed at once, several pieces' worth taken together, which the server must
    // open in order to reach it. The burst's second half is sealed over room handed out full of old
    // bytes: shorter than asked, as long, and long enough for two packets, so the request that follows
    // lands in the room's last bytes.
    Bytes ignore{2, 0, 0, 0x40, 0};
    ignore.resize(ignore.size() + 0x4000, 0x5a);
    const std::size_t burst = 3 * SSHTransport::outboundPieceBytes / ignore.size() + 1;
    for (std::size_t i = 0; i < burst / 2; ++i) driver.send(ignore);
    std::vector<std::size_t> asked;
    driver.transport().setOutboundRoomSource([&asked](std::size_t atLeast) {
        const std::size_t sizes[] = {atLeast - 100, atLeast, 2 * atLeast + 200};
        asked.push_back(atLeast);
        return Bytes(sizes[asked.size() % 3], 0xA5);
    });
    for (std::size_t i = burst / 2; i < burst; ++i) driver.send(ignore);
    driver.send(serviceRequest());
    EXPECT_TRUE(driver.pumpUntil([&] { return driver.received(6); }))
        << (driver.failure ? driver.failure->what() : "no failure") << "\n" << server.log();
    // Room for bulk packets only, and a packet that fits the room it is given asks for no more.
    ASSERT_FALSE(asked.empty());
    EXPECT_LT(asked.size(), burst - burst / 2);
    for (const std::size_t n : asked) EXPECT_GE(n, ignore.size());
}

const SSHCipherSuite chacha{SSHCipher::chacha20Poly1305, std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    AgainstSSHD, SSHTransportHandshake,
    ::testing::Values(
        HandshakeCase{"ChaCha20Poly1305", {"Ciphers chacha20-poly1305@openssh.com"}, "ed25519",
                      SSHKexMethod::curve25519, SSHSignatureAlgorithm::ed25519, chacha},
        HandshakeCase{"AES128GCM", {"Ciphers aes128-gcm@openssh.com"}, "ed25519", SSHKexMethod::curve25519,
                      SSHSignatureAlgorithm::ed25519, {SSHCipher::aes128GCM, std::nullopt}},
        HandshakeCase{"AES256GCM", {"Ciphers aes256-gcm@openssh.com"}, "ed25519", SSHKexMethod::curve25519,
                      SSHSignatureAlgorithm::ed25519, {SSHCipher::aes256GCM, std::nullopt}},
        HandshakeCase{"AES128CTREncryptThenMAC", {"Ciphers aes128-ctr", "MACs hmac-sha2-256-etm@openssh.com"},
                      "ed25519", SSHKexMethod::curve25519, SSHSignatureAlgorithm::ed25519,
                      {SSHCipher::aes128CTR, SSHMAC::hmacSHA256ETM}},
        HandshakeCase{"AES128CTRMACThenEncrypt", {"Ciphers aes128-ctr", "MACs hmac-sha2-256"}, "ed25519",
                      SSHKexMethod::curve25519, SSHSignatureAlgorithm::ed25519,
                      {SSHCipher::aes128CTR, SSHMAC::hmacSHA256}},
        HandshakeCase{"AES256CTRSHA512", {"Ciphers aes256-ctr", "MACs hmac-sha2-512-etm@openssh.com"}, "ed25519",
                      SSHKexMethod::curve25519, SSHSignatureAlgorithm::ed25519,
                      {SSHCipher::aes256CTR, SSHMAC::hmacSHA512ETM}},
        HandshakeCase{"NISTP256KeyExchange", {"KexAlgorithms ecdh-sha2-nistp256"}, "ed25519",
                      SSHKexMethod::ecdhNISTP256, SSHSignatureAlgorithm::ed25519, {SSHCipher::aes128GCM, std::nullopt}},
        HandshakeCase{"LibSSHCurve25519Name", {"KexAlgorithms curve25519-sha256@libssh.org"}, "ed25519",
                      SSHKexMethod::curve25519LibSSH, SSHSignatureAlgorithm::ed25519,
                      {SSHCipher::aes128GCM, std::nullopt}},
        HandshakeCase{"ECDSAHostKey", {}, "ecdsa", SSHKexMethod::curve25519, SSHSignatureAlgorithm::ecdsaP256,
                      {SSHCipher::aes128GCM, std::nullopt}},
        HandshakeCase{"RSASHA512HostKey", {}, "rsa", SSHKexMethod::curve25519, SSHSignatureAlgorithm::rsaSHA512,
                      {SSHCipher::aes128GCM, std::nullopt}},
        HandshakeCase{"RSASHA256HostKey", {"HostKeyAlgorithms rsa-sha2-256"}, "rsa", SSHKexMethod::curve25519,
                      SSHSignatureAlgorithm::rsaSHA256, {SSHCipher::aes128GCM, std::nullopt}}),
    [](const auto& info) { return info.param.name; });

TEST(SSHTransportAgainstSSHD, RefusesAHostKeyThatIsNotPinnedBeforeSendingNewKeys) {
    TempDir dir;
    SSHServer server(dir, {});
    ASSERT_TRUE(server.running) << server.log();
    const auto other = platform::crypto::Ed25519::PrivateKey::generate().publicKey().rawRepresentation();
    Bytes blob;
    sshAppendString(blob, std::string_view("ssh-ed25519"));
    sshAppendString(blob, SSHByteView(other));
    const std::string otherLine = "ssh-ed25519 " + base64Encoded(blob);

    struct Case {
        std::string name;
        SSHHostKeyPolicy policy;
        bool isMismatch;
    };
    const Case cases[] = {
        {"another key pinned, accept-any ignored", {{pinOf(otherLine)}, true, false}, true},
        {"nothing pinned", {{}, false, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver driver(server.port, c.policy);
        driver.pumpUntil([] { return false; }, std::chrono::seconds(60));
        ASSERT_TRUE(driver.failure) << (driver.peerClosed ? "sshd closed the connection first" : "no answer") << "\n"
                                    << server.log();
        EXPECT_EQ(driver.failure->is<SSHError::HostKeyMismatch>(), c.isMismatch) << driver.failure->what();
        EXPECT_EQ(driver.failure->is<SSHError::HostKeyNotPinned>(), !c.isMismatch) << driver.failure->what();
        EXPECT_FALSE(driver.transport().sessionID());
        EXPECT_EQ(driver.transport().stage(), SSHTransport::Stage::failed);
    }
}

TEST(SSHTransportAgainstSSHD, AcceptsAnyKeyWhenNothingIsPinnedAndAnyIsAllowed) {
    TempDir dir;
    SSHServer server(dir, {"HostKeyAlgorithms ecdsa-sha2-nistp256"});
    ASSERT_TRUE(server.running) << server.log();
    Driver driver(server.port, SSHHostKeyPolicy{{}, true, false});
    ASSERT_TRUE(driver.pumpUntil([&] { return driver.completedExchanges() == 1; }))
        << (driver.failure ? driver.failure->what() : "no failure");
    EXPECT_EQ(std::get<SSHTransport::KeyExchangeCompleted>(driver.events.front()).hostKey,
              std::get<SSHPublicKey>(pinOf(SSHServer::hostKeys().publicLine("ecdsa")).value));
}

TEST(SSHTransportAgainstSSHD, SendsARequestHeldDuringTheFirstKeyExchangeRightAfterItsNewKeys) {
    TempDir dir;
    SSHServer server(dir, {});
    ASSERT_TRUE(server.running) << server.log();
    Driver driver(server.port, SSHHostKeyPolicy{{}, true, false});
    driver.send(serviceRequest());
    EXPECT_TRUE(driver.transport().holdsPayloads());
    EXPECT_TRUE(driver.pumpUntil([&] { return driver.received(6); }))
        << (driver.failure ? driver.failure->what() : "no failure") << "\n" << server.log();
    EXPECT_FALSE(driver.transport().holdsPayloads());
}

// sshd does not take a KEXINIT before a login, so a rekey the client starts then is never finished.
TEST(SSHTransportAgainstSSHD, EndsARekeyTheServerNeverFinishesAtItsDeadline) {
    TempDir dir;
    SSHServer server(dir, {});
    ASSERT_TRUE(server.running) << server.log();
    auto clock = std::make_shared<Date>(Date::now());
    ProxyCodecEnvironment environment = ProxyCodecEnvironment::system();
    environment.now = [clock] { return *clock; };
    Driver driver(server.port, SSHHostKeyPolicy{{}, true, false}, {1'073'741'824, 3600, 60}, environment);
    ASSERT_TRUE(driver.pumpUntil([&] { return driver.completedExchanges() == 1; }))
        << (driver.failure ? driver.failure->what() : "no failure");

    *clock = clock->addingTimeInterval(3600);
    driver.transport().rekeyIfDue();
    driver.send(serviceRequest());
    EXPECT_TRUE(driver.transport().holdsPayloads());
    *clock = clock->addingTimeInterval(59);
    EXPECT_NO_THROW(driver.transport().rekeyIfDue());
    *clock = clock->addingTimeInterval(1);
    try {
        driver.transport().rekeyIfDue();
        ADD_FAILURE() << "the rekey was left waiting";
    } catch (const SSHError& error) {
        EXPECT_EQ(error, SSHError(SSHError::TimedOut{"the rekey", 60}));
    }
    EXPECT_EQ(driver.transport().stage(), SSHTransport::Stage::failed);
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

namespace pc = platform::crypto;
using ssh_test::authorizedLine;
using ssh_test::configurationFor;
using ssh_test::freshEd25519;

class SessionPump : public Pump<SSHClientSession> {
public:
    SessionPump(uint16_t port, const SSHClientConfiguration& configuration)
        : Pump(port, SSHClientSession(configuration)) {}
    bool repliedWith(uint8_t number) const {
        for (const auto& event : events) {
            const auto* message = std::get_if<SSHClientSession::Message>(&event);
            if (message && message->message.encoded().front() == number) return true;
        }
        return false;
    }
    std::string failureText() const { return failure ? failure->what() : "no failure"; }
};

struct LoginCase {
    std::string name;
    std::function<std::optional<ProxyKeyMaterial>()> key;
    std::vector<std::string> config;
};

class SSHClientSessionLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(SSHClientSessionLogin, LogsInWithTheKeyAndAnswersGlobalRequests) {
    const LoginCase& c = GetParam();
    const auto key = c.key();
    ASSERT_TRUE(key);
    TempDir dir;
    dir.write("authorized_keys", authorizedLine(*key) + "\n");
    std::vector<std::string> config{"AuthorizedKeysFile " + dir.file("authorized_keys"),
                                    "PermitRootLogin prohibit-password", "PasswordAuthentication no",
                                    "KbdInteractiveAuthentication no"};
    config.insert(config.end(), c.config.begin(), c.config.end());
    SSHServer server(dir, config);
    ASSERT_TRUE(server.running) << server.log();

    SessionPump pump(server.port, configurationFor(key, "unused"));
    ASSERT_TRUE(pump.pumpUntil([&] { return pump.count<SSHClientSession::Authenticated>() == 1; }))
        << pump.failureText() << "\n" << server.log();
    EXPECT_EQ(pump.count<SSHClientSession::Established>(), 1);
    EXPECT_GE(pump.count<SSHClientSession::Extensions>(), 1);  // sshd names its signature algorithms
    EXPECT_TRUE(pump.machine.isAuthenticated());

    pump.send(SSHMessage{SSHMessage::GlobalRequest{"keepalive@openssh.com", true, {}}});
    EXPECT_TRUE(pump.pumpUntil([&] { return pump.repliedWith(82); })) << pump.failureText();
}

INSTANTIATE_TEST_SUITE_P(
    AgainstSSHD, SSHClientSessionLogin,
    ::testing::Values(
        LoginCase{"Ed25519", [] { return std::optional(freshEd25519()); }, {}},
        LoginCase{"ECDSAP256",
                  [] {
                      return std::optional(ProxyKeyMaterial{
                          ProxyKeyMaterial::Kind::p256,
                          pc::ECPrivateKey::generate(pc::Curve::p256).x963Representation().copyBytes(), {}});
                  },
                  {}},
        LoginCase{"RSASHA512",
                  [] {
                      auto der = ssh_test::rsaPrivateKeyDER();
                      return der ? std::optional(ProxyKeyMaterial{ProxyKeyMaterial::Kind::rsa, *der, {}}) : std::nullopt;
                  },
                  {}}),
    [](const auto& info) { return info.param.name; });

TEST(SSHClientSessionAgainstSSHD, EndsWithTheRefusalOfCredentialsTheServerDoesNotTake) {
    struct Case {
        std::string name;
        std::vector<std::string> config;
        SSHError expected;
    };
    const Case cases[] = {
        {"a wrong password",
         {"PasswordAuthentication yes", "KbdInteractiveAuthentication no", "PubkeyAuthentication no",
          "PermitRootLogin yes", "MaxAuthTries 6"},
         SSHError::authenticationRejected({"password"})},
        {"a password for a server that takes keys only",
         {"PasswordAuthentication no", "KbdInteractiveAuthentication no"},
         SSHError::noAuthenticationMethod({"publickey"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SSHServer server(dir, c.config);
        ASSERT_TRUE(server.running) << server.log();
        SessionPump pump(server.port, configurationFor(std::nullopt, "certainly not the password"));
        pump.pumpUntil([] { return false; });
        ASSERT_TRUE(pump.failure) << server.log();
        EXPECT_EQ(*pump.failure, c.expected) << pump.failure->what();
        EXPECT_TRUE(pump.failure->isCredentialRefusal());
        EXPECT_TRUE(pump.machine.isFinished());
    }
}

// An account of the server's own (its passwd and shadow, and PAM for keyboard-interactive): a password
// that sshd checks, the same through PAM, and keyboard-interactive, whose prompt gets the password.
TEST(SSHClientSessionAgainstSSHD, LogsInWithAPasswordAndWithKeyboardInteractive) {
    if (const std::string why = SSHServer::loginUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::vector<std::string> passwordOnly{"PasswordAuthentication yes", "KbdInteractiveAuthentication no"};
    const std::vector<std::string> promptsOnly{"PasswordAuthentication no", "KbdInteractiveAuthentication yes"};
    struct Case {
        std::string name;
        bool throughPAM;
        std::vector<std::string> config;
        std::string password;
        std::optional<SSHError> expected;  // none: logged in, and sshd says how
        std::string accepted;
    };
    const std::string right = "Pw-4711-ssh";
    const Case cases[] = {
        {"a password sshd checks", false, passwordOnly, right, std::nullopt, "Accepted password for muvelo-ssh"},
        {"a password through PAM", true, passwordOnly, right, std::nullopt, "Accepted password for muvelo-ssh"},
        {"keyboard-interactive", true, promptsOnly, right, std::nullopt,
         "Accepted keyboard-interactive/pam for muvelo-ssh"},
        {"a wrong answer to the prompt", true, promptsOnly, "certainly not the password",
         SSHError::authenticationRejected({"keyboard-interactive"}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> config{"PubkeyAuthentication no", "MaxAuthTries 6"};
        config.insert(config.end(), c.config.begin(), c.config.end());
        SSHServer server(dir, config, SSHServer::Login{"muvelo-ssh", right, c.throughPAM});
        ASSERT_TRUE(server.running) << server.log();
        auto configuration = configurationFor(std::nullopt, c.password);
        configuration.user = "muvelo-ssh";
        SessionPump pump(server.port, configuration);
        if (!c.expected) {
            ASSERT_TRUE(pump.pumpUntil([&] { return pump.count<SSHClientSession::Authenticated>() == 1; }))
                << pump.failureText() << "\n" << server.log();
            EXPECT_TRUE(pump.machine.isAuthenticated());
            EXPECT_TRUE(testsupport::eventually([&] { return server.log().find(c.accepted) != std::string::npos; }))
                << server.log();
            continue;
        }
        pump.pumpUntil([] { return false; });
        ASSERT_TRUE(pump.failure) << server.log();
        EXPECT_EQ(*pump.failure, *c.expected) << pump.failure->what();
        EXPECT_TRUE(pump.failure->isCredentialRefusal());
        EXPECT_EQ(pump.count<SSHClientSession::Authenticated>(), 0);
    }
}

TEST(SSHClientSessionAgainstSSHD, FetchesTheHostKeyAndLeavesWithoutLoggingIn) {
    TempDir dir;
    SSHServer server(dir, {"HostKeyAlgorithms ssh-ed25519"});
    ASSERT_TRUE(server.running) << server.log();
    auto configuration = configurationFor(std::nullopt, std::nullopt, SSHClientConfiguration::Purpose::fetchHostKey);
    configuration.acceptsAnyHostKey = false;
    SessionPump pump(server.port, configuration);
    ASSERT_TRUE(pump.pumpUntil([&] { return pump.count<SSHClientSession::HostKeyFetched>() == 1; }))
        << pump.failureText();
    EXPECT_EQ(pump.events.size(), 1u);
    const auto& fetched = std::get<SSHClientSession::HostKeyFetched>(pump.events.front());
    EXPECT_EQ(fetched.hostKey.kind.typeName() + " " + base64Encoded(fetched.hostKey.blob) + " test-host",
              SSHServer::hostKeys().publicLine("ed25519"));
    EXPECT_TRUE(pump.machine.isFinished());
    EXPECT_EQ(pump.transport().stage(), SSHTransport::Stage::closed);
    // sshd logs the goodbye it got.
    EXPECT_TRUE(testsupport::eventually([&] { return server.log().find("host key fetched") != std::string::npos; }))
        << server.log();
}

struct RekeyCase {
    std::string name;
    std::vector<std::string> config;
    SSHTransport::RekeyLimits limits;
};

class SSHTransportRekey : public ::testing::TestWithParam<RekeyCase> {};

// sshd takes no rekey before a login, so this one logs in first.
TEST_P(SSHTransportRekey, RekeysAfterLoginAndKeepsDeliveringInOrder) {
    const RekeyCase& c = GetParam();
    const ProxyKeyMaterial key = freshEd25519();
    TempDir dir;
    dir.write("authorized_keys", authorizedLine(key) + "\n");
    std::vector<std::string> config{"AuthorizedKeysFile " + dir.file("authorized_keys"),
                                    "PermitRootLogin prohibit-password"};
    config.insert(config.end(), c.config.begin(), c.config.end());
    SSHServer server(dir, config);
    ASSERT_TRUE(server.running) << server.log();
    auto configuration = configurationFor(key, std::nullopt);
    configuration.rekeyLimits = c.limits;
    SessionPump pump(server.port, configuration);
    ASSERT_TRUE(pump.pumpUntil([&] { return pump.count<SSHClientSession::Authenticated>() == 1; }))
        << pump.failureText() << "\n" << server.log();
    const Bytes sessionID = *pump.transport().sessionID();
    const int exchanges = pump.transport().keyExchangeCount();

    // Traffic past the limit: IGNOREs the server drops, then a request it answers.
    const Bytes ignore = SSHMessage{SSHMessage::Ignore{Bytes(600, 0x5A)}}.encoded();
    for (int i = 0; i < 12; ++i) pump.transport().send(ignore);
    const SSHMessage keepalive{SSHMessage::GlobalRequest{"keepalive@openssh.com", true, {}}};
    pump.send(keepalive);
    ASSERT_TRUE(pump.pumpUntil([&] { return pump.transport().keyExchangeCount() > exchanges && pump.repliedWith(82); }))
        << pump.failureText() << "\n" << server.log();
    EXPECT_EQ(*pump.transport().sessionID(), sessionID);
    EXPECT_EQ(pump.count<SSHClientSession::Established>(), 1);  // a rekey only renews the keys

    // Still in step after the rekey.
    pump.events.clear();
    pump.send(keepalive);
    EXPECT_TRUE(pump.pumpUntil([&] { return pump.repliedWith(82); })) << pump.failureText() << "\n" << server.log();
}

INSTANTIATE_TEST_SUITE_P(AgainstSSHD, SSHTransportRekey,
                         ::testing::Values(RekeyCase{"StartedByTheServer", {"RekeyLimit 1K"}, {}},
                                           RekeyCase{"StartedByTheClient", {}, {4096, 3600, 60}}),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace muvelo
