// The records of a TLS 1.3 session after OpenSSL's handshake, against OpenSSL's own server driven
// in memory: nothing lost or reordered where they change hands, key updates, closure, failures.

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/tls/ClientSession.h"
#include "platform/tls/TLS13KeySchedule.h"
#include "platform/tls/TLS13Records.h"
#include "platform/tls/TLSStatus.h"
#include "tests/support/Eventually.h"
#include "tests/support/PKIServerContext.h"

namespace muvelo::platform::tls {
namespace {

std::string serverTrafficSecretLine;

// OpenSSL's TLS 1.3 server over memory BIOs; its application traffic secret is kept so that a test
// can seal records the server itself would never send.
struct MemoryServer {
    std::shared_ptr<SSL_CTX> context;
    SSL* ssl = nullptr;
    BIO* fromClient = nullptr;
    BIO* toClient = nullptr;
    int keyUpdatesReceived = 0;

    explicit MemoryServer(int tickets, int version = TLS1_3_VERSION) : context(test::pkiServerContext()) {
        SSL_CTX_set_num_tickets(context.get(), static_cast<std::size_t>(tickets));
        SSL_CTX_set_min_proto_version(context.get(), version);
        SSL_CTX_set_max_proto_version(context.get(), version);
        SSL_CTX_set_keylog_callback(context.get(), [](const SSL*, const char* line) {
            std::string text(line);
            if (text.rfind("SERVER_TRAFFIC_SECRET_0 ", 0) == 0) serverTrafficSecretLine = text;
        });
        ssl = SSL_new(context.get());
        fromClient = BIO_new(BIO_s_mem());
        toClient = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, fromClient, toClient);
        SSL_set_accept_state(ssl);
        SSL_set_msg_callback(ssl, [](int written, int, int type, const void* data, std::size_t size, SSL*, void* self) {
            if (!written && type == SSL3_RT_HANDSHAKE && size > 0 && *static_cast<const uint8_t*>(data) == SSL3_MT_KEY_UPDATE)
                ++static_cast<MemoryServer*>(self)->keyUpdatesReceived;
        });
        SSL_set_msg_callback_arg(ssl, this);
    }
    ~MemoryServer() { SSL_free(ssl); }

    void give(const Bytes& bytes) {
        if (!bytes.empty()) BIO_write(fromClient, bytes.data(), static_cast<int>(bytes.size()));
    }
    Bytes take() {
        Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(toClient)));
        if (!out.empty()) BIO_read(toClient, out.data(), static_cast<int>(out.size()));
        return out;
    }
    void write(const std::string& text) {
        ASSERT_EQ(SSL_write(ssl, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    }
    // What arrived, and the OpenSSL reason that stopped the reading (0: it merely wants more).
    std::pair<std::string, int> read() {
        std::string text;
        char buffer[4096];
        for (;;) {
            ERR_clear_error();
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            int e = SSL_get_error(ssl, n);
            int reason = e == SSL_ERROR_WANT_READ ? 0 : e == SSL_ERROR_ZERO_RETURN ? -1 : ERR_GET_REASON(ERR_peek_error());
            return {text, reason};
        }
    }
    // Keys sealing records as the server, `sent` records after the handshake.
    TLS13TrafficKeys keys(uint64_t sent) const {
        auto suite = *TLS13Suites::fromCode(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl)));
        std::string hex = serverTrafficSecretLine.substr(serverTrafficSecretLine.rfind(' ') + 1);
        TLSBytes secret;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) secret.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        TLS13TrafficKeys keys(suite, secret);
        keys.setSequence(sent);
        return keys;
    }
};

std::unique_ptr<ClientSession> connect(MemoryServer& server) {
    test::pkiDirectory();
    auto options = std::make_shared<Options>();
    options->serverName = "localhost";
    auto client = ClientSession::make(options, "127.0.0.1", 443, "own record layer tests");
    // The verdict comes from a thread of its own: a generous wait for it, not a measure.
    const auto giveUp = std::chrono::steady_clock::now() + testsupport::eventuallyLimit;
    while (std::chrono::steady_clock::now() < giveUp) {
        auto progress = client->handshake();
        Bytes out;
        client->takeOutput(out);
        server.give(out);
        EXPECT_NE(progress, ClientSession::Progress::failed) << client->failureStatus();
        if (progress == ClientSession::Progress::failed) return client;
        SSL_do_handshake(server.ssl);
        if (progress == ClientSession::Progress::done && SSL_is_init_finished(server.ssl)) return client;
        Bytes back = server.take();
        if (!back.empty()) client->feed(back.data(), back.size());
        if (progress == ClientSession::Progress::awaitingVerification)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no handshake";
    return client;
}

// Reads what the session has, `capacity` bytes at a time; the client's output goes to the server.
std::string readAll(ClientSession& client, MemoryServer& server, std::size_t capacity,
                    ClientSession::ReadResult* stop = nullptr) {
    std::string text;
    std::vector<uint8_t> buffer(capacity);
    for (;;) {
        std::size_t produced = 0;
        auto r = client.read(buffer.data(), buffer.size(), produced);
        text.append(reinterpret_cast<const char*>(buffer.data()), produced);
        if (r == ClientSession::ReadResult::data) continue;
        Bytes out;
        client.takeOutput(out);
        server.give(out);
        if (stop) *stop = r;
        return text;
    }
}

// What the server writes, delivered to the client whole and read back.
std::string serverSends(MemoryServer& server, ClientSession& client, const std::string& text) {
    server.write(text);
    Bytes records = server.take();
    client.feed(records.data(), records.size());
    return readAll(client, server, 16384);
}

void clientWrites(ClientSession& client, MemoryServer& server, const std::string& text) {
    ASSERT_TRUE(client.write(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    Bytes out;
    client.takeOutput(out);
    server.give(out);
}

// Whatever the cut of the bytes that follow the handshake and however little each read takes, they
// arrive whole and in order, the switch comes at a quiet record boundary, and both sequence numbers
// carry on across it.
TEST(OwnRecordLayerTest, BytesAroundTheSwitchArriveWholeAndInOrder) {
    struct Row {
        std::size_t piece;     // bytes fed at a time, 0: all at once
        std::size_t capacity;  // bytes read at a time
    };
    const Row rows[] = {{0, 16384}, {0, 1}, {1, 16384}, {5, 3}, {37, 4096}, {700, 7}};
    for (const auto& row : rows) {
        SCOPED_TRACE("piece " + std::to_string(row.piece) + ", capacity " + std::to_string(row.capacity));
        MemoryServer server(2);
        auto client = connect(server);
        // Before any of it reaches the client: the tickets, then three records.
        clientWrites(*client, server, "request");
        EXPECT_EQ(server.read().first, "request");
        server.write("alpha");
        server.write("beta-beta");
        server.write("gamma");
        Bytes after = server.take();
        std::string received;
        std::size_t piece = row.piece ? row.piece : after.size();
        for (std::size_t at = 0; at < after.size(); at += piece) {
            std::size_t n = std::min(piece, after.size() - at);
            client->feed(after.data() + at, n);
            received += readAll(*client, server, row.capacity);
        }
        EXPECT_EQ(received, "alphabeta-betagamma");
        EXPECT_TRUE(client->ownRecordLayer());
        EXPECT_EQ(client->negotiatedProtocolVersion(), 0x0304);

        server.write("delta");
        Bytes more = server.take();
        client->feed(more.data(), more.size());
        EXPECT_EQ(readAll(*client, server, row.capacity), "delta");
        clientWrites(*client, server, "reply");
        EXPECT_EQ(server.read(), std::make_pair(std::string("reply"), 0));
    }
}

// A server's key update changes the keys it reads with; when it asks for ours, one update of ours
// comes before our next record, so that the server reads that record with its new keys.
TEST(OwnRecordLayerTest, KeyUpdatesFromTheServerAreFollowedAndAnsweredWhenAsked) {
    for (int type : {SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_NOT_REQUESTED}) {
        SCOPED_TRACE(type);
        MemoryServer server(0);
        auto client = connect(server);
        EXPECT_EQ(serverSends(server, *client, "before"), "before");
        ASSERT_TRUE(client->ownRecordLayer());

        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(SSL_key_update(server.ssl, type), 1);
            const std::string after = "after " + std::to_string(round);
            EXPECT_EQ(serverSends(server, *client, after), after);
            clientWrites(*client, server, "reply " + std::to_string(round));
            EXPECT_EQ(server.read(), std::make_pair("reply " + std::to_string(round), 0));
            EXPECT_EQ(server.keyUpdatesReceived, type == SSL_KEY_UPDATE_REQUESTED ? round + 1 : 0);
        }
    }
}

// An idle session gives back its record layer's key schedules each time it goes quiet: the records
// after each pause, either way, are sealed and opened with the same keys and sequence numbers.
TEST(OwnRecordLayerTest, RecordsCarryOnAfterEachIdlePause) {
    MemoryServer server(0);
    auto client = connect(server);
    EXPECT_EQ(serverSends(server, *client, "first"), "first");
    ASSERT_TRUE(client->ownRecordLayer());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string n = std::to_string(round);
        client->releaseIdleBuffers();
        clientWrites(*client, server, "up " + n);
        EXPECT_EQ(server.read(), std::make_pair("up " + n, 0));
        client->releaseIdleBuffers();
        EXPECT_EQ(serverSends(server, *client, "down " + n), "down " + n);
        client->releaseIdleBuffers();
        EXPECT_EQ(serverSends(server, *client, "down again " + n), "down again " + n);
        clientWrites(*client, server, "up again " + n);
        EXPECT_EQ(server.read(), std::make_pair("up again " + n, 0));
    }
    EXPECT_EQ(client->failureStatus(), 0);
}

TEST(OwnRecordLayerTest, CloseNotifyEndsEachSideCleanly) {
    MemoryServer server(0);
    auto client = connect(server);
    EXPECT_EQ(serverSends(server, *client, "x"), "x");
    ASSERT_TRUE(client->ownRecordLayer());
    server.write("last words");
    SSL_shutdown(server.ssl);
    Bytes rest = server.take();
    client->feed(rest.data(), rest.size());
    ClientSession::ReadResult stop{};
    EXPECT_EQ(readAll(*client, server, 16384, &stop), "last words");
    EXPECT_EQ(stop, ClientSession::ReadResult::closed);
    EXPECT_EQ(client->failureStatus(), 0);

    client->close();
    Bytes notify;
    client->takeOutput(notify);
    server.give(notify);
    EXPECT_EQ(server.read().second, -1);  // a clean close
}

// A record changed on the way fails the session on either side, and the failing side says why.
TEST(OwnRecordLayerTest, ATamperedRecordFailsWithBadRecordMAC) {
    {
        MemoryServer server(0);
        auto client = connect(server);
        EXPECT_EQ(serverSends(server, *client, "first"), "first");
        ASSERT_TRUE(client->ownRecordLayer());
        server.write("second");
        Bytes second = server.take();
        second[7] ^= 0x20;
        client->feed(second.data(), second.size());
        ClientSession::ReadResult stop{};
        EXPECT_EQ(readAll(*client, server, 16384, &stop), "");
        EXPECT_EQ(stop, ClientSession::ReadResult::failed);
        EXPECT_EQ(client->failureStatus(), status::protocol);
        EXPECT_EQ(server.read().second, SSL_AD_REASON_OFFSET + SSL_AD_BAD_RECORD_MAC);
        EXPECT_FALSE(client->write(reinterpret_cast<const uint8_t*>("x"), 1));
    }
    {
        MemoryServer server(0);
        auto client = connect(server);
        EXPECT_EQ(serverSends(server, *client, "first"), "first");
        ASSERT_TRUE(client->write(reinterpret_cast<const uint8_t*>("tampered"), 8));
        Bytes out;
        client->takeOutput(out);
        out.back() ^= 1;
        server.give(out);
        EXPECT_NE(server.read().second, 0);
        Bytes alert = server.take();
        client->feed(alert.data(), alert.size());
        ClientSession::ReadResult stop{};
        readAll(*client, server, 16384, &stop);
        EXPECT_EQ(stop, ClientSession::ReadResult::failed);
        EXPECT_EQ(client->failureStatus(), statusForReceivedAlert(SSL_AD_BAD_RECORD_MAC));
    }
}

// Records no OpenSSL server sends, sealed with the server's keys: post-handshake messages within
// their limits, alerts, types; each bad one fails the session with the alert RFC 8446 names.
TEST(OwnRecordLayerTest, PostHandshakeRecordsAreCheckedWithinTheirLimits) {
    using Type = uint8_t;
    struct Record {
        Type type;
        TLSBytes content;
    };
    const TLSBytes ticket = {4, 0, 0, 16, 0, 0, 0, 60, 1, 2, 3, 4, 1, 9, 0, 2, 0xaa, 0xbb, 0, 0};
    const TLSBytes emptyTicket = {4, 0, 0, 14, 0, 0, 0, 60, 1, 2, 3, 4, 1, 9, 0, 0, 0, 0};
    TLSBytes ticketHead(ticket.begin(), ticket.begin() + 6), ticketTail(ticket.begin() + 6, ticket.end());
    TLSBytes updateThenMore = {24, 0, 0, 1, 0, 4, 0};
    const TLSBytes data = {'o', 'k'};
    struct Row {
        const char* name;
        std::vector<Record> records;
        bool fails;
        int clientAlert;      // what the server hears, 0: none
        int receivedAlert;    // the alert the client received, 0: none
    };
    const Row rows[] = {
        {"a ticket is dropped", {{22, ticket}, {23, data}}, false, 0, 0},
        {"a ticket split over two records", {{22, ticketHead}, {22, ticketTail}, {23, data}}, false, 0, 0},
        {"user_canceled is no error", {{21, {1, 90}}, {23, data}}, false, 0, 0},
        {"an empty ticket", {{22, emptyTicket}}, true, SSL_AD_DECODE_ERROR, 0},
        {"bytes after a key update", {{22, updateThenMore}}, true, SSL_AD_UNEXPECTED_MESSAGE, 0},
        {"a key update request of 2", {{22, {24, 0, 0, 1, 2}}}, true, SSL_AD_ILLEGAL_PARAMETER, 0},
        {"a certificate request", {{22, {13, 0, 0, 0}}}, true, SSL_AD_UNEXPECTED_MESSAGE, 0},
        {"a message too long for any", {{22, {4, 0x03, 0, 0}}}, true, SSL_AD_RECORD_OVERFLOW, 0},
        {"data inside a split message", {{22, ticketHead}, {23, data}}, true, SSL_AD_UNEXPECTED_MESSAGE, 0},
        {"an unknown content type", {{99, data}}, true, SSL_AD_UNEXPECTED_MESSAGE, 0},
        {"an alert of three bytes", {{21, {2, 40, 0}}}, true, SSL_AD_DECODE_ERROR, 0},
        {"a fatal alert", {{21, {2, 40}}}, true, 0, SSL_AD_HANDSHAKE_FAILURE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryServer server(0);
        auto client = connect(server);
        EXPECT_EQ(serverSends(server, *client, "x"), "x");
        ASSERT_TRUE(client->ownRecordLayer());

        TLS13RecordWriter writer;
        writer.setKeys(server.keys(1));
        TLSBytes crafted;
        for (const auto& r : row.records) writer.append(r.type, r.content, crafted);
        client->feed(crafted.data(), crafted.size());
        ClientSession::ReadResult stop{};
        std::string text = readAll(*client, server, 16384, &stop);
        if (!row.fails) {
            EXPECT_EQ(text, "ok");
            EXPECT_EQ(stop, ClientSession::ReadResult::needsInput);
            continue;
        }
        EXPECT_EQ(stop, ClientSession::ReadResult::failed);
        EXPECT_EQ(client->failureStatus(),
                  row.receivedAlert ? statusForReceivedAlert(static_cast<uint8_t>(row.receivedAlert)) : status::protocol);
        EXPECT_EQ(server.read().second, row.clientAlert ? SSL_AD_REASON_OFFSET + row.clientAlert : 0);
    }
}

// What our layer cannot follow stays with OpenSSL, and the session goes on working: TLS 1.2, and a
// key update OpenSSL took before the records could change hands.
TEST(OwnRecordLayerTest, SessionsOurLayerCannotFollowStayOnOpenSSL) {
    struct Row {
        const char* name;
        int version;
        bool keyUpdateFirst;
        uint16_t negotiated;
    };
    const Row rows[] = {{"TLS 1.2", TLS1_2_VERSION, false, 0x0303},
                        {"a key update before the switch", TLS1_3_VERSION, true, 0x0304}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryServer server(0, row.version);
        auto client = connect(server);
        if (row.keyUpdateFirst) {
            ASSERT_EQ(SSL_key_update(server.ssl, SSL_KEY_UPDATE_REQUESTED), 1);
        }
        EXPECT_EQ(serverSends(server, *client, "first"), "first");
        client->releaseIdleBuffers();
        EXPECT_FALSE(client->ownRecordLayer());
        EXPECT_EQ(client->negotiatedProtocolVersion(), row.negotiated);
        clientWrites(*client, server, "reply");
        EXPECT_EQ(server.read(), std::make_pair(std::string("reply"), 0));
        EXPECT_EQ(serverSends(server, *client, "second"), "second");
    }
}

}  // namespace
}  // namespace muvelo::platform::tls
