// The client session against the in-memory test server: the hybrid key exchange end to end, and how
// the session routes what a server sends before and after login.

#include "shared/protocols/ssh/SSHClientSession.h"

#include "tests/support/SSHTestServer.h"

#include <gtest/gtest.h>

#include <functional>

namespace muvelo {
namespace {

using ssh_test::SSHTestServer;

// The login the tests share. It takes whatever host key the test server presents and uses the
// system environment; the rekey test replaces the clock in its own copy.
SSHClientConfiguration passwordLogin() {
    SSHClientConfiguration configuration;
    configuration.user = "alice";
    configuration.password = SSHSecretText{"s3cret"};
    configuration.acceptsAnyHostKey = true;
    configuration.softwareVersion = "1";
    configuration.environment = ProxyCodecEnvironment::system();
    return configuration;
}

// A session and the server, with bytes moved between them until neither has more to say.
struct Conversation {
    // When the constructor returns, the key exchange has either run its course or left its error
    // in failure, so a test can check failure first and then go on from an established session.
    explicit Conversation(SSHKexMethod method = SSHKexMethod::curve25519,
                          SSHClientConfiguration configuration = passwordLogin())
        : server(method), session(configuration) {
        session.start();
        settle();
    }

    // Carries bytes both ways until a round finds both sides silent. The cap of 16 rounds keeps
    // two sides that go on answering each other from hanging the test; reaching it is not
    // reported.
    void settle() {
        for (int round = 0; round < 16; ++round) {
            const Bytes toServer = session.transport().takeOutbound();
            if (!toServer.empty()) server.fromClient(toServer);
            const Bytes toClient = server.takeToClient();
            if (toServer.empty() && toClient.empty()) return;
            session.transport().receive(toClient);
            // An error ends the reading of events for this round, not the exchange: events already
            // read are kept, and the next round still carries what the session has left to send. A
            // later error replaces an earlier one.
            try {
                while (auto event = session.nextEvent()) events.push_back(std::move(*event));
            } catch (const SSHError& error) {
                failure = error;
            }
        }
    }

    // Past the key exchange, the service request and a password login.
    void logIn() {
        // The server's side is scripted. Each settle() lets the client answer before the next
        // message: the accept draws the "none" request, the failure naming "password" draws the
        // password. Success is sent without looking at the password, so a test that cares must
        // read server.received.
        server.send(SSHMessage{SSHMessage::ServiceAccept{"ssh-userauth"}});
        settle();
        server.send(SSHMessage{SSHMessage::UserAuthFailure{{"password"}, false}});
        settle();
        server.send(SSHMessage{SSHMessage::UserAuthSuccess{}});
        settle();
    }

    template <class Case> int count() const {
        int n = 0;
        for (const auto& event : events) n += std::holds_alternative<Case>(event);
        return n;
    }
    // The first byte of an SSH payload is its message number. front() needs a payload that is not
    // empty.
    std::vector<uint8_t> sentNumbers() const {
        std::vector<uint8_t> numbers;
        for (const Bytes& payload : server.received) numbers.push_back(payload.front());
        return numbers;
    }

    SSHTestServer server;
    SSHClientSession session;
    std::vector<SSHClientSession::Event> events;
    std::optional<SSHError> failure;
};

TEST(SSHClientSession, CompletesEachKeyExchangeMethodAndLogsIn) {
    for (SSHKexMethod method : {SSHKexMethod::mlkem768x25519, SSHKexMethod::curve25519}) {
        SCOPED_TRACE(std::string(rawValue(method)));
        Conversation c(method);
        ASSERT_FALSE(c.failure) << c.failure->what();
        EXPECT_TRUE(c.server.keysInForce);
        EXPECT_EQ(c.count<SSHClientSession::Established>(), 1);
        EXPECT_EQ(c.session.transport().algorithms()->keyExchange, method);
        EXPECT_TRUE(c.session.transport().strictKEX());
        // The service request, number 5, leaves as soon as the new keys are in force, without a
        // call from the test. The key exchange's own messages are not in this list.
        EXPECT_EQ(c.sentNumbers(), (std::vector<uint8_t>{5}));
        c.logIn();
        ASSERT_FALSE(c.failure) << c.failure->what();
        EXPECT_EQ(c.count<SSHClientSession::Authenticated>(), 1);
        // "none", then the password.
        ASSERT_EQ(c.sentNumbers(), (std::vector<uint8_t>{5, 50, 50}));
        // Both login attempts carry the number 50, so the last one is decoded and compared whole
        // to show that it holds the user, the service and the password.
        const auto request = SSHMessage::decode(c.server.received.back());
        EXPECT_EQ(request, (SSHMessage{SSHUserAuthRequest{"alice", "ssh-connection",
                                                          SSHUserAuthRequest::Password{SSHSecretText{"s3cret"}}}}));
    }
}

TEST(SSHClientSession, RoutesServerMessagesByPhase) {
    // Returns an optional so that an expected violation and the "no error" of the accepted cases,
    // std::nullopt, compare with Conversation::failure in the same way.
    auto violation = [](std::string text) { return std::optional(SSHError(SSHError::ProtocolViolation{std::move(text)})); };
    const SSHMessage data{SSHMessage::ChannelData{0, {1}}};
    const SSHMessage keepalive{SSHMessage::GlobalRequest{"keepalive@openssh.com", true, {}}};
    struct Case {
        std::string name;
        bool loggedIn;
        SSHMessage server;
        std::optional<SSHError> expected;
    };
    // The same message can be right or wrong depending on the phase: channel data and the
    // keepalive are violations before login and accepted after it. The malformed entry is a
    // payload with the number 98 and a single byte behind it, sent after login so that its parsing
    // is what fails.
    const Case cases[] = {
        {"SERVICE_ACCEPT for another service", false, SSHMessage{SSHMessage::ServiceAccept{"ssh-connection"}},
         violation("SERVICE_ACCEPT for ssh-connection out of place")},
        {"a second SERVICE_ACCEPT", true, SSHMessage{SSHMessage::ServiceAccept{"ssh-userauth"}},
         violation("SERVICE_ACCEPT for ssh-userauth out of place")},
        {"a banner before SERVICE_ACCEPT", false, SSHMessage{SSHMessage::UserAuthBanner{"hi"}},
         violation("message 53 outside authentication")},
        {"channel data before login", false, data, violation("message 94 before authentication")},
        {"a global request before login", false, keepalive, violation("a global request before authentication")},
        {"a message only clients send", true, SSHMessage{SSHMessage::ServiceRequest{"x"}},
         violation("message 5 is not one a server sends")},
        {"a message that does not parse", true, SSHMessage{SSHMessage::Unknown{98, {98, 0}}},
         SSHError(SSHError::MalformedMessage{98})},
        {"channel data after login", true, data, std::nullopt},
        {"a global request after login", true, keepalive, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new conversation for each case, because an error finishes the session. The last check
        // below ties the two together: finished exactly when an error was expected.
        Conversation conversation;
        if (c.loggedIn) conversation.logIn();
        ASSERT_FALSE(conversation.failure);
        conversation.server.send(c.server);
        conversation.settle();
        EXPECT_EQ(conversation.failure, c.expected);
        EXPECT_EQ(conversation.session.isFinished(), c.expected.has_value());
    }

    Conversation after;
    after.logIn();
    after.server.send(data);
    after.server.send(keepalive);
    after.settle();
    // The keepalive arrived after the data, yet the data is still the last event: the session
    // answers global requests itself and does not pass them up.
    EXPECT_EQ(after.events.back(), SSHClientSession::Event(SSHClientSession::Message{data}));
    EXPECT_EQ(after.sentNumbers().back(), 82);  // the keepalive refused, as every global request is
}

TEST(SSHClientSession, KeepsTheLatestExtensionsAndSendsOnlyConnectionMessagesAfterLogin) {
    Conversation c;
    const SSHMessage channelOpen{SSHChannelOpen{SSHChannelOpen::DirectTCPIP{"example.net", 443, "127.0.0.1", 1}, 0,
                                                2'097'152, 32'768}};
    try {
        // A message sent too early throws to the caller and leaves the session usable. The login
        // further down runs on this same session.
        c.session.send(channelOpen);
        ADD_FAILURE() << "sent before login";
    } catch (const SSHError& error) {
        EXPECT_EQ(error, SSHError::connectionClosed("the session is not authenticated"));
    }
    EXPECT_FALSE(c.session.isFinished());

    const std::vector<SSHExtension> first{{"server-sig-algs", {'r', 's', 'a', '-', 's', 'h', 'a', '2', '-', '5', '1', '2'}}};
    const std::vector<SSHExtension> second{{"server-sig-algs", {'s', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9'}}};
    // All five are queued before the client reads any, so it has to work through the whole login
    // in one settle(). The extensions come once before SERVICE_ACCEPT and once just before the
    // success, and are taken at both points.
    c.server.send(SSHMessage{SSHMessage::ExtInfo{first}});
    c.server.send(SSHMessage{SSHMessage::ServiceAccept{"ssh-userauth"}});
    c.server.send(SSHMessage{SSHMessage::UserAuthFailure{{"password"}, false}});
    c.server.send(SSHMessage{SSHMessage::ExtInfo{second}});
    c.server.send(SSHMessage{SSHMessage::UserAuthSuccess{}});
    c.settle();
    ASSERT_FALSE(c.failure) << c.failure->what();
    EXPECT_EQ(c.count<SSHClientSession::Extensions>(), 2);
    // Both arrivals were reported as events, but the session keeps the later value for the name
    // they share.
    EXPECT_EQ(c.session.extensions(), second);

    c.session.send(channelOpen);
    try {
        // Message 5 belongs to the layers below the channels, so it is refused here even after
        // login. The last number seen by the server is then 90, the channel open sent before it.
        c.session.send(SSHMessage{SSHMessage::ServiceRequest{"ssh-userauth"}});
        ADD_FAILURE() << "sent a transport message";
    } catch (const SSHError& error) {
        EXPECT_EQ(error, SSHError(SSHError::ProtocolViolation{"message 5 handed to the connection protocol"}));
    }
    c.settle();
    EXPECT_EQ(c.sentNumbers().back(), 90);
}

TEST(SSHClientSession, HoldsWhatIsSentDuringARekeyUntilItsNewKeys) {
    // Shared with the configuration's now function, so moving this one value moves the session's
    // clock as well.
    auto clock = std::make_shared<Date>(Date{5000});
    SSHClientConfiguration configuration = passwordLogin();
    configuration.rekeyLimits = {1'073'741'824, 3600, 60};
    configuration.environment.now = [clock] { return *clock; };
    Conversation c(SSHKexMethod::curve25519, configuration);
    c.logIn();
    ASSERT_FALSE(c.failure);
    // A copy taken before the rekey. SSH keeps the identifier from the first key exchange for the
    // life of the connection, so the second exchange must leave it unchanged.
    const Bytes sessionID = *c.session.transport().sessionID();

    *clock = clock->addingTimeInterval(3600);
    c.session.transport().rekeyIfDue();
    const SSHMessage data{SSHMessage::ChannelData{0, {'x'}}};
    // The rekey has begun but its answer has not been read, so the data must wait: between KEXINIT
    // and NEWKEYS, SSH allows no channel messages. The call returns without an error, and settle()
    // completes the exchange and lets the data go.
    c.session.send(data);
    EXPECT_TRUE(c.session.transport().holdsPayloads());
    c.settle();
    ASSERT_FALSE(c.failure) << c.failure->what();
    EXPECT_EQ(c.session.transport().keyExchangeCount(), 2);
    EXPECT_EQ(*c.session.transport().sessionID(), sessionID);
    // The rekey's KEXINIT, its exchange and NEWKEYS, then the held data, opened with the new keys.
    const std::vector<uint8_t> tail(c.server.numbers.end() - 4, c.server.numbers.end());
    EXPECT_EQ(tail, (std::vector<uint8_t>{20, 30, 21, 94}));
    EXPECT_EQ(SSHMessage::decode(c.server.received.back()), data);
}

} // namespace
} // namespace muvelo
