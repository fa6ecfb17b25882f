#pragma once

// Reads packets that netfilter queued to user space (NFQUEUE) and answers each with a verdict: one
// thread per queue, each on its own netlink socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace muvelo::platform::capture {

// A queued packet whose verdict comes later (NfQueueReader::answer): its queue and the kernel's id
// for it, of the reader's start it was read in, and its mark then, which a verdict may depend on.
struct QueueTicket {
    std::uint16_t queue = 0;
    std::uint32_t id = 0;
    std::uint64_t start = 0;
    std::uint32_t mark = 0;
};

struct QueuedPacket {
    std::uint16_t queue = 0;
    QueueTicket ticket;
    // The packet from its IP header on (at most the first 128 bytes).
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // The sending socket's owner, when the kernel knew it.
    std::optional<std::uint32_t> uid;
    // The packet's mark as the rules left it (0: none).
    std::uint32_t mark = 0;
};

struct QueueVerdict {
    // `later`: the packet waits in the kernel until NfQueueReader::answer gives its verdict.
    enum Kind { accept, repeat, drop, later };
    Kind kind = accept;
    // The packet's new mark (none: unchanged).
    std::optional<std::uint32_t> mark;
    // The connection's new conntrack mark (none: unchanged).
    std::optional<std::uint32_t> conntrackMark;
};

class NfQueueReader {
public:
    // Called on the queue's thread; must answer without waiting: at once, or `later` for a verdict
    // given through answer() (every packet put off must be answered, or it waits until the stop).
    using Decide = std::function<QueueVerdict(const QueuedPacket&)>;

    NfQueueReader(std::uint16_t firstQueue, std::uint16_t queueCount, Decide decide);
    ~NfQueueReader();
    NfQueueReader(const NfQueueReader&) = delete;
    NfQueueReader& operator=(const NfQueueReader&) = delete;

    // Binds every queue and starts its thread. Throws ProviderError when a queue cannot be bound
    // (another reader holds it, or no CAP_NET_ADMIN).
    void start();
    void stop();
    // The verdict of a packet put off, from any thread. A ticket of an earlier start, or one given
    // after the stop, is passed over: the kernel let go of those packets when their queue closed.
    void answer(const QueueTicket& ticket, const QueueVerdict& verdict);

    // How long the longest decision now under way has taken (zero while none is): a queue whose
    // thread stays in one packet holds every packet behind it.
    std::chrono::steady_clock::duration longestDecisionUnderWay() const;
    // Returns once every packet being decided at the call has had its verdict sent (never while
    // the reader starts or stops).
    void awaitDecisionsUnderWay() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace muvelo::platform::capture
