#pragma once

// Header-only, for tests and benchmarks (no test framework): a VLESS server written from the protocol and
// sharing no code with the client, behind a protection: a TLS 1.3 server made with OpenSSL over the test
// PKI on 127.0.0.1 of its own, or the REALITY or VLESS encryption test server, which hand it the clients
// they take. It reads the VLESS request, connects to the destination it names and relays both ways. With
// the Vision flow the client's blocks are unpadded, and the destination's inner TLS records go back padded
// until the client has sent its direct block; then the next record goes back as the server's own direct
// block. After a direct block each direction skips the protection and is copied as it is, which the
// server counts. Without a flow the bytes pass inside the protection. Also an inner TLS 1.3 echo server
// to stand as the destination.

#include "platform/foundation/Bytes.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportEndpoint.h"
#include "tests/support/PKIServerContext.h"
#include "tests/support/ServerStream.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestPKI.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::visiontest {

// A deadline far beyond any loaded machine's delay, so that a stuck peer ends instead of hanging; no
// waiting for acknowledgements before a small write leaves.
inline void setUpSocket(int fd) {
    timeval timeout{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

inline bool sendAll(int fd, const uint8_t* data, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

inline bool writeAll(SSL* ssl, const Bytes& bytes) {
    return bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// The destination: a TLS 1.3 server that echoes every byte.
class InnerTLSEcho {
public:
    explicit InnerTLSEcho(int connections = 1)
        : peer_([this](int fd) { serve(fd); }, connections) {}
    uint16_t port() const { return peer_.port(); }

private:
    void serve(int fd) {
        setUpSocket(fd);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), SSL_free);
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) return;
        std::array<uint8_t, 16384> buffer;
        for (int n; (n = SSL_read(ssl.get(), buffer.data(), int(buffer.size()))) > 0;)
            if (SSL_write(ssl.get(), buffer.data(), n) != n) return;
    }

    std::shared_ptr<SSL_CTX> context_ = test::pkiServerContext();
    platform::net::test::TcpPeer peer_;  // last: it serves with the members above
};

// The OpenSSL server's side of an accepted client. Without read-ahead one SSL_read takes exactly one
// record off the socket, and what follows stays there for a raw read.
class TLSServerStream final : public testsupport::ServerStream {
public:
    TLSServerStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    int socket() const override { return fd_; }
    bool hasBuffered() override { return !raw_ && SSL_has_pending(ssl_) == 1; }
    std::optional<Bytes> read() override {
        Bytes buffer(65536);
        const int n = raw_ ? int(::recv(fd_, buffer.data(), buffer.size(), 0))
                           : SSL_read(ssl_, buffer.data(), int(buffer.size()));
        if (n <= 0) return std::nullopt;
        buffer.resize(std::size_t(n));
        return buffer;
    }
    bool write(const Bytes& bytes) override { return writeAll(ssl_, bytes); }
    void readRaw() override { raw_ = true; }
    bool writeRaw(const Bytes& bytes) override { return testsupport::sendWhole(fd_, bytes); }

private:
    const int fd_;
    SSL* const ssl_;
    bool raw_ = false;
};

// The VLESS server behind a protection: serve() takes one client that its front accepted.
class VisionHandler {
public:
    enum class Behaviour { relay, closeBeforeAnyFrame };

    explicit VisionHandler(const std::array<uint8_t, 16>& userID, Behaviour behaviour = Behaviour::relay)
        : userID_(userID), behaviour_(behaviour) {}
    virtual ~VisionHandler() = default;
    VisionHandler(const VisionHandler&) = delete;
    VisionHandler& operator=(const VisionHandler&) = delete;

    void serve(testsupport::ServerStream& stream) {
        if (behaviour_ == Behaviour::relay) {
            Session session(*this, stream);
            session.relay();
            if (session.destination >= 0) ::close(session.destination);
        }
        ++finished_;
    }

    // Over all connections so far.
    bool sawClientDirect() const { return clientDirect_; }
    bool sentServerDirect() const { return serverDirect_; }
    // Connections whose request named the Vision flow, and those of them copied directly both ways.
    int visionSessions() const { return visionSessions_; }
    int directSessions() const { return directSessions_; }
    std::size_t rawFromClient() const { return rawFromClient_; }
    std::size_t rawToClient() const { return rawToClient_; }
    int finished() const { return finished_; }
    std::string problem() const {
        std::lock_guard guard(lock_);
        return problem_.empty() ? "(none)" : problem_;
    }

protected:
    void fail(const std::string& what) {
        std::lock_guard guard(lock_);
        if (problem_.empty()) problem_ = what;
    }
    Behaviour behaviour() const { return behaviour_; }
    void countFinished() { ++finished_; }

private:
    // One client connection.
    struct Session {
        enum class Stage { request, userID, header, plain };

        Session(VisionHandler& server, testsupport::ServerStream& stream) : server(server), stream(stream) {}

        VisionHandler& server;
        testsupport::ServerStream& stream;
        Stage stage = Stage::request;
        bool vision = false;
        Bytes fromClient, toClient;
        int destination = -1;
        bool sentHead = false;
        bool clientDirect = false, readsRaw = false, writesRaw = false;

        void relay() {
            std::vector<uint8_t> buffer(65536);
            for (;;) {
                // What the protection holds already is read before the socket is waited on.
                const bool buffered = stream.hasBuffered();
                pollfd fds[2] = {{stream.socket(), POLLIN, 0}, {destination, POLLIN, 0}};
                const int ready = ::poll(fds, destination >= 0 ? 2 : 1, buffered ? 0 : 60000);
                if (ready < 0 || (ready == 0 && !buffered)) return server.fail("quiet for a minute");
                if (buffered || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                    std::optional<Bytes> bytes = stream.read();
                    if (!bytes) return;
                    if (readsRaw) server.rawFromClient_ += bytes->size();
                    fromClient.insert(fromClient.end(), bytes->begin(), bytes->end());
                    if (!takeFromClient()) return;
                    // The client's direct block ends what the protection carries from it.
                    if (clientDirect && !readsRaw) {
                        stream.readRaw();
                        readsRaw = true;
                    }
                }
                if (destination >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    const ssize_t n = ::recv(destination, buffer.data(), buffer.size(), 0);
                    if (n <= 0) return;
                    if (!giveToClient(Bytes(buffer.begin(), buffer.begin() + n))) return;
                }
            }
        }

        // Walks the client's plaintext: the request, then its blocks, then what follows them unpadded.
        bool takeFromClient() {
            const auto& userID = server.userID_;
            for (;;) {
                switch (stage) {
                case Stage::request: {
                    // version, user ID, addons, command, port, address type and address (IPv4 or a name)
                    if (fromClient.size() < 18) return true;
                    const std::size_t addons = fromClient[17];
                    const std::size_t at = 18 + addons;
                    if (fromClient.size() < at + 4) return true;
                    if (fromClient[0] != 0 || !std::equal(userID.begin(), userID.end(), fromClient.begin() + 1)) {
                        server.fail("a request of another user");
                        return false;
                    }
                    if (fromClient[at] != 1 || (fromClient[at + 3] != 1 && fromClient[at + 3] != 2)) {
                        server.fail("not tcp to an IPv4 address or a name");
                        return false;
                    }
                    const bool named = fromClient[at + 3] == 2;
                    if (named && fromClient.size() < at + 5) return true;
                    const std::size_t end = at + 4 + (named ? 1 + fromClient[at + 4] : 4);
                    if (fromClient.size() < end) return true;
                    const uint16_t port = uint16_t(fromClient[at + 1] << 8 | fromClient[at + 2]);
                    in_addr address{};
                    if (!named) {
                        std::memcpy(&address, fromClient.data() + at + 4, 4);
                    } else if (!resolve(std::string(fromClient.begin() + long(at + 5), fromClient.begin() + long(end)),
                                        address)) {
                        server.fail("a name that does not resolve");
                        return false;
                    }
                    vision = addons > 0;
                    if (vision) ++server.visionSessions_;
                    fromClient.erase(fromClient.begin(), fromClient.begin() + long(end));
                    if (!connectDestination(address, port)) return false;
                    stage = vision ? Stage::userID : Stage::plain;
                    continue;
                }
                case Stage::userID:
                    if (fromClient.size() < 16) return true;
                    if (!std::equal(userID.begin(), userID.end(), fromClient.begin())) {
                        server.fail("no user ID before the first block");
                        return false;
                    }
                    fromClient.erase(fromClient.begin(), fromClient.begin() + 16);
                    stage = Stage::header;
                    continue;
                case Stage::header: {
                    if (fromClient.size() < 5) return true;
                    const std::size_t content = std::size_t(fromClient[1]) << 8 | fromClient[2];
                    const std::size_t padding = std::size_t(fromClient[3]) << 8 | fromClient[4];
                    if (fromClient.size() < 5 + content + padding) return true;
                    const uint8_t command = fromClient[0];
                    if (command > 2) {
                        server.fail("a block with command " + std::to_string(command));
                        return false;
                    }
                    if (!sendAll(destination, fromClient.data() + 5, content)) return false;
                    fromClient.erase(fromClient.begin(), fromClient.begin() + long(5 + content + padding));
                    if (command != 0) stage = Stage::plain;
                    if (command == 2) clientDirect = server.clientDirect_ = true;
                    continue;
                }
                case Stage::plain: {
                    const bool sent = sendAll(destination, fromClient.data(), fromClient.size());
                    fromClient.clear();
                    return sent;
                }
                }
            }
        }

        static bool resolve(const std::string& name, in_addr& address) {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
            address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
            ::freeaddrinfo(found);
            return true;
        }

        bool connectDestination(in_addr host, uint16_t port) {
            destination = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            setUpSocket(destination);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr = host;
            if (::connect(destination, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
            server.fail("destination unreachable");
            return false;
        }

        // Without Vision the bytes go inside the outer TLS behind the reply; with it each whole record
        // of the destination's goes padded into a block of its own until one goes as direct.
        bool giveToClient(Bytes bytes) {
            if (writesRaw) {
                server.rawToClient_ += bytes.size();
                return stream.writeRaw(bytes);
            }
            Bytes out;
            if (!sentHead) {
                out = {0, 0};
                if (vision) out.insert(out.end(), server.userID_.begin(), server.userID_.end());
                sentHead = true;
            }
            if (!vision) {
                out.insert(out.end(), bytes.begin(), bytes.end());
                return stream.write(out);
            }
            toClient.insert(toClient.end(), bytes.begin(), bytes.end());
            while (!writesRaw && !toClient.empty()) {
                // A whole record, or everything there is when the bytes are no TLS.
                const bool tls = (toClient[0] & 0xFC) == 0x14 && (toClient.size() < 2 || toClient[1] == 3);
                if (tls && toClient.size() < 5) break;
                const std::size_t length =
                    tls ? 5 + (std::size_t(toClient[3]) << 8 | toClient[4]) : std::min<std::size_t>(toClient.size(), 65535);
                if (toClient.size() < length) break;
                const uint8_t command = clientDirect ? 2 : 0;
                const std::size_t padding = 17 + length % 100;
                out.insert(out.end(), {command, uint8_t(length >> 8), uint8_t(length), 0, uint8_t(padding)});
                out.insert(out.end(), toClient.begin(), toClient.begin() + long(length));
                out.insert(out.end(), padding, 0x5A);
                toClient.erase(toClient.begin(), toClient.begin() + long(length));
                if (command == 2) {
                    writesRaw = server.serverDirect_ = true;
                    ++server.directSessions_;
                }
            }
            if (!out.empty() && !stream.write(out)) return false;
            if (writesRaw && !toClient.empty()) {
                server.rawToClient_ += toClient.size();
                if (!stream.writeRaw(toClient)) return false;
                toClient.clear();
            }
            return true;
        }
    };

    const std::array<uint8_t, 16> userID_;
    const Behaviour behaviour_;
    std::atomic<bool> clientDirect_{false}, serverDirect_{false};
    std::atomic<int> finished_{0}, visionSessions_{0}, directSessions_{0};
    std::atomic<std::size_t> rawFromClient_{0}, rawToClient_{0};
    mutable std::mutex lock_;
    std::string problem_;
};

// The VLESS server behind TLS 1.3 on a port of its own.
class VisionTestServer : public VisionHandler {
public:
    VisionTestServer(const std::array<uint8_t, 16>& userID, Behaviour behaviour = Behaviour::relay, int connections = 1)
        : VisionHandler(userID, behaviour), peer_([this](int fd) { accept(fd); }, connections) {}

    uint16_t port() const { return peer_.port(); }

private:
    void accept(int fd) {
        setUpSocket(fd);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), SSL_free);
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) {
            fail("outer handshake");
            countFinished();
        } else if (behaviour() == Behaviour::closeBeforeAnyFrame) {
            SSL_shutdown(ssl.get());
            countFinished();
        } else {
            TLSServerStream stream(fd, ssl.get());
            serve(stream);
        }
    }

    std::shared_ptr<SSL_CTX> context_ = test::pkiServerContext();
    platform::net::test::TcpPeer peer_;  // last: it serves with the members above
};

// The app's own TLS 1.3 client, over memory: what it writes is taken out and sent on the proxy
// connection by its user, what the connection delivers is fed back in.
class InnerTLSClient {
public:
    InnerTLSClient() {
        SSL_CTX_set_min_proto_version(context_.get(), TLS1_3_VERSION);
        SSL_set_bio(ssl_.get(), in_, out_);
        SSL_set_connect_state(ssl_.get());
    }
    SSL* ssl() const { return ssl_.get(); }
    Bytes output() {
        Bytes bytes(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
        if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
    void input(const Bytes& bytes) { BIO_write(in_, bytes.data(), static_cast<int>(bytes.size())); }

private:
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{SSL_new(context_.get()), SSL_free};
    BIO* in_ = BIO_new(BIO_s_mem());
    BIO* out_ = BIO_new(BIO_s_mem());
};

// A VLESS proxy at the test server over TLS on TCP ("localhost" in the test PKI), with the flow given.
inline ProxyProfileDTO vlessProfile(uint16_t serverPort, const std::string& userID, VLESSFlow flow) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.type = ProxyType::vless;
    profile.host = "127.0.0.1";
    profile.port = serverPort;
    profile.password = userID;
    profile.tls.serverName = "localhost";
    profile.vless = VLESSOptions{flow, std::nullopt};
    ProxyStreamOptions stream;
    stream.security = StreamSecurity::tls();
    stream.transport = ProxyStreamOptions::Transport::tcp;
    profile.stream = stream;
    return profile;
}

// The layers the connector composes for a TCP flow of that proxy to 127.0.0.1 at `destinationPort`.
inline ProxyConnectionLayers vlessLayers(const ProxyProfileDTO& profile, uint16_t destinationPort,
                                         const std::shared_ptr<ProxyLayerRecord>& record) {
    const ProxyTransportEndpoint endpoint(profile);
    const ProxyCodecEnvironment environment = ProxyCodecEnvironment::system();
    std::vector<ProxyLayerSpec> specs = ProxyConnectionLayers::streamLayers(endpoint, record, environment, nullptr);
    ProxyConnectionLayers::appendProtocolLayers(specs, endpoint, profile.password,
                                                ProxyConnectionLayers::ProtocolCommand::tcp, "127.0.0.1",
                                                destinationPort, record, environment,
                                                std::make_shared<VLESSEncryptionSessions>());
    return ProxyConnectionLayers::of(std::move(specs), record);
}

} // namespace muvelo::visiontest
