/*
 * Runs client sessions against a real OpenSSL server on the loopback address. exchange() owns the
 * socket and moves bytes between it and the session, which is never given the descriptor: output
 * is taken and written, input is read and fed. It returns early when the connection or the
 * handshake fails, and otherwise trades one line and closes. One test compares resumption across
 * contexts, the other compares refused chains with what the server reports.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/tls/ClientSession.h"
#include "platform/tls/TLSStatus.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestPKI.h"

namespace muvelo::platform::tls {
namespace {

// Drives a session over a blocking socket to `openssl s_server -rev`: handshake, one line each way.
struct Exchange {
    bool ok = false;
    bool resumed = false;
    std::string reply;
    // Filled in when the handshake fails. A refused connection also leaves ok false, but with
    // status 0.
    int32_t status = 0;
};

Exchange exchange(uint16_t port, std::shared_ptr<Options> options, std::optional<std::string> context) {
    Exchange result;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return result;
    auto session = ClientSession::make(options, "127.0.0.1", port, context);
    auto flush = [&] {
        Bytes out;
        if (session->takeOutput(out)) (void)::write(fd, out.data(), out.size());
    };
    auto pull = [&] {
        uint8_t buf[16384];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) session->feedEndOfStream();
        else session->feed(buf, static_cast<std::size_t>(n));
    };
    for (;;) {
        auto p = session->handshake();
        // Flushing comes before the result is looked at: the server needs the last handshake bytes
        // after done, and after failed the alert that says why. It also comes before the blocking
        // read in pull(), since the server answers only what it has received.
        flush();
        if (p == ClientSession::Progress::done) break;
        if (p == ClientSession::Progress::failed) {
            result.status = session->failureStatus();
            ::close(fd);
            return result;
        }
        // The verdict on the chain is still pending and does not depend on more bytes from the
        // server, so a blocking read could wait for nothing. The loop tries again after a
        // millisecond.
        if (p == ClientSession::Progress::awaitingVerification) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        pull();
    }
    result.resumed = session->resumedSession();
    std::string line = "resume\n";
    session->write(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    flush();
    Bytes plain;
    // The server reverses the line but keeps the newline last: "resume" returns as "emuser", 7
    // bytes each way with the newline, so the sent length tells when the reply is whole.
    while (plain.size() < line.size()) {
        pull();
        if (session->read(plain, 1024) != ClientSession::ReadResult::data && plain.size() < line.size()) {
            if (session->failureStatus()) break;
        }
        flush();
    }
    result.reply.assign(plain.begin(), plain.end());
    session->close();
    flush();
    ::close(fd);
    result.ok = true;
    return result;
}

TEST(ClientSessionTest, ResumesOnlyWithinOnePrivacyContext) {
    test::pkiDirectory();
    test::OpenSSLServer server({"-cert", test::pkiPath("server.pem"), "-key", test::pkiPath("server.key"), "-cert_chain",
                                test::pkiPath("inter-ca.pem")});
    auto options = std::make_shared<Options>();
    options->serverName = "localhost";
    auto first = exchange(server.port(), options, "Muvelo relay 1");
    ASSERT_TRUE(first.ok) << first.status;
    EXPECT_FALSE(first.resumed);
    EXPECT_EQ(first.reply, "emuser\n");
    // Same server, options and context as before, so the session kept from the first exchange may
    // be used; the next exchange changes the context alone.
    auto again = exchange(server.port(), options, "Muvelo relay 1");
    ASSERT_TRUE(again.ok);
    EXPECT_TRUE(again.resumed);
    auto otherContext = exchange(server.port(), options, "Muvelo relay 2");
    ASSERT_TRUE(otherContext.ok);
    EXPECT_FALSE(otherContext.resumed);

    // A verify hook always sees the chain: no resumption.
    auto hooked = std::make_shared<Options>(*options);
    hooked->verifyHook = [](std::shared_ptr<Trust>, std::function<void(bool)> done) { done(true); };
    EXPECT_FALSE(exchange(server.port(), hooked, "Muvelo relay 3").resumed);
    // The same context twice, as in the pair that resumed above: what differs is the hook.
    EXPECT_FALSE(exchange(server.port(), hooked, "Muvelo relay 3").resumed);
}

// A refused chain fails the session with its status and sends the server the alert that names the
// reason, whether the system store or a verify hook refused it.
TEST(ClientSessionTest, ARefusedChainFailsWithItsStatusAndTellsTheServerWhy) {
    test::pkiDirectory();
    auto certificate = [](const std::string& cert, const std::string& key) {
        return std::vector<std::string>{"-cert", test::pkiPath(cert), "-key", test::pkiPath(key)};
    };
    // Shared by the name mismatch and hook rows, where the certificate is good and the refusal
    // must come from elsewhere.
    const std::vector<std::string> valid{"-cert", test::pkiPath("server.pem"), "-key", test::pkiPath("server.key"),
                                         "-cert_chain", test::pkiPath("inter-ca.pem")};
    struct Row {
        const char* name;
        std::vector<std::string> server;
        const char* serverName;
        bool hookRefuses;
        int32_t status;
        const char* alert;  // as s_server reports it
    };
    // The first two rows share an alert and differ in status, so the status is what tells them
    // apart.
    const Row rows[] = {
        {"self-signed", certificate("self.pem", "self.key"), "localhost", false, status::unknownRoot,
         "alert number 48"},
        {"unknown CA", certificate("stranger.pem", "stranger.key"), "localhost", false, status::noRootCertificate,
         "alert number 48"},
        {"expired", certificate("expired.pem", "expired.key"), "localhost", false, status::certificateExpired,
         "alert number 45"},
        {"name mismatch", valid, "wrong.test", false, status::hostNameMismatch, "alert number 42"},
        {"hook refuses a valid chain", valid, "localhost", true, status::verifyHookRejected, "alert number 40"},
    };
    for (const auto& r : rows) {
        // A fresh server for each row takes that row's certificate and keeps alerts of earlier
        // rows out of output().
        test::OpenSSLServer server(r.server);
        auto options = std::make_shared<Options>();
        options->serverName = r.serverName;
        if (r.hookRefuses)
            options->verifyHook = [](std::shared_ptr<Trust>, std::function<void(bool)> done) { done(false); };
        auto result = exchange(server.port(), options, std::nullopt);
        EXPECT_FALSE(result.ok) << r.name;
        EXPECT_EQ(result.status, r.status) << r.name;
        // s_server writes the alert after the client has gone; a generous wait, not a measure.
        const bool told = testsupport::eventually([&] { return server.output().find(r.alert) != std::string::npos; });
        EXPECT_TRUE(told) << r.name << ": " << server.output();
    }
}

}  // namespace
}  // namespace muvelo::platform::tls
