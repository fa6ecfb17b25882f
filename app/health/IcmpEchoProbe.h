#pragma once

// Pings IPv4 hosts from the app itself, outside the tunnel and without privileges: one echo request
// per host on an ICMP datagram socket, answered by the matching echo reply, by a destination-
// unreachable message quoting the request, or by nothing before the deadline. A ping blocks a worker
// thread of its own, never the caller. The heartbeat asks it whether this computer reaches the
// internet at all while the tunnel seems broken.

#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"
#include "platform/system/IcmpDatagramSocket.h"

#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace muvelo::ICMPEchoProbe {

struct Outcome {
    enum class Case { unreachable, failed, reply, timeout };
    Case kind = Case::timeout;
    // unreachable: the ICMP code byte.
    int code = 0;
    // failed: why.
    std::string failure;

    static Outcome unreachable(int code) { return {Case::unreachable, code, {}}; }
    static Outcome failed(std::string why) { return {Case::failed, 0, std::move(why)}; }
    static Outcome reply() { return {Case::reply, 0, {}}; }
    static Outcome timeout() { return {Case::timeout, 0, {}}; }
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

struct Result {
    std::string host;
    Outcome outcome;
    // From the start of the ping to the moment the outcome was settled, on the continuous clock.
    std::int64_t milliseconds = 0;
    friend bool operator==(const Result&, const Result&) = default;
};

struct IPv4HeaderFields {
    std::size_t length = 0;
    std::array<std::uint8_t, 4> source{};
    std::array<std::uint8_t, 4> destination{};
};

// The internet checksum (RFC 1071); 0xFFFF for no bytes.
std::uint16_t checksum(std::span<const std::uint8_t> bytes);
// The 64-byte echo request: type 8, code 0, checksum, `identifier`, `sequence`, 56 zero bytes.
std::vector<std::uint8_t> echoRequest(std::uint16_t identifier, std::uint16_t sequence);
// A valid IPv4 header at `offset`; none otherwise.
std::optional<IPv4HeaderFields> ipv4Header(std::span<const std::uint8_t> bytes, std::size_t offset);
// The identifier and sequence number of an ICMP echo header at `offset` (8 bytes must follow).
std::pair<std::uint16_t, std::uint16_t> echoIdentity(std::span<const std::uint8_t> bytes, std::size_t offset);

// What a ping needs of the system. Called from the ping's worker threads, several at once.
class PingSystem {
public:
    virtual ~PingSystem() = default;
    virtual std::unique_ptr<platform::system::IcmpDatagramSocket> makeSocket() = 0;
    // Uniform in 1 to 65535.
    virtual std::uint16_t drawIdentifier() = 0;
    virtual platform::runtime::Clock& clock() = 0;

    // Live sockets, the system clock, a random identifier.
    static PingSystem& live();
};

// Blocking; `timeout` in seconds (finite). Never throws.
Result ping(const std::string& host, double timeout, PingSystem& system = PingSystem::live());

// Every host at once, each on a worker thread of its own; one result per host, in the order given.
// `system` outlives the probe.
asio::awaitable<std::vector<Result>> probe(std::vector<std::string> hosts, double timeout,
                                           PingSystem& system = PingSystem::live());

// Runs `work` on a worker thread of its own and returns its value to the caller's executor.
asio::awaitable<Result> waitingOffTheCaller(std::function<Result()> work);

// The IPv4 literals among the shared default probe targets, in their order.
std::vector<std::string> defaultHosts();

} // namespace muvelo::ICMPEchoProbe
