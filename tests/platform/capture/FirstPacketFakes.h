#pragma once

// Fakes of the first packets' decisions for their tests: a timer the test moves on by hand, and looks
// at a flow written by the test.

#include "platform/capture/detail/FirstPacketDecisions.h"
#include "platform/system/AuditToken.h"

#include <netinet/in.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace muvelo::platform::capture::detail::decisionfakes {

using Clock = DecisionTimer::Clock;

// Work runs only when the test moves the time on; nothing runs on a thread of its own.
class HandTimer final : public DecisionTimer {
public:
    Clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void at(Clock::time_point when, std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        if (!stopped_) due_.emplace(when, std::move(work));
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        due_.clear();
    }
    // Moves the time on by `by`, running what falls due on the way, in order.
    void advance(Clock::duration by) {
        const Clock::time_point until = now() + by;
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (due_.empty() || due_.begin()->first > until) break;
                now_ = std::max(now_, due_.begin()->first);
                work = std::move(due_.begin()->second);
                due_.erase(due_.begin());
            }
            work();
        }
        std::lock_guard lock(mutex_);
        now_ = until;
    }
    std::size_t scheduled() const {
        std::lock_guard lock(mutex_);
        return due_.size();
    }

private:
    mutable std::mutex mutex_;
    Clock::time_point now_{};
    std::multimap<Clock::time_point, std::function<void()>> due_;
    bool stopped_ = false;
};

// What the looks find, in turn: each look takes the next, the last one stays.
struct Sightings {
    std::deque<FlowLook> ahead;
    std::size_t looks = 0;
    FlowLook next() {
        ++looks;
        FlowLook look = ahead.front();
        if (ahead.size() > 1) ahead.pop_front();
        return look;
    }
};

inline system::SocketInfo socketWith(std::uint64_t cookie, std::uint64_t inode = 900) {
    system::SocketInfo socket;
    socket.protocol = IPPROTO_TCP;
    socket.cookie = cookie;
    socket.inode = inode;
    return socket;
}

inline FlowLook owned(std::uint64_t cookie, system::ProcessID pid = 4242) {
    FlowLook look;
    look.socket = socketWith(cookie);
    look.who.processID = pid;
    Bytes token(system::auditToken::size, 1);
    system::auditToken::setWord(token, system::auditToken::processID, static_cast<std::uint32_t>(pid));
    look.who.metaData.sourceAppAuditToken = token;
    return look;
}
inline FlowLook unowned(std::uint64_t cookie) {
    FlowLook look;
    look.socket = socketWith(cookie);
    return look;
}
inline FlowLook ownerEnding(std::uint64_t cookie) {
    FlowLook look = owned(cookie);
    look.who.ownerEnding = true;
    return look;
}
inline FlowLook gone() { return FlowLook{}; }

// A verdict put off, as it was given.
struct Answered {
    QueueTicket ticket;
    QueueVerdict verdict;
};

inline bool sameVerdict(const QueueVerdict& a, const QueueVerdict& b) {
    return a.kind == b.kind && a.mark == b.mark && a.conntrackMark == b.conntrackMark;
}

} // namespace muvelo::platform::capture::detail::decisionfakes
