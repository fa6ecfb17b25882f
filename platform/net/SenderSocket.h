#pragma once

// A UDP socket that sends as the app where the system allows it: bound to the app's own address
// (transparently, so that an address this host does not hold is allowed), marked like every socket
// of the extension and, when asked, bound to an interface. One socket sends to any number of
// destinations and hands every datagram it receives to its reader.

#include "platform/foundation/Bytes.h"
#include "platform/net/Interface.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace muvelo::platform::net {

class SenderSocket {
public:
    struct Options {
        bool ipv6 = false;
        // None: a plain socket, bound where the kernel chooses.
        std::optional<std::string> appAddress;
        // Bound plainly to this address of the host, any port (a relay's socket on 127.0.0.1); not
        // with appAddress.
        std::optional<std::string> localAddress;
        std::optional<Interface> interface;
    };
    // A datagram and the address (text) and port it came from.
    using Received = std::function<void(Bytes datagram, std::string address, std::uint16_t port)>;

    // The socket, or the errno that made it unusable. `received` runs on the socket's own strand
    // until close(); `failed` once, with the errno, when reading fails.
    static std::variant<std::shared_ptr<SenderSocket>, int> open(const Options& options, Received received,
                                                                 std::function<void(int)> failed);
    ~SenderSocket();
    SenderSocket(const SenderSocket&) = delete;
    SenderSocket& operator=(const SenderSocket&) = delete;

    // Sends without waiting: 0, or the errno of the send (a full buffer drops the datagram).
    int sendTo(const Bytes& datagram, const std::string& address, std::uint16_t port);
    // The port the socket is bound to; none once closed.
    std::optional<std::uint16_t> localPort() const;
    void close();

    struct Impl;

private:
    explicit SenderSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

} // namespace muvelo::platform::net
