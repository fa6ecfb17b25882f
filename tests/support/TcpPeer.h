#pragma once

// Header-only and free of the test framework, so that benchmarks may serve with it too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace muvelo::platform::net::test {

// A TCP peer on 127.0.0.1 written with plain sockets, so it shares no code with what is tested.
// Each accepted connection runs `serve(fd)` on a thread of its own; the fd is closed afterwards.
class TcpPeer {
public:
    explicit TcpPeer(std::function<void(int)> serve, int connections = 1) : serve_(std::move(serve)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, SOMAXCONN);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, connections] {
            std::vector<std::thread> workers;
            for (int i = 0; i < connections; ++i) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) break;
                workers.emplace_back([this, fd] {
                    serve_(fd);
                    ::close(fd);
                });
            }
            for (auto& w : workers) w.join();
        });
    }
    ~TcpPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

    // Answers every request head of a connection with an empty 204 until the client closes.
    static void answerEveryHeadWithNoContent(int fd) {
        std::string held;
        char c;
        while (::recv(fd, &c, 1, 0) == 1) {
            held.push_back(c);
            if (held.size() >= 4 && held.compare(held.size() - 4, 4, "\r\n\r\n") == 0) {
                static constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                held.clear();
            }
        }
    }

    static std::string readAll(int fd) {
        std::string all;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
        return all;
    }
    static void writeAll(int fd, const std::string& s) {
        std::size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // `s` a byte at a time, `gap` after each; false once the client has gone.
    static bool trickle(int fd, const std::string& s, std::chrono::milliseconds gap) {
        for (const char c : s) {
            if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
            std::this_thread::sleep_for(gap);
        }
        return true;
    }
    static void echo(int fd) {
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) writeAll(fd, std::string(buf, static_cast<std::size_t>(n)));
        ::shutdown(fd, SHUT_WR);
    }

private:
    std::function<void(int)> serve_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace muvelo::platform::net::test
