/*
 * Decides a flow on its first packet and lets packets that arrive meanwhile share the result. A
 * packet first looks up its socket, then joins the entry for that socket or creates one. If the
 * owner is missing, the timer repeats the look until it succeeds, the socket ends or the deadline
 * passes; settle then publishes the verdict and answers the parked tickets. Looks, decisions and
 * answers run without the lock, so each step finds its entry again by key and checks its serial.
 */
#include "platform/capture/detail/FirstPacketDecisions.h"

#include "platform/foundation/ThreadSignalStack.h"

#include <netinet/in.h>

#include <algorithm>

namespace muvelo::platform::capture::detail {

namespace {

// Keeps work sorted by due time and runs it on one thread, one piece at a time, so slow work
// delays whatever falls due behind it.
class ThreadDecisionTimer final : public DecisionTimer {
public:
    ThreadDecisionTimer() : thread_([this] { run(); }) {}
    ~ThreadDecisionTimer() override { stop(); }

    Clock::time_point now() const override { return Clock::now(); }

    void at(Clock::time_point when, std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        due_.emplace(when, std::move(work));
        wake_.notify_one();
    }

    // Drops work not yet started and waits for the piece that is running. Called from that work
    // itself it can't join its own thread, so the join is left to a later call, such as the
    // destructor's.
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ && !thread_.joinable()) return;
            stopping_ = true;
            due_.clear();
            wake_.notify_one();
        }
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    void run() {
        giveThreadSignalStack();
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (due_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const auto next = due_.begin()->first;
            if (Clock::now() < next) {
                // The wait can end early because at() added something sooner, so the loop reads
                // the earliest entry afresh instead of running the one it waited for.
                wake_.wait_until(lock, next);
                continue;
            }
            auto work = std::move(due_.begin()->second);
            due_.erase(due_.begin());
            // Work runs unlocked because a retry schedules its successor through at(), which takes
            // this mutex.
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::function<void()>> due_;
    bool stopping_ = false;
    // Declared last: the thread starts in the constructor and uses the members above at once.
    std::thread thread_;
};

// The cookie separates sockets that use the same addresses one after the other: flow "k" with
// cookie 7 becomes "k#7".
std::string onceKey(const std::string& key, std::uint64_t cookie) { return key + "#" + std::to_string(cookie); }

} // namespace

std::unique_ptr<DecisionTimer> DecisionTimer::thread() { return std::make_unique<ThreadDecisionTimer>(); }

FlowLook lookAtFlow(int protocol, const QueuedPacketAddresses& packet, const system::IdentitySource* identity,
                    AttributionCaches& caches, system::SocketOwnerCache::EntryBudget budget,
                    std::optional<std::optional<system::SocketInfo>> found) {
    FlowLook look;
    // An outer value holding an empty optional means the search was already made and found no
    // socket, so it isn't repeated.
    look.socket = found ? std::move(*found) : findAppSocket(protocol, packet.source, packet.destination);
    if (!look.socket || look.socket->inode == 0 || protocol != IPPROTO_TCP) {
        look.who = attributeFoundSocket(look.socket, packet.source, identity, caches, budget);
        return look;
    }
    look.who = attributeFoundSocket(look.socket, packet.source, identity, caches, budget,
                                    [&packet, inode = look.socket->inode] {
                                        return appSocketStillThere(packet.source, packet.destination, inode);
                                    });
    return look;
}

FirstPacketDecisions::FirstPacketDecisions(FirstPacketDecisionsOptions options, std::unique_ptr<DecisionTimer> timer,
                                           Answer answer)
    : options_(options), timer_(std::move(timer)), answer_(std::move(answer)) {}

FirstPacketDecisions::~FirstPacketDecisions() { stop(); }

// The flag is set first so that no flow is put off any more. The timer is stopped outside the lock
// because it may join a thread whose retry is waiting for mutex_.
void FirstPacketDecisions::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    timer_->stop();
}

std::size_t FirstPacketDecisions::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

QueueVerdict FirstPacketDecisions::decide(const std::string& flowKey, const QueueTicket& ticket,
                                          std::chrono::milliseconds remember, Look look, Decide decideFlow) {
    const FlowLook first = look();
    // A packet whose socket is gone is answered alone: nobody sends on it, whatever was decided.
    if (!first.socket) return decideFlow(first);
    const std::string key = onceKey(flowKey, first.socket->cookie);
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(mutex_);
        prune(timer_->now());
        if (const auto it = entries_.find(key); it != entries_.end()) {
            if (it->second.decided) return it->second.verdict;
            // The first packet's decision is still open, so this ticket is answered by settle.
            it->second.tickets.push_back(ticket);
            return {QueueVerdict::later, std::nullopt, std::nullopt};
        }
        Entry& entry = entries_[key];
        entry.cookie = first.socket->cookie;
        // A key can be erased and created again; the serial tells a late retry or settle that the
        // entry is no longer its own.
        entry.serial = serial = ++serials_;
        entry.remember = remember;
    }
    const bool putOff = !first.ownerFound() && !first.ended();
    if (putOff) {
        std::lock_guard lock(mutex_);
        // The entry made above still exists: prune erases decided entries only, and no retry has
        // been scheduled that could settle it.
        Entry& entry = entries_[key];
        if (!stopped_ && waiting_ < options_.waitingLimit) {
            const auto now = timer_->now();
            entry.tickets.push_back(ticket);
            entry.look = std::move(look);
            entry.decide = std::move(decideFlow);
            entry.deadline = now + options_.ownerDeadline;
            entry.interval = options_.firstRetry;
            entry.waiting = true;
            ++waiting_;
            timer_->at(std::min(now + options_.firstRetry, entry.deadline), [this, key, serial] { retry(key, serial); });
            return {QueueVerdict::later, std::nullopt, std::nullopt};
        }
    }
    // Reached when the owner is known, the socket has ended, the waiting limit is full or stop()
    // was called. This packet gets its verdict as the return value and its ticket is not stored,
    // so settle answers only those that joined meanwhile.
    const QueueVerdict verdict = decideFlow(first);
    settle(key, serial, verdict);
    return verdict;
}

void FirstPacketDecisions::retry(const std::string& key, std::uint64_t serial) {
    Look look;
    Decide decideFlow;
    std::uint64_t cookie = 0;
    DecisionTimer::Clock::time_point deadline;
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(key);
        if (it == entries_.end() || it->second.serial != serial || it->second.decided) return;
        // Copied rather than moved, since the entry needs both again if this try fails too.
        look = it->second.look;
        decideFlow = it->second.decide;
        cookie = it->second.cookie;
        deadline = it->second.deadline;
    }
    FlowLook again = look();
    // Another socket on the same addresses: the one this flow was is gone.
    if (again.socket && again.socket->cookie != cookie) again = FlowLook{};
    const auto now = timer_->now();
    if (!again.ownerFound() && !again.ended() && now < deadline) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(key);
        if (stopped_ || it == entries_.end() || it->second.serial != serial) return;
        // With the default 5 ms and 300 ms, and looks that take no time, the tries fall at 5, 15,
        // 35, 75 and 155 ms; the next would be at 315 and is pulled back to 300, where the flow is
        // decided with whatever was found.
        it->second.interval *= 2;
        const auto next = std::min(now + it->second.interval, deadline);
        timer_->at(next, [this, key, serial] { retry(key, serial); });
        return;
    }
    settle(key, serial, decideFlow(again));
}

void FirstPacketDecisions::settle(const std::string& key, std::uint64_t serial, const QueueVerdict& verdict) {
    std::vector<QueueTicket> tickets;
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(key);
        if (it == entries_.end() || it->second.serial != serial || it->second.decided) return;
        Entry& entry = it->second;
        // Taken in the same locked step that marks or erases the entry: a packet arriving later
        // sees the verdict or starts anew, so no ticket is added to a list already answered.
        tickets = std::move(entry.tickets);
        entry.tickets.clear();
        if (entry.waiting) --waiting_;
        entry.waiting = false;
        entry.look = nullptr;
        entry.decide = nullptr;
        // With nothing to remember, the entry goes at once and the socket's next packet is looked
        // at and decided afresh.
        if (entry.remember <= std::chrono::milliseconds::zero()) {
            entries_.erase(it);
        } else {
            entry.decided = true;
            entry.verdict = verdict;
            entry.forgetAt = timer_->now() + entry.remember;
            forgetting_.emplace(entry.forgetAt, std::pair{key, serial});
        }
    }
    for (const QueueTicket& ticket : tickets) answer_(ticket, verdict);
}

// Both loops walk forgetting_, which holds decided entries by expiry, so undecided ones stay even
// when they alone exceed the limit. With a limit of 2 and three decided entries, the one expiring
// soonest goes.
void FirstPacketDecisions::prune(DecisionTimer::Clock::time_point now) {
    const auto forget = [this](std::multimap<DecisionTimer::Clock::time_point,
                                             std::pair<std::string, std::uint64_t>>::iterator at) {
        const auto it = entries_.find(at->second.first);
        if (it != entries_.end() && it->second.serial == at->second.second && it->second.decided) entries_.erase(it);
        return forgetting_.erase(at);
    };
    while (!forgetting_.empty() && forgetting_.begin()->first <= now) forget(forgetting_.begin());
    while (entries_.size() > options_.rememberedLimit && !forgetting_.empty()) forget(forgetting_.begin());
}

} // namespace muvelo::platform::capture::detail
