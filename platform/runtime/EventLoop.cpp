#include "platform/runtime/EventLoop.h"
#include "platform/runtime/SerialQueue.h"

#include "platform/foundation/ThreadSignalStack.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace muvelo::platform::runtime {

namespace {

// A small kernel file's text; cgroup and proc files of interest here are far below the bound.
std::optional<std::string> kernelFileText(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text(16 * 1024, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(filled);
    return text;
}

// The first word of `text`, which is left holding what follows it.
std::string_view takeWord(std::string_view& text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) return text = {};
    text.remove_prefix(first);
    const std::string_view word = text.substr(0, text.find_first_of(" \t\n"));
    text.remove_prefix(word.size());
    return word;
}

// The fewest processors the quotas of `directory` and of each cgroup above it up to `root` keep busy.
// A cgroup's limit binds everything below it, so the tightest on the way up is the one that counts.
template <class QuotaAt>
std::optional<std::size_t> tightestQuota(const std::string& root, std::string directory, QuotaAt quotaAt) {
    std::optional<std::size_t> tightest;
    for (int depth = 0; depth < 64; ++depth) {
        if (auto q = quotaAt(root + directory)) tightest = std::min(tightest.value_or(*q), *q);
        if (directory.empty() || directory == "/") break;
        const auto slash = directory.find_last_of('/');
        directory.erase(slash == std::string::npos ? 0 : slash);
    }
    return tightest;
}

std::optional<std::size_t> cgroupQuotaProcessors() {
    const auto cgroups = kernelFileText("/proc/self/cgroup");
    if (!cgroups) return std::nullopt;
    std::optional<std::size_t> tightest;
    const auto take = [&](std::optional<std::size_t> q) {
        if (q) tightest = std::min(tightest.value_or(*q), *q);
    };
    std::string_view rest = *cgroups;
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        // "hierarchy:controllers:path"; the path itself may hold colons.
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (line.substr(0, first) == "0" && controllers.empty()) {
            take(tightestQuota("/sys/fs/cgroup", path, [](const std::string& dir) -> std::optional<std::size_t> {
                const auto text = kernelFileText(dir + "/cpu.max");
                if (!text) return std::nullopt;
                std::string_view words = *text;
                const std::string_view quota = takeWord(words);
                return processorsOfQuota(quota, takeWord(words));
            }));
            continue;
        }
        bool hasCPU = false;
        for (std::string_view names = controllers; !names.empty();) {
            const std::string_view name = names.substr(0, names.find(','));
            hasCPU = hasCPU || name == "cpu";
            names.remove_prefix(std::min(names.size(), name.size() + 1));
        }
        if (!hasCPU) continue;
        take(tightestQuota("/sys/fs/cgroup/cpu", path, [](const std::string& dir) -> std::optional<std::size_t> {
            const auto quota = kernelFileText(dir + "/cpu.cfs_quota_us");
            const auto period = kernelFileText(dir + "/cpu.cfs_period_us");
            if (!quota || !period) return std::nullopt;
            std::string_view quotaText = *quota, periodText = *period;
            return processorsOfQuota(takeWord(quotaText), takeWord(periodText));
        }));
    }
    return tightest;
}

std::size_t affinityProcessors() {
    // Masks grow until one holds every processor the kernel knows of.
    for (std::size_t processors = 1024; processors <= 1 << 20; processors *= 2) {
        cpu_set_t* set = CPU_ALLOC(processors);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(processors);
        const bool read = ::sched_getaffinity(0, size, set) == 0;
        const int count = read ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (read) return static_cast<std::size_t>(std::max(1, count));
        if (errno != EINVAL) break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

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
            giveThreadSignalStack();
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
        std::size_t n = std::max<std::size_t>(2, processorsAllowed());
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

std::optional<std::size_t> processorsOfQuota(std::string_view quota, std::string_view period) {
    long long q = 0, p = 0;
    const auto number = [](std::string_view text, long long& value) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && end == text.data() + text.size();
    };
    if (!number(quota, q) || !number(period, p) || q <= 0 || p <= 0) return std::nullopt;
    return static_cast<std::size_t>(std::max<long long>(1, (q + p - 1) / p));
}

std::size_t processorsAllowed() {
    const std::size_t allowed = affinityProcessors();
    if (const auto quota = cgroupQuotaProcessors()) return std::max<std::size_t>(1, std::min(allowed, *quota));
    return allowed;
}

std::size_t EventLoop::count() {
    return loopSet().loops.size();
}

asio::any_io_executor EventLoop::next() {
    auto& set = loopSet();
    std::size_t i = set.turn.fetch_add(1, std::memory_order_relaxed) % set.loops.size();
    return set.loops[i]->context.get_executor();
}

std::vector<asio::any_io_executor> EventLoop::each() {
    std::vector<asio::any_io_executor> all;
    for (const auto& loop : loopSet().loops) all.emplace_back(loop->context.get_executor());
    return all;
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
