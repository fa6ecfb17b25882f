#pragma once

// Several UDP ports on 127.0.0.1 in front of one UDP server, for the tests of port hopping: whatever
// reaches any of the ports goes on to the server from one socket of its own, so that the server sees one
// peer throughout, and the server's answers go back to the port and sender last heard from. It counts
// the datagrams each port took. Plain sockets, so that it shares no code with what is tested. A
// transform may stand in the way both ways (an obfuscation the server does not speak itself, say).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace muvelo::test {

class UDPPortMerger {
public:
    // What goes on in each direction; a datagram it gives nothing for is dropped.
    using Transform = std::function<std::optional<std::vector<uint8_t>>(std::vector<uint8_t>)>;

    UDPPortMerger(uint16_t serverPort, int ports, Transform toServer = {}, Transform toClient = {})
        : toServer_(std::move(toServer)), toClient_(std::move(toClient)) {
        for (int i = 0; i < ports; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback(0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
            socklen_t length = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
            fronts_.push_back(fd);
            ports_.push_back(ntohs(a.sin_port));
        }
        upstream_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in server = loopback(serverPort);
        ::connect(upstream_, reinterpret_cast<sockaddr*>(&server), sizeof server);
        thread_ = std::thread([this] { run(); });
    }
    ~UDPPortMerger() {
        stop_ = true;
        thread_.join();
        for (int fd : fronts_) ::close(fd);
        ::close(upstream_);
    }

    const std::vector<uint16_t>& ports() const { return ports_; }
    // Datagrams taken by the front port.
    int taken(uint16_t port) {
        std::lock_guard guard(lock_);
        return taken_[port];
    }

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }

    static std::optional<std::vector<uint8_t>> passed(const Transform& transform, const std::vector<uint8_t>& buffer,
                                                      ssize_t n) {
        std::vector<uint8_t> datagram(buffer.begin(), buffer.begin() + n);
        return transform ? transform(std::move(datagram)) : std::optional(std::move(datagram));
    }

    void run() {
        std::vector<uint8_t> buffer(65536);
        std::vector<pollfd> fds;
        for (int fd : fronts_) fds.push_back({fd, POLLIN, 0});
        fds.push_back({upstream_, POLLIN, 0});
        int lastFront = -1;
        sockaddr_in lastSender{};
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < fronts_.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(fronts_[i], buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                if (n <= 0) continue;
                {
                    std::lock_guard guard(lock_);
                    ++taken_[ports_[i]];
                }
                lastFront = static_cast<int>(i);
                lastSender = from;
                auto out = passed(toServer_, buffer, n);
                if (out) (void)!::send(upstream_, out->data(), out->size(), 0);
            }
            if ((fds.back().revents & POLLIN)) {
                const ssize_t n = ::recv(upstream_, buffer.data(), buffer.size(), 0);
                auto out = n > 0 && lastFront >= 0 ? passed(toClient_, buffer, n) : std::nullopt;
                if (out)
                    (void)!::sendto(fronts_[static_cast<std::size_t>(lastFront)], out->data(), out->size(), 0,
                                    reinterpret_cast<sockaddr*>(&lastSender), sizeof lastSender);
            }
        }
    }

    const Transform toServer_;
    const Transform toClient_;
    std::vector<int> fronts_;
    std::vector<uint16_t> ports_;
    int upstream_ = -1;
    std::mutex lock_;
    std::map<uint16_t, int> taken_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace muvelo::test
