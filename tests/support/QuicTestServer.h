#pragma once

// A small QUIC server for the tests (ngtcp2's server side with GnuTLS) on 127.0.0.1, run on a
// thread of its own: it echoes every bidirectional stream (FIN after the echo) and every datagram,
// and on request opens a unidirectional stream, closes the connection or computes the exporter.
// It serves any number of client connections, one per client address; the requests of the test act
// on the latest. An application (an HTTP/3 proxy, say) may take the streams and datagrams instead of
// the echo: it runs on the server's thread and answers through the connection's link. The server itself
// is compiled once, in QuicTestServer.cpp.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/foundation/Bytes.h"

namespace muvelo::test {

// Runs `fn` through `post` (onto a server's thread) and waits for its result.
template <class Post, class F>
auto callThrough(Post post, F fn) -> decltype(fn()) {
    std::promise<decltype(fn())> done;
    auto future = done.get_future();
    post([&] {
        if constexpr (std::is_void_v<decltype(fn())>) {
            fn();
            done.set_value();
        } else {
            done.set_value(fn());
        }
    });
    return future.get();
}

struct QuicTestServerConfig {
    std::string certificateFile;  // PEM chain, leaf first
    std::string keyFile;
    std::string alpn = "muvelo-test";
    uint64_t maxStreamsBidi = 4;
    uint64_t maxStreamsUni = 2;
    uint64_t maxDatagramFrameSize = 1200;
    bool requireClientCertificate = false;
    // The stream windows the server grants (the client's data in flight towards it).
    uint64_t streamWindow = 128 * 1024;
    uint64_t connectionWindow = 1 << 20;
    // Once the handshake is done, every packet of the client's that acknowledges no datagram of the
    // server's is answered with a one-byte datagram: a bare acknowledgement leaves no trace at the
    // client, while the datagram reaching its receive handler shows that the client has read what the
    // server sent back.
    bool answerEachPacket = false;
};

class QuicTestServer;

// What an application sees of one client connection; used on the server's thread only.
class QuicTestLink {
public:
    virtual ~QuicTestLink() = default;
    // A serial number, unique for the server's life: work posted from other threads names the
    // connection by it, and finds it gone when it closed meanwhile.
    virtual uint64_t serial() const = 0;
    virtual void write(int64_t stream, Bytes bytes, bool fin) = 0;
    virtual void sendDatagram(Bytes payload) = 0;
    virtual void resetStream(int64_t stream, uint64_t code) = 0;
    // Our stream's credit back to the client once the application has taken bytes.
    virtual void consumed(int64_t stream, std::size_t bytes) = 0;
    // Bytes written to the stream and not yet taken by the library.
    virtual std::size_t unsent(int64_t stream) const = 0;
    // An application close of the connection, sent once the server is back in its loop.
    virtual void close(uint64_t code) = 0;
    // A unidirectional stream of the server's with `data` (and FIN); false when none could be opened.
    virtual bool openOneWay(Bytes data, bool fin = true) = 0;
    // The TLS exporter (RFC 8446 section 7.5) of the connection's session.
    virtual std::optional<Bytes> exporter(const Bytes& label, const Bytes& context, std::size_t length) = 0;
};

class QuicTestApplication {
public:
    virtual ~QuicTestApplication() = default;
    // The client's bytes of a bidirectional stream; the application gives credit back with consumed().
    virtual void streamData(QuicTestLink& link, int64_t stream, const uint8_t* data, std::size_t size, bool fin) = 0;
    virtual void streamClosed(QuicTestLink&, int64_t) {}
    virtual void datagram(QuicTestLink& link, const uint8_t* data, std::size_t size) = 0;
    // The bytes of the client's unidirectional streams, besides being kept for oneWayStreams().
    virtual void oneWayData(QuicTestLink&, int64_t, const uint8_t*, std::size_t, bool) {}
    virtual void connectionClosed(QuicTestLink&) {}
    // Before each round of sending: the moment to write more where little is left to send.
    virtual void flushed(QuicTestLink&) {}
};

class QuicTestServer {
public:
    explicit QuicTestServer(QuicTestServerConfig config, QuicTestApplication* application = nullptr);
    ~QuicTestServer();
    QuicTestServer(const QuicTestServer&) = delete;
    QuicTestServer& operator=(const QuicTestServer&) = delete;

    uint16_t port() const;

    // Runs `fn` on the server's thread and waits for it.
    template <class F>
    auto call(F fn) -> decltype(fn()) {
        return callThrough([this](std::function<void()> task) { post(std::move(task)); }, std::move(fn));
    }
    // Runs `fn` on the server's thread later, with the link of connection `serial` when it is still there.
    void postTo(uint64_t serial, std::function<void(QuicTestLink&)> fn);

    bool handshakeCompleted();
    std::size_t connectionCount();
    // Application close of the latest connection.
    void closeConnection(uint64_t code = 7);
    // A unidirectional stream of the server's with `data` (and FIN); false when none could be opened.
    bool openUniStream(const std::string& data, bool fin = true);
    std::optional<Bytes> exporter(const Bytes& label, const Bytes& context, std::size_t length);
    // The reason phrase and whether it was an application close, once a client closed.
    std::optional<std::pair<std::string, bool>> clientClose();
    uint64_t packetsReceived();
    // Resets every echoing stream (RESET_STREAM and STOP_SENDING) of the latest connection.
    void resetStreams(uint64_t code = 9);
    // The bytes of the client's one-way streams that ended with FIN (or all of them), on the latest
    // connection.
    std::vector<std::string> oneWayStreams(bool endedOnly = true);
    // How many certificates the client presented on the latest connection.
    unsigned clientCertificates();
    std::string negotiatedALPN();

private:
    class Core;

    void post(std::function<void()> fn);

    std::unique_ptr<Core> core_;
};

}  // namespace muvelo::test
