#pragma once

// The sockets a test proxy on the QUIC test server opens towards its targets on behalf of one stream or
// UDP session: a TCP connection, or a UDP socket (connected to one destination, or not, for any). A
// reader thread hands what it reads to the server's thread, for the connection that asked. Plain
// sockets, so that the proxies share no code with the clients they test.

#include "tests/support/QuicTestServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace muvelo::test {

class QuicTestTarget {
public:
    using OnData = std::function<void(QuicTestLink&, Bytes bytes, std::string host, uint16_t port)>;
    // The end of a TCP target; `reset` when it ended with an error.
    using OnEnd = std::function<void(QuicTestLink&, bool reset)>;

    ~QuicTestTarget() {
        *stop_ = true;
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }
    QuicTestTarget(const QuicTestTarget&) = delete;
    QuicTestTarget& operator=(const QuicTestTarget&) = delete;

    // IPv4 only; a name is resolved (the tests' targets sit on loopback addresses under this host's name).
    static std::optional<sockaddr_in> address(const std::string& host, uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) return a;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
        a.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
        return a;
    }

    // None when it cannot connect.
    static std::unique_ptr<QuicTestTarget> tcp(const std::string& host, uint16_t port) {
        return connected(host, port, SOCK_STREAM);
    }
    // Connected to one destination.
    static std::unique_ptr<QuicTestTarget> udpTo(const std::string& host, uint16_t port) {
        return connected(host, port, SOCK_DGRAM);
    }
    // Sends to any destination and hears from any source.
    static std::unique_ptr<QuicTestTarget> udp() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        return std::unique_ptr<QuicTestTarget>(new QuicTestTarget(fd, true));
    }

    // TCP: every byte; UDP connected: one datagram.
    void send(const uint8_t* p, std::size_t n) {
        if (datagrams_) {
            (void)!::send(fd_, p, n, MSG_NOSIGNAL);
            return;
        }
        for (std::size_t sent = 0; sent < n;) {
            const ssize_t k = ::send(fd_, p + sent, n - sent, MSG_NOSIGNAL);
            if (k <= 0) return;
            sent += static_cast<std::size_t>(k);
        }
    }
    void sendTo(const std::string& host, uint16_t port, const uint8_t* p, std::size_t n) {
        if (auto a = address(host, port))
            (void)!::sendto(fd_, p, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&*a), sizeof *a);
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // From now on each read goes to the server's thread for connection `serial`, with its source for UDP.
    void read(QuicTestServer& server, uint64_t serial, OnData onData, OnEnd onEnd = {}) {
        reader_ = std::thread([this, &server, serial, stop = stop_, onData = std::move(onData), onEnd = std::move(onEnd)] {
            std::vector<uint8_t> buffer(65536);
            while (!*stop) {
                pollfd waiting{fd_, POLLIN, 0};
                if (::poll(&waiting, 1, 50) != 1) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0 && datagrams_) continue;
                if (n <= 0 && !datagrams_) {
                    if (onEnd) server.postTo(serial, [onEnd, reset = n < 0](QuicTestLink& l) { onEnd(l, reset); });
                    return;
                }
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                Bytes bytes(buffer.begin(), buffer.begin() + n);
                server.postTo(serial, [onData, bytes = std::move(bytes), host = std::string(text),
                                       port = ntohs(from.sin_port)](QuicTestLink& l) mutable {
                    onData(l, std::move(bytes), std::move(host), port);
                });
            }
        });
    }

private:
    QuicTestTarget(int fd, bool datagrams) : fd_(fd), datagrams_(datagrams) {}

    static std::unique_ptr<QuicTestTarget> connected(const std::string& host, uint16_t port, int type) {
        auto a = address(host, port);
        if (!a) return nullptr;
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<QuicTestTarget>(new QuicTestTarget(fd, type == SOCK_DGRAM));
    }

    const int fd_;
    const bool datagrams_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::thread reader_;
};

} // namespace muvelo::test
