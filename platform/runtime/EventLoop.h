#pragma once

#include "platform/runtime/Awaitable.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo::platform::runtime {

class SerialQueue;

// Per-thread event loops: max(2, processorsAllowed()) loops, each an io_context run by one thread of
// its own. Everything pinned to one loop (a connection's sockets, both sides of a relay, the serial
// queue given to them) runs on one thread, so handing work between them never crosses threads.
//
//   SerialQueue queue("com.ravik.Muvelo.relay", EventLoop::next());   // a queue pinned to a loop
//
// Work on a loop must not block: it holds up everything else pinned there.
class EventLoop {
public:
    static std::size_t count();
    // The executor of one loop, taking the loops in turn.
    static asio::any_io_executor next();
    // The executor of every loop of the set, once each, in a fixed order.
    static std::vector<asio::any_io_executor> each();
    // The loop of the calling thread, when it is a loop's thread.
    static std::optional<asio::any_io_executor> current();
    // The loop of the calling thread when there is one, else the next.
    static asio::any_io_executor currentOrNext();
    // The loop that `executor` runs its work on (a loop's own executor, a strand or a task over one);
    // none for any other executor.
    static std::optional<asio::any_io_executor> loopOf(const asio::any_io_executor& executor);
    // One serial queue per loop, for owners on it whose work must run serially (connections): the
    // loop runs one thread, so a queue each would order nothing more, while one queue lets work of
    // one owner complete into another's directly. A new queue over `loop` when it is no loop.
    static SerialQueue sharedQueue(const asio::any_io_executor& loop);
    // A loop apart from the set, with a thread of its own named `threadName` (at most 15 characters
    // are kept), for one kind of owner that should neither share a set loop nor make the whole set;
    // current() knows it on its thread. It lives as long as the process, like the set.
    static asio::any_io_executor ofItsOwn(const std::string& threadName);
};

// The processors this process may keep busy at once: those its affinity mask allows, fewer when its
// cgroup's CPU quota (or an ancestor's) allows less; at least one. A machine's count overstates it in
// a container or under taskset, and loops beyond it only take turns on the same processors.
std::size_t processorsAllowed();
// What a CPU quota of `quota` microseconds per `period` keeps busy, rounded up: cgroup v2's cpu.max
// holds the two words, v1's cpu.cfs_quota_us and cpu.cfs_period_us one each. None when unlimited
// ("max", -1) or unreadable.
std::optional<std::size_t> processorsOfQuota(std::string_view quota, std::string_view period);

// The loops live as long as the process. This ends their threads (when they were ever started),
// letting the handler in progress finish; called at the end of main like stopSharedExecutors.
void stopEventLoops();

}  // namespace muvelo::platform::runtime
