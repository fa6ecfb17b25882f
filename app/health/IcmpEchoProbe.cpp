/*
 * Sends one ICMP echo request per host and sorts what comes back into a reply, an unreachable
 * code, a timeout or a failed call. `probe` adds a child task per host, which hands a blocking
 * `ping` to a detached thread and awaits its result. `ping` holds the socket from creation to
 * close, while `exchange` sends and then receives in a loop against a deadline counted from the
 * start of `ping`. Packets are matched by address, identifier and sequence number 1; one that fits
 * neither matcher is dropped and the wait goes on.
 */
#include "app/health/IcmpEchoProbe.h"

#include "platform/runtime/Continuation.h"
#include "platform/runtime/TaskGroup.h"
#include "platform/system/FileManager.h"
#include "shared/network/DataPlaneProbe.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace muvelo::ICMPEchoProbe {

namespace {

namespace rt = platform::runtime;
using platform::system::IcmpDatagramSocket;

constexpr std::size_t echoRequestSize = 64;
constexpr std::size_t pingReceiveBufferSize = 1500;

class LivePingSystem final : public PingSystem {
public:
    std::unique_ptr<IcmpDatagramSocket> makeSocket() override { return IcmpDatagramSocket::make(); }
    std::uint16_t drawIdentifier() override {
        // One generator per thread, since pings draw at the same time and a shared engine would
        // need a lock.
        thread_local std::mt19937 generator{std::random_device{}()};
        return std::uniform_int_distribution<int>(1, 65535)(generator);
    }
    rt::Clock& clock() override { return rt::Clock::system(); }
};

// Cuts toward zero: 1499.9 ms becomes 1499. In the deadline sum this leaves 1 ms to wait, so a
// ping can run slightly over its limit but does not give up early.
std::int64_t wholeMilliseconds(std::chrono::nanoseconds duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Does no bounds check: `at + 1` must lie inside `bytes`. The bytes 0x12 0x34 give 0x1234.
std::uint16_t readBigEndian(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint16_t((bytes[at] << 8) | bytes[at + 1]);
}

// The echo reply to our request from the host we pinged.
bool isOurReply(std::span<const std::uint8_t> datagram, IcmpDatagramSocket::IPv4 destination, std::uint16_t identifier) {
    // The datagram is expected to begin with its IP header, so the ICMP part starts at the
    // header's length: byte 20 when there are no options, which makes 28 bytes the shortest reply
    // accepted.
    const auto header = ipv4Header(datagram, 0);
    if (!header || header->source != destination) return false;
    const std::size_t h = header->length;
    // ICMP type 0 is the echo reply. The size test must come first, as `echoIdentity` reads up to
    // byte h + 7 unchecked.
    if (datagram.size() < h + 8 || datagram[h] != 0) return false;
    return echoIdentity(datagram, h) == std::pair<std::uint16_t, std::uint16_t>{identifier, 1};
}

// A destination-unreachable message quoting our request; its code.
std::optional<int> unreachableQuotingUs(std::span<const std::uint8_t> datagram, IcmpDatagramSocket::IPv4 destination,
                                        std::uint16_t identifier) {
    // The outer source is not compared, because a router on the way may send this message instead
    // of the pinged host. The quoted header's destination ties it to our ping.
    const auto header = ipv4Header(datagram, 0);
    if (!header) return std::nullopt;
    const std::size_t h = header->length;
    if (datagram.size() < h + 8 || datagram[h] != 3) return std::nullopt;
    // The quoted packet follows the 8-byte ICMP header. With two 20-byte IP headers it starts at
    // byte 28 and its echo header at 48, so at least 56 bytes are needed. A quote cut off after
    // that still counts.
    const auto inner = ipv4Header(datagram, h + 8);
    if (!inner || inner->destination != destination) return std::nullopt;
    const std::size_t at = h + 8 + inner->length;
    // Type 8 is the echo request, the only kind of packet this code sends.
    if (datagram.size() < at + 8 || datagram[at] != 8) return std::nullopt;
    if (echoIdentity(datagram, at) != std::pair<std::uint16_t, std::uint16_t>{identifier, 1}) return std::nullopt;
    return datagram[h + 1];
}

Outcome failedCall(const char* step, int error) {
    return Outcome::failed(std::string(step) + ": " + platform::system::errorText(error));
}

// The ping after the socket was opened; the caller closes it.
Outcome exchange(IcmpDatagramSocket& socket, IcmpDatagramSocket::IPv4 destination, double timeout, PingSystem& system,
                 std::chrono::nanoseconds start) {
    // Must precede the send; a failure here is reported under the same "socket" step as a failed
    // open.
    if (const int error = socket.suppressBrokenPipe()) return failedCall("socket", error);
    const std::uint16_t drawn = system.drawIdentifier();
    if (const int error = socket.sendTo(echoRequest(drawn, 1), destination, drawn)) return failedCall("send", error);
    // The kernel may have put another identifier in the request: replies carry that one.
    const std::uint16_t identifier = socket.identifier();
    // The time since `start` counts against the limit, including the opening of the socket. A
    // timeout of 1.5 gives 1500 ms; one below 0.001 gives 0, so the request is sent and the ping
    // times out without waiting.
    const std::int64_t limit = static_cast<std::int64_t>(timeout * 1000);
    std::vector<std::uint8_t> buffer(pingReceiveBufferSize);
    rt::Clock& clock = system.clock();
    for (;;) {
        // Computed afresh on each round, so unrelated packets and interrupted waits use up the
        // deadline instead of extending it.
        const std::int64_t remaining = limit - wholeMilliseconds(clock.now(rt::ClockKind::continuous) - start);
        if (remaining <= 0) return Outcome::timeout();
        int error = 0;
        // The cap keeps the value within an int. A longer limit is waited out in several rounds,
        // as a timed-out wait only leads back to the deadline check.
        const auto waited = socket.wait(int(std::min<std::int64_t>(remaining, 1 << 30)), error);
        if (waited == IcmpDatagramSocket::Wait::interrupted || waited == IcmpDatagramSocket::Wait::timedOut) continue;
        if (waited == IcmpDatagramSocket::Wait::failed) return failedCall("poll", error);
        const long got = socket.receive(buffer, error);
        if (got < 0) return failedCall("recv", error);
        // Only the bytes just received are viewed; the rest of the buffer may hold an earlier
        // packet.
        const std::span<const std::uint8_t> datagram(buffer.data(), std::size_t(got));
        if (isOurReply(datagram, destination, identifier)) return Outcome::reply();
        if (auto code = unreachableQuotingUs(datagram, destination, identifier)) return Outcome::unreachable(*code);
    }
}

} // namespace

PingSystem& PingSystem::live() {
    // Never deleted, so detached ping threads can still use it while the process's static objects
    // are being destroyed.
    static LivePingSystem* system = new LivePingSystem();
    return *system;
}

// Adds the bytes as big-endian 16-bit words, folds the carries back in and inverts. An odd last
// byte counts as the high half of a word: a lone 0x01 adds 0x0100 and gives 0xFEFF.
std::uint16_t checksum(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const std::uint32_t high = bytes[i];
        const std::uint32_t low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        sum += (high << 8) | low;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(~sum);
}

std::vector<std::uint8_t> echoRequest(std::uint16_t identifier, std::uint16_t sequence) {
    std::vector<std::uint8_t> request(echoRequestSize, 0);
    request[0] = 8;
    request[4] = std::uint8_t(identifier >> 8);
    request[5] = std::uint8_t(identifier);
    request[6] = std::uint8_t(sequence >> 8);
    request[7] = std::uint8_t(sequence);
    // Taken while bytes 2 and 3 are still zero, as the checksum is defined over a zero checksum
    // field. Identifier 0x1234 and sequence 1 sum to 0x0800 + 0x1234 + 0x0001 = 0x1A35, so 0xE5CA
    // is stored.
    const std::uint16_t sum = checksum(request);
    request[2] = std::uint8_t(sum >> 8);
    request[3] = std::uint8_t(sum);
    return request;
}

std::optional<IPv4HeaderFields> ipv4Header(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // The offset is compared first; otherwise the unsigned subtraction would wrap and let a short
    // buffer pass.
    if (offset > bytes.size() || bytes.size() - offset < 20) return std::nullopt;
    const std::uint8_t first = bytes[offset];
    if ((first >> 4) != 4) return std::nullopt;
    // The low four bits count 4-byte words: 0x45 means 20 bytes, 0x46 means 24 with options, and
    // 0x44 is refused because 16 is below the minimum.
    const std::size_t length = std::size_t(first & 0x0F) * 4;
    if (length < 20 || bytes.size() - offset < length) return std::nullopt;
    IPv4HeaderFields fields;
    fields.length = length;
    std::copy_n(bytes.begin() + offset + 12, 4, fields.source.begin());
    std::copy_n(bytes.begin() + offset + 16, 4, fields.destination.begin());
    return fields;
}

std::pair<std::uint16_t, std::uint16_t> echoIdentity(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return {readBigEndian(bytes, offset + 4), readBigEndian(bytes, offset + 6)};
}

Result ping(const std::string& host, double timeout, PingSystem& system) {
    rt::Clock& clock = system.clock();
    const std::chrono::nanoseconds start = clock.now(rt::ClockKind::continuous);
    // Reads the clock when called, so the closing of the socket is part of the reported time.
    const auto settled = [&](Outcome outcome) {
        return Result{host, std::move(outcome), wholeMilliseconds(clock.now(rt::ClockKind::continuous) - start)};
    };
    const auto destination = platform::system::parseIPv4Text(host);
    if (!destination) return settled(Outcome::failed("not an IPv4 address"));
    std::unique_ptr<IcmpDatagramSocket> socket = system.makeSocket();
    if (const int error = socket->open()) {
        socket->close();
        return settled(failedCall("socket", error));
    }
    Outcome outcome = exchange(*socket, *destination, timeout, system, start);
    socket->close();
    return settled(std::move(outcome));
}

// `work` must not throw: an exception that leaves a `std::thread` function ends the process
// through `std::terminate`.
asio::awaitable<Result> waitingOffTheCaller(std::function<Result()> work) {
    // The blocking wait holds a thread of its own, so a burst of n hosts holds n threads for the timeout.
    auto start = [&work](rt::Continuation<Result> resume) {
        // The thread takes `work` by move, so `start` can be run only once.
        std::thread([resume, work = std::move(work)] { resume.resume(work()); }).detach();
    };
    co_return co_await rt::withCheckedContinuation<Result>(start, "ICMPEchoProbe.waitingOffTheCaller");
}

asio::awaitable<std::vector<Result>> probe(std::vector<std::string> hosts, double timeout, PingSystem& system) {
    using Indexed = std::pair<std::size_t, Result>;
    std::vector<Indexed> done = co_await rt::withThrowingTaskGroup<Indexed>(
        [&](rt::TaskGroup<Indexed>& group) -> asio::awaitable<std::vector<Indexed>> {
            for (std::size_t i = 0; i < hosts.size(); ++i) {
                // The index travels with the result because children finish in any order. If the
                // second of two hosts answers first, (1, …) is collected before (0, …) and the
                // sort below puts them right. The host is copied into the child.
                group.add([i, host = hosts[i], timeout, &system]() -> asio::awaitable<Indexed> {
                    std::function<Result()> work = [host, timeout, &system] { return ping(host, timeout, system); };
                    Result result = co_await waitingOffTheCaller(std::move(work));
                    co_return Indexed{i, std::move(result)};
                });
            }
            std::vector<Indexed> collected;
            for (;;) {
                auto next = co_await group.next();
                if (!next) break;
                collected.push_back(std::move(*next));
            }
            co_return collected;
        });
    std::sort(done.begin(), done.end(), [](const Indexed& a, const Indexed& b) { return a.first < b.first; });
    std::vector<Result> results;
    results.reserve(done.size());
    for (Indexed& entry : done) results.push_back(std::move(entry.second));
    co_return results;
}

std::vector<std::string> defaultHosts() {
    std::vector<std::string> hosts;
    for (const ProbeTarget& target : ProbeTarget::defaultTargets()) {
        // Names are left out because `ping` resolves nothing and would settle them as failed.
        if (platform::system::parseIPv4Text(target.host)) hosts.push_back(target.host);
    }
    return hosts;
}

} // namespace muvelo::ICMPEchoProbe
