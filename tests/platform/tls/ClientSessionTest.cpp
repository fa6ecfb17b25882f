#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/tls/ClientSession.h"
#include "platform/tls/TLSStatus.h"
#include "tests/platform/tls/TestPKI.h"

namespace muvelo::platform::tls {
namespace {

// Drives a session over a blocking socket to `openssl s_server -rev`: handshake, one line each way.
struct Exchange {
    bool ok = false;
    bool resumed = false;
    std::string reply;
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
        flush();
        if (p == ClientSession::Progress::done) break;
        if (p == ClientSession::Progress::failed) {
            result.status = session->failureStatus();
            ::close(fd);
            return result;
        }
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
    EXPECT_FALSE(exchange(server.port(), hooked, "Muvelo relay 3").resumed);
}

}  // namespace
}  // namespace muvelo::platform::tls
