#pragma once

// The datagram side of transparent capture. A UDP flow is the app's socket, named by its source
// endpoint (and socket cookie): TPROXY brings every datagram of a taken socket to this relay's
// listeners, each with its original destination, and the relay queues it on the socket's flow.
// Replies leave from transparent sockets bound to the endpoint the provider names as their sender.

#include "platform/provider/AppProxyFlow.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace muvelo::platform::capture {

struct TransparentUDPOptions {
    std::uint32_t bypassMark = 0x4d430001;
    // While a read waits on an empty queue, how often the app's socket is looked for.
    std::chrono::milliseconds livenessInterval{2000};
    // Reply sockets kept open (least recently used ones are closed first).
    std::size_t senderLimit = 256;
    // Datagrams queued per flow before new ones are dropped (UDP may lose them).
    std::size_t queueLimit = 1024;
};

class TransparentUDPRelay {
public:
    explicit TransparentUDPRelay(TransparentUDPOptions options = {});
    ~TransparentUDPRelay();
    TransparentUDPRelay(const TransparentUDPRelay&) = delete;
    TransparentUDPRelay& operator=(const TransparentUDPRelay&) = delete;

    // Opens the listeners on loopback (IPv6 where it can); false when the IPv4 one cannot be opened.
    bool open();
    // Closes the listeners and reply sockets; flows already handed out end at their next read.
    void close();
    std::uint16_t port4() const;
    std::uint16_t port6() const; // 0: no IPv6 listener

    enum class Decision { unknown, taken, handedBack };
    // What was decided for this app socket before (the same source endpoint and cookie).
    Decision remembered(const sockaddr_storage& app, std::uint64_t cookie) const;
    void rememberHandedBack(const sockaddr_storage& app, std::uint64_t cookie);
    // A new flow of the app socket whose first datagram went to `destination`; its datagrams are
    // queued on it from now on. Closing its write side with ECONNREFUSED sends the app an ICMP port
    // unreachable for that destination, which a connected socket reads as ECONNREFUSED.
    std::shared_ptr<provider::UDPFlowIO> begin(const sockaddr_storage& app, std::uint64_t cookie,
                                     const sockaddr_storage& destination);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace muvelo::platform::capture
