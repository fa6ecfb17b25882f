#include "platform/runtime/EventLoop.h"
#include "platform/runtime/SerialQueue.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::runtime {

namespace {

struct EventLoopSet {
    struct Loop {
        asio::io_context context{1};  // one thread: asio may skip its locks
        // asio makes a context's epoll, wake-up and timer descriptors with its first socket or timer;
        // made then, in a handler at the descriptor limit, their failure would end the process.
        asio::steady_timer descriptorsMadeNow{context};
        asio::executor_work_guard<asio::io_context::executor_type> keepAlive{context.get_executor()};
        std::thread thread;
        SerialQueue queue{"com.ravik.Muvelo.event-loop", context.get_executor()};
    };

    // Starts `loop`'s thread, named `name`.
    static void run(Loop* loop, std::string name) {
        loop->thread = std::thread([loop, name = std::move(name)] {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            currentLoop = loop;
            loop->context.run();
        });
    }
    static void stop(Loop& loop) {
        loop.keepAlive.reset();
        loop.context.stop();
    }
    static void join(Loop& loop) {
        if (loop.thread.joinable() && loop.thread.get_id() != std::this_thread::get_id()) loop.thread.join();
    }

    EventLoopSet() {
        // Loops free and take 64 KiB buffers at line rate. With the allocator's defaults a loop's
        // heap is trimmed whenever two of them at its top are free (its trim threshold stays at
        // 128 KiB, as no buffer is large enough to be mapped and raise it), so every next buffer is
        // faulted in again: a sender of fresh buffers ran at a tenth of its rate. A fixed threshold
        // of 1 MiB keeps a few buffers' worth at the top of each heap (more held back more memory).
        mallopt(M_TRIM_THRESHOLD, 1 << 20);
        std::size_t n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
        for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
        for (std::size_t i = 0; i < n; ++i) run(loops[i].get(), "muvelo-loop-" + std::to_string(i % 1000));
    }
    void stop() {
        for (auto& loop : loops) stop(*loop);
        for (auto& loop : loops) join(*loop);
    }

    static inline thread_local Loop* currentLoop = nullptr;
    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<std::size_t> turn{0};
};

std::atomic<EventLoopSet*> loopSetMade{nullptr};

// Loops of their own, kept for the process like the set.
std::mutex ownLoopsLock;
std::vector<EventLoopSet::Loop*>& ownLoops() {
    static auto* made = new std::vector<EventLoopSet::Loop*>;
    return *made;
}

EventLoopSet& loopSet() {
    static EventLoopSet* set = [] {
        auto* made = new EventLoopSet;
        loopSetMade.store(made, std::memory_order_release);
        return made;
    }();
    return *set;
}

}  // namespace

std::size_t EventLoop::count() {
    return loopSet().loops.size();
}

asio::any_io_executor EventLoop::next() {
    auto& set = loopSet();
    std::size_t i = set.turn.fetch_add(1, std::memory_order_relaxed) % set.loops.size();
    return set.loops[i]->context.get_executor();
}

std::optional<asio::any_io_executor> EventLoop::current() {
    if (auto* loop = EventLoopSet::currentLoop) return asio::any_io_executor(loop->context.get_executor());
    return std::nullopt;
}

asio::any_io_executor EventLoop::ofItsOwn(const std::string& threadName) {
    auto* loop = new EventLoopSet::Loop;
    EventLoopSet::run(loop, threadName);
    std::lock_guard lock(ownLoopsLock);
    ownLoops().push_back(loop);
    return loop->context.get_executor();
}

void stopEventLoops() {
    if (auto* set = loopSetMade.load(std::memory_order_acquire)) set->stop();
    std::vector<EventLoopSet::Loop*> own;
    {
        std::lock_guard lock(ownLoopsLock);
        own = ownLoops();
    }
    for (auto* loop : own) EventLoopSet::stop(*loop);
    for (auto* loop : own) EventLoopSet::join(*loop);
}

SerialQueue EventLoop::sharedQueue(const asio::any_io_executor& loop) {
    auto& context = asio::query(loop, asio::execution::context);
    for (const auto& l : loopSet().loops)
        if (&l->context == &context) return l->queue;
    return SerialQueue("com.ravik.Muvelo.event-loop", loop);
}

std::optional<asio::any_io_executor> EventLoop::loopOf(const asio::any_io_executor& executor) {
    // Without loops made, nothing runs on one; asking must not start them.
    auto* set = loopSetMade.load(std::memory_order_acquire);
    if (!set || !executor) return std::nullopt;
    auto& context = asio::query(executor, asio::execution::context);
    for (const auto& l : set->loops)
        if (&l->context == &context) return asio::any_io_executor(l->context.get_executor());
    return std::nullopt;
}

asio::any_io_executor EventLoop::currentOrNext() {
    if (auto loop = current()) return *loop;
    return next();
}

}  // namespace muvelo::platform::runtime
