#include "platform/runtime/Executor.h"

#include "platform/foundation/ThreadSignalStack.h"

#include <algorithm>
#include <atomic>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>
#include <vector>

namespace muvelo::platform::runtime {

struct Executor::Impl {
    std::string label;
    asio::io_context context;
    // Its epoll, wake-up and timer descriptors now, not with the first timer at the descriptor limit.
    asio::steady_timer descriptorsMadeNow{context};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepAlive;
    std::vector<std::thread> threads;
};

Executor::Executor(std::string label, std::size_t threads, int niceness) : impl_(std::make_unique<Impl>()) {
    impl_->label = std::move(label);
    impl_->keepAlive.emplace(impl_->context.get_executor());
    for (std::size_t i = 0; i < threads; ++i) {
        impl_->threads.emplace_back([this, i, niceness] {
            // Linux thread names are limited to 15 characters.
            std::string name = ("muvelo-" + impl_->label).substr(0, 12) + "-" + std::to_string(i % 100);
            pthread_setname_np(pthread_self(), name.c_str());
            giveThreadSignalStack();
            if (niceness != 0) {
                // On Linux the nice value is per thread.
                setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceness);
            }
            impl_->context.run();
        });
    }
}

Executor::~Executor() {
    stop();
}

void Executor::stop() {
    impl_->keepAlive.reset();
    impl_->context.stop();
    for (auto& thread : impl_->threads)
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

namespace {
std::atomic<Executor*> sharedMade{nullptr}, backgroundMade{nullptr};
}  // namespace

Executor& Executor::shared() {
    static Executor* executor = [] {
        // Connections' I/O runs on the event loops; what comes here is bookkeeping beside it. Each
        // post wakes one of the idle threads, so a thread per core cost every flow more hand-overs
        // (and their wake-ups) than the work they carried: a few are enough.
        auto* made = new Executor("shared", std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4), 0);
        sharedMade.store(made, std::memory_order_release);
        return made;
    }();
    return *executor;
}

Executor& Executor::background() {
    static Executor* executor = [] {
        auto* made = new Executor("background", 1, 10);
        backgroundMade.store(made, std::memory_order_release);
        return made;
    }();
    return *executor;
}

void stopSharedExecutors() {
    for (auto* made : {&sharedMade, &backgroundMade})
        if (Executor* e = made->load(std::memory_order_acquire)) e->stop();
}

asio::any_io_executor Executor::executor() const {
    return impl_->context.get_executor();
}

const std::string& Executor::label() const noexcept {
    return impl_->label;
}

std::size_t Executor::threadCount() const noexcept {
    return impl_->threads.size();
}

void Executor::async(std::function<void()> work) const {
    asio::post(impl_->context, std::move(work));
}

asio::any_io_executor makeStrand(const asio::any_io_executor& target) {
    // target<T>() does not check the type: compare target_type() first.
    if (target.target_type() == typeid(asio::io_context::executor_type))
        return asio::strand<asio::io_context::executor_type>(*target.target<asio::io_context::executor_type>());
    return asio::make_strand(target);
}

} // namespace muvelo::platform::runtime
