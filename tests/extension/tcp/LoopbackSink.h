#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <string>

namespace muvelo::tcptest {

// A TCP peer on 127.0.0.1 for one connection: reads until the client's end of stream or `readLimit`
// bytes, answers `reply` (nothing when empty) and closes.
class LoopbackSink {
public:
    explicit LoopbackSink(std::string reply, std::size_t readLimit = SIZE_MAX) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        received_ = std::async(std::launch::async, [this, reply = std::move(reply), readLimit] {
            const int peer = ::accept(listener_, nullptr, nullptr);
            std::string got;
            char buffer[4096];
            while (got.size() < readLimit) {
                const auto n = ::read(peer, buffer, std::min(sizeof buffer, readLimit - got.size()));
                if (n <= 0) break;
                got.append(buffer, static_cast<std::size_t>(n));
            }
            if (!reply.empty()) {
                EXPECT_EQ(::write(peer, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
            }
            ::close(peer);
            return got;
        });
    }
    ~LoopbackSink() { ::close(listener_); }
    LoopbackSink(const LoopbackSink&) = delete;
    LoopbackSink& operator=(const LoopbackSink&) = delete;

    std::uint16_t port() const { return port_; }
    std::string received() { return received_.get(); }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::future<std::string> received_;
};

}  // namespace muvelo::tcptest
