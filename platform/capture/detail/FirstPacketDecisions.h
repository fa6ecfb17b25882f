#pragma once

// Each captured flow decided once, with its owner when it can be found: the first packets of one app
// socket (a SYN sent again while the first still waits in a queue, a socket's datagrams to new
// destinations) share one decision instead of each making its own, and a flow whose socket is there
// but whose program was not found is looked at again, at growing intervals up to a deadline, while
// its packets wait in the kernel; the queue's thread goes on with other flows meanwhile. Only then is
// the flow decided without an owner. MuveloCore's capture and MuveloFilter's queue decide alike.

#include "platform/capture/NfQueueReader.h"
#include "platform/capture/SocketAttribution.h"
#include "platform/capture/detail/QueuedPacketAddresses.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace muvelo::platform::capture::detail {

// What one look at a flow found: the app's socket (none: sock_diag knows no such socket any more),
// and, when it is there, what the search for its program found.
struct FlowLook {
    std::optional<system::SocketInfo> socket;
    SocketAttribution who;

    // A program holds the socket, its token was read and it is not exiting: the flow can be decided
    // as its own.
    bool ownerFound() const {
        return who.processID.has_value() && who.metaData.sourceAppAuditToken.has_value() && !who.ownerEnding;
    }
    // Nobody will ever send on it: the socket is gone, or closed by its program.
    bool ended() const { return !socket || socket->inode == 0 || who.socketEnded; }
};

// A look at the flow of a queued packet: the app's socket (`found` when it was read already, else by
// the packet's addresses), then the program holding it, whose search ends once a TCP socket is gone.
// The app's own address goes with the flow whatever was found, also from a socket that is gone (a
// datagram's replies are sent as coming to it).
FlowLook lookAtFlow(int protocol, const QueuedPacketAddresses& packet, const system::IdentitySource* identity,
                    AttributionCaches& caches, system::SocketOwnerCache::EntryBudget budget,
                    std::optional<std::optional<system::SocketInfo>> found = std::nullopt);

struct FirstPacketDecisionsOptions {
    // How long a flow whose program was not found waits for it; its first look again comes after
    // `firstRetry`, each later one after twice the wait before.
    std::chrono::milliseconds ownerDeadline{300};
    std::chrono::milliseconds firstRetry{5};
    // Flows waiting at once; beyond it a flow whose program was not found is decided at once.
    std::size_t waitingLimit = 4096;
    // Decisions remembered at once (the oldest go first): a few seconds of a busy machine's new
    // connections, a few MiB.
    std::size_t rememberedLimit = 16384;
};

// Where the decisions wait and what time it is: a thread of its own live, a hand-driven one in tests.
class DecisionTimer {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~DecisionTimer() = default;
    virtual Clock::time_point now() const = 0;
    // `work` runs once, at `when` or soon after, off the caller's thread; never after stop().
    virtual void at(Clock::time_point when, std::function<void()> work) = 0;
    virtual void stop() = 0;

    // One thread that runs the work as it falls due.
    static std::unique_ptr<DecisionTimer> thread();
};

class FirstPacketDecisions {
public:
    // Looks at the flow: its socket, then its program.
    using Look = std::function<FlowLook()>;
    // The flow's verdict from what a look found; `look.ownerFound()` false: its program could not be
    // found (or the socket ended). Runs on the queue's thread or the timer's.
    using Decide = std::function<QueueVerdict(const FlowLook& look)>;
    // A verdict put off, given now.
    using Answer = std::function<void(const QueueTicket&, const QueueVerdict&)>;

    FirstPacketDecisions(FirstPacketDecisionsOptions options, std::unique_ptr<DecisionTimer> timer, Answer answer);
    ~FirstPacketDecisions();
    FirstPacketDecisions(const FirstPacketDecisions&) = delete;
    FirstPacketDecisions& operator=(const FirstPacketDecisions&) = delete;

    // The verdict of a first packet of the flow `key` names (its app socket, and for TCP its peer):
    // the decision already made for the same socket (by its cookie), `later` when its decision is
    // still under way or put off (the packet is answered then), else the decision made now. A
    // decision is remembered for `remember` (none: only while it is made, for a flow whose later
    // packets are answered from elsewhere).
    QueueVerdict decide(const std::string& key, const QueueTicket& ticket, std::chrono::milliseconds remember,
                        Look look, Decide decide);

    // Ends the waits: what still waits is not answered (the queue is closing, which lets go of its
    // packets). Nothing is put off after it.
    void stop();

    // Flows waiting for their program now (for tests and logs).
    std::size_t waiting() const;

private:
    struct Entry {
        std::uint64_t cookie = 0;
        std::chrono::milliseconds remember{};
        // Put off: its look and decision are kept for the tries to come.
        bool waiting = false;
        bool decided = false;
        QueueVerdict verdict;
        std::vector<QueueTicket> tickets;
        Look look;
        Decide decide;
        DecisionTimer::Clock::time_point deadline{};
        DecisionTimer::Clock::duration interval{};
        DecisionTimer::Clock::time_point forgetAt{};
        std::uint64_t serial = 0;
    };

    // A decision made: kept for its later packets, its waiting packets answered.
    void settle(const std::string& key, std::uint64_t serial, const QueueVerdict& verdict);
    void retry(const std::string& key, std::uint64_t serial);
    // With the lock held: drops what is past its time, then the oldest decided entries over the limit.
    void prune(DecisionTimer::Clock::time_point now);

    const FirstPacketDecisionsOptions options_;
    std::unique_ptr<DecisionTimer> timer_;
    const Answer answer_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    // Decided entries by when they are forgotten, with the serial that was decided.
    std::multimap<DecisionTimer::Clock::time_point, std::pair<std::string, std::uint64_t>> forgetting_;
    std::size_t waiting_ = 0;
    std::uint64_t serials_ = 0;
    bool stopped_ = false;
};

} // namespace muvelo::platform::capture::detail
