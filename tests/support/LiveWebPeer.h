/*
 * Sets up the listening socket in the constructor, then leaves it to one thread that accepts,
 * reads, answers and closes, one client at a time. The port is known before that thread starts, so
 * a caller can connect as soon as the object exists. The destructor makes the blocked accept fail,
 * which ends the loop and lets the join return.
 */
#pragma once

// A plain HTTP server for live tests on one IPv4 address at a free port: every request (its head read
// up to 16 KiB) gets the same short answer, one connection after another, until the peer ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace muvelo::testsupport {

class LiveWebPeer {
public:
    LiveWebPeer(in_addr address, std::string body) : body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port asks the kernel for a free one; getsockname below reads back which it
        // chose.
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr = address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where);
        ::listen(fd_, 16);
        socklen_t length = sizeof where;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
        port_ = ntohs(where.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                timeval patience{10, 0};
                ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
                std::string head;
                char buffer[4096];
                // A head can arrive in pieces, so the whole text is searched after each read. The
                // size is checked before reading: at 16383 bytes one more read may bring it to
                // 20479.
                while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
                    const ssize_t got = ::read(client, buffer, sizeof buffer);
                    // End of stream, an error or ten silent seconds: the incomplete head is
                    // neither counted nor answered.
                    if (got <= 0) break;
                    head.append(buffer, static_cast<std::size_t>(got));
                }
                if (head.find("\r\n\r\n") != std::string::npos) {
                    // Counted before the answer is written, so a client holding its answer already
                    // finds itself in requests().
                    ++requests_;
                    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                               "\r\nConnection: close\r\n\r\n" + body_;
                    (void)!::write(client, answer.data(), answer.size());
                }
                ::close(client);
            }
        });
    }
    ~LiveWebPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    LiveWebPeer(const LiveWebPeer&) = delete;
    LiveWebPeer& operator=(const LiveWebPeer&) = delete;

    std::uint16_t port() const { return port_; }
    int requests() const { return requests_; }

private:
    std::string body_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

} // namespace muvelo::testsupport
