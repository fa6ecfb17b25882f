#include "platform/runtime/MainQueue.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <memory>
#include <mutex>

namespace muvelo::platform::runtime {
namespace {

asio::io_context& mainContext() {
    // Never destroyed: work may still be posted to it while the process exits.
    static asio::io_context& context = *new asio::io_context(1);
    return context;
}

// Made once and never destroyed: asio opens its signal pipe with the first set and closes it with the
// last, and a later set could then fail to open it when the descriptors have run out.
std::mutex signalsMutex;
asio::signal_set* stopSignalSet = nullptr;

std::mutex posterMutex;
std::shared_ptr<const MainQueue::Poster> installedPoster;
std::optional<MainQueue::DescriptorWatch> installedWatch;

// An executor that hands work to the installed poster.
class PosterExecutor {
public:
    explicit PosterExecutor(std::shared_ptr<const MainQueue::Poster> poster) noexcept : poster_(std::move(poster)) {}

    template <class F>
    void execute(F&& f) const {
        // The poster takes copyable work; asio's handlers are move-only.
        auto work = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
        (*poster_)([work] { (*work)(); });
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept { return mainContext(); }

    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }

    PosterExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    friend bool operator==(const PosterExecutor& a, const PosterExecutor& b) noexcept {
        return a.poster_ == b.poster_;
    }
    friend bool operator!=(const PosterExecutor& a, const PosterExecutor& b) noexcept { return !(a == b); }

private:
    std::shared_ptr<const MainQueue::Poster> poster_;
};

} // namespace

void MainQueue::install(Poster poster, DescriptorWatch watch) {
    std::lock_guard lock(posterMutex);
    installedPoster = poster ? std::make_shared<const Poster>(std::move(poster)) : nullptr;
    if (installedPoster && watch.watch && watch.isCurrent) installedWatch = std::move(watch);
    else installedWatch.reset();
}

std::optional<MainQueue::DescriptorWatch> MainQueue::descriptorWatch() {
    std::lock_guard lock(posterMutex);
    return installedWatch;
}

asio::any_io_executor MainQueue::executor() {
    std::lock_guard lock(posterMutex);
    if (installedPoster) {
        return PosterExecutor(installedPoster);
    }
    return mainContext().get_executor();
}

void MainQueue::async(std::function<void()> work) {
    asio::post(executor(), std::move(work));
}

void MainQueue::catchStopSignals(std::initializer_list<int> stopSignals) {
    std::lock_guard lock(signalsMutex);
    if (!stopSignalSet) stopSignalSet = new asio::signal_set(mainContext());
    for (int signal : stopSignals) {
        stopSignalSet->add(signal);
    }
}

int MainQueue::run(std::initializer_list<int> stopSignals) {
    catchStopSignals(stopSignals);
    auto& context = mainContext();
    context.restart();
    auto caught = std::make_shared<int>(0);
    stopSignalSet->async_wait([caught, &context](const asio::error_code& error, int signal) {
        if (!error) {
            *caught = signal;
            context.stop();
        }
    });
    auto keepRunning = asio::make_work_guard(context);
    context.run();
    // A second signal while the caller shuts down acts as it would have before: it may end a stuck shutdown.
    std::lock_guard lock(signalsMutex);
    stopSignalSet->cancel();
    stopSignalSet->clear();
    return *caught;
}

void MainQueue::stop() {
    mainContext().stop();
}

} // namespace muvelo::platform::runtime
