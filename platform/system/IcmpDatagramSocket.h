#pragma once

// An unprivileged ICMP datagram socket (IPv4) that behaves as the app's echo probe expects: every
// datagram received starts with an IPv4 header, and a destination-unreachable message quoting our
// request arrives as such a datagram too. Linux gives neither: its ping sockets deliver the bare ICMP
// message and report errors on the error queue, and the kernel puts the socket's own port in place of
// the echo identifier. This stand-in rebuilds what the probe reads. Blocking; one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace muvelo::platform::system {

class IcmpDatagramSocket {
public:
    using IPv4 = std::array<std::uint8_t, 4>;
    enum class Wait { readable, timedOut, interrupted, failed };

    virtual ~IcmpDatagramSocket() = default;

    // Each returns 0 or the call's error number.
    // socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP); refused unless the user's group may open ping sockets.
    virtual int open() = 0;
    // Broken pipes never raise a signal here: a no-op that succeeds.
    virtual int suppressBrokenPipe() = 0;
    // Sends `datagram` (an ICMP echo request) once. The socket takes `identifier` as its own first, so
    // that the kernel keeps it in the request; when it cannot, the kernel's choice is the identifier.
    virtual int sendTo(std::span<const std::uint8_t> datagram, IPv4 destination, std::uint16_t identifier) = 0;
    // The identifier the request went out with (after sendTo).
    virtual std::uint16_t identifier() const = 0;
    // Waits at most `milliseconds` (>= 0) for a datagram or an error; `error` holds the failure's number.
    virtual Wait wait(int milliseconds, int& error) = 0;
    // One datagram of at most `buffer.size()` bytes into `buffer`: its size, or -1 with `error` set.
    virtual long receive(std::span<std::uint8_t> buffer, int& error) = 0;
    virtual void close() = 0;

    // The live socket.
    static std::unique_ptr<IcmpDatagramSocket> make();
};

// The platform's reading of IPv4 text (inet_pton); none for anything else.
std::optional<IcmpDatagramSocket::IPv4> parseIPv4Text(const std::string& text);

// What a ping socket's received message becomes: a 20-byte IPv4 header (protocol ICMP, from `source`
// to `destination`) in front of `icmp`.
std::vector<std::uint8_t> withIPv4Header(IcmpDatagramSocket::IPv4 source, IcmpDatagramSocket::IPv4 destination, std::span<const std::uint8_t> icmp);
// What an ICMP error on the error queue becomes: the message from `offender` to `local` of `type` and
// `code`, quoting our request (`request`, the ICMP bytes the queue hands back) from `local` to
// `destination`.
std::vector<std::uint8_t> errorDatagram(IcmpDatagramSocket::IPv4 offender, IcmpDatagramSocket::IPv4 local,
                                        IcmpDatagramSocket::IPv4 destination, std::uint8_t type, std::uint8_t code,
                                        std::span<const std::uint8_t> request);

} // namespace muvelo::platform::system
