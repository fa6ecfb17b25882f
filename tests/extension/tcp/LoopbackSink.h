/*
 * Plays the far end of a relay in tests: a background thread takes one connection, gathers what it
 * sends, replies and closes, and the test then collects the gathered text.
 */
#pragma once

#include "tests/support/Sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <string>
#include <tuple>

namespace muvelo::tcptest {

// A TCP peer on 127.0.0.1 for one connection: reads until the client's end of stream or `readLimit`
// bytes, answers `reply` (nothing when empty) and closes.
class LoopbackSink {
public:
    explicit LoopbackSink(std::string reply, std::size_t readLimit = SIZE_MAX) {
        std::tie(listener_, port_) = testsupport::listeningLoopbackSocket();
        received_ = std::async(std::launch::async, [this, reply = std::move(reply), readLimit] {
            const int peer = ::accept(listener_, nullptr, nullptr);
            std::string got;
            char buffer[4096];
            while (got.size() < readLimit) {
                // Asks for no more than is left of the limit, so the text cannot grow past
                // `readLimit`.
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
    // The running task holds `this`, so the object must stay where it is.
    LoopbackSink(const LoopbackSink&) = delete;
    LoopbackSink& operator=(const LoopbackSink&) = delete;

    std::uint16_t port() const { return port_; }
    // Blocks until the thread is done and takes the text out of the future, so it can be called
    // once.
    std::string received() { return received_.get(); }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Declared last and so destroyed first: a future from `std::async` waits for its task, which
    // uses the members above.
    std::future<std::string> received_;
};

}  // namespace muvelo::tcptest
