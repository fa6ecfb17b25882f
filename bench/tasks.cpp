// What a task costs: heap bytes per waiting task (1,000 tasks on the shared executor, each parked on
// a one-shot continuation that is resumed once all are counted), the time of a round of 100 tasks
// spawned until each has ended and released its body, and the time of 10,000 awaits of a post onto
// the running coroutine's own executor. The reference, measured in the same run, is a bare asio
// co_spawn of the same body on the same executor (for the awaits, on a strand of it, as a task runs
// on one), which has no cancellation token; the ratios to it are printed at the end. The same again
// on one event loop, where a connection's tasks run.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <malloc.h>

#include "bench/BenchSupport.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/Continuation.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

namespace {

namespace rt = muvelo::platform::runtime;

constexpr std::size_t kWaitingTasks = 1000;
constexpr int kRoundTasks = 100;

double gTaskHeap = 0;       // heap bytes per waiting task
double gReferenceHeap = 0;  // the same for a bare co_spawn
double gLoopTaskHeap = 0, gLoopReferenceHeap = 0;  // the same two on a loop

double tasksHeapBytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// The continuations of the parked bodies, taken by the measuring thread.
class TasksParking {
public:
    explicit TasksParking(std::size_t expected) { parked_.reserve(expected); }

    void park(rt::Continuation<void> continuation) {
        std::lock_guard lock(mutex_);
        parked_.push_back(std::move(continuation));
        count_.fetch_add(1, std::memory_order_release);
        count_.notify_one();
    }

    void waitFor(std::size_t expected) {
        for (std::size_t seen = count_.load(std::memory_order_acquire); seen < expected;
             seen = count_.load(std::memory_order_acquire)) {
            count_.wait(seen);
        }
    }

    void resumeAll() {
        std::vector<rt::Continuation<void>> parked;
        {
            std::lock_guard lock(mutex_);
            parked.swap(parked_);
        }
        for (auto& continuation : parked) continuation.resume();
    }

private:
    std::mutex mutex_;
    std::vector<rt::Continuation<void>> parked_;
    std::atomic<std::size_t> count_{0};
};

// Counts down when the body holding it is destroyed, which is when its task or coroutine is done.
class TasksDoneSignal {
public:
    explicit TasksDoneSignal(std::atomic<int>& remaining) : remaining_(&remaining) {}
    TasksDoneSignal(TasksDoneSignal&& other) noexcept : remaining_(std::exchange(other.remaining_, nullptr)) {}
    TasksDoneSignal& operator=(TasksDoneSignal&&) = delete;
    ~TasksDoneSignal() {
        if (remaining_ && remaining_->fetch_sub(1, std::memory_order_acq_rel) == 1) remaining_->notify_one();
    }

private:
    std::atomic<int>* remaining_;
};

void waitUntilDone(std::atomic<int>& remaining) {
    for (int left = remaining.load(std::memory_order_acquire); left != 0; left = remaining.load(std::memory_order_acquire))
        remaining.wait(left);
}

// Heap bytes per body parked on its continuation, each started by `spawn`.
template <class Spawn>
double heapPerWaitingBody(Spawn spawn) {
    TasksParking parking(kWaitingTasks);
    std::atomic<int> remaining{static_cast<int>(kWaitingTasks)};
    const double before = tasksHeapBytes();
    for (std::size_t i = 0; i < kWaitingTasks; ++i) {
        spawn([&parking, done = TasksDoneSignal(remaining)]() -> asio::awaitable<void> {
            auto park = [&parking](rt::Continuation<void> continuation) { parking.park(std::move(continuation)); };
            co_await rt::withCheckedContinuation<void>(park, "bench.park");
        });
    }
    parking.waitFor(kWaitingTasks);
    const double perBody = (tasksHeapBytes() - before) / static_cast<double>(kWaitingTasks);
    parking.resumeAll();
    waitUntilDone(remaining);
    return perBody;
}

void spawnTask(auto body) {
    rt::Task<>::spawn(rt::Executor::shared().executor(), std::move(body));
}

void spawnBare(auto body) {
    asio::co_spawn(rt::Executor::shared().executor(), std::move(body), asio::detached);
}

// One loop of the set, the same for every benchmark: a connection's tasks run on one.
const asio::any_io_executor& benchLoop() {
    static const asio::any_io_executor loop = rt::EventLoop::next();
    return loop;
}

void spawnTaskOnALoop(auto body) {
    rt::Task<>::spawn(benchLoop(), std::move(body));
}

void spawnBareOnALoop(auto body) {
    asio::co_spawn(benchLoop(), std::move(body), asio::detached);
}

void BM_WaitingTaskHeap(benchmark::State& state) {
    for (auto _ : state) gTaskHeap = heapPerWaitingBody([](auto body) { spawnTask(std::move(body)); });
    state.counters["heap_per_task"] = gTaskHeap;
}

void BM_WaitingCoSpawnHeap(benchmark::State& state) {
    for (auto _ : state) gReferenceHeap = heapPerWaitingBody([](auto body) { spawnBare(std::move(body)); });
    state.counters["heap_per_task"] = gReferenceHeap;
}

void BM_WaitingTaskOnALoopHeap(benchmark::State& state) {
    for (auto _ : state) gLoopTaskHeap = heapPerWaitingBody([](auto body) { spawnTaskOnALoop(std::move(body)); });
    state.counters["heap_per_task"] = gLoopTaskHeap;
}

void BM_WaitingCoSpawnOnALoopHeap(benchmark::State& state) {
    for (auto _ : state) gLoopReferenceHeap = heapPerWaitingBody([](auto body) { spawnBareOnALoop(std::move(body)); });
    state.counters["heap_per_task"] = gLoopReferenceHeap;
}

template <class Spawn>
void spawnAndFinishRounds(benchmark::State& state, Spawn spawn) {
    std::atomic<int> remaining{0};
    for (auto _ : state) {
        remaining.store(kRoundTasks, std::memory_order_release);
        for (int i = 0; i < kRoundTasks; ++i) {
            spawn([done = TasksDoneSignal(remaining)]() -> asio::awaitable<void> { co_return; });
        }
        waitUntilDone(remaining);
    }
    state.SetItemsProcessed(state.iterations() * kRoundTasks);
}

void BM_TaskSpawnAndFinish(benchmark::State& state) {
    spawnAndFinishRounds(state, [](auto body) { spawnTask(std::move(body)); });
}

void BM_CoSpawnAndFinish(benchmark::State& state) {
    spawnAndFinishRounds(state, [](auto body) { spawnBare(std::move(body)); });
}

void BM_TaskOnALoopSpawnAndFinish(benchmark::State& state) {
    spawnAndFinishRounds(state, [](auto body) { spawnTaskOnALoop(std::move(body)); });
}

void BM_CoSpawnOnALoopSpawnAndFinish(benchmark::State& state) {
    spawnAndFinishRounds(state, [](auto body) { spawnBareOnALoop(std::move(body)); });
}

constexpr int kAwaitRounds = 10000;

// Awaits a post onto its own executor `kAwaitRounds` times, then counts itself done.
auto postingBody(std::atomic<int>& remaining) {
    return [done = TasksDoneSignal(remaining)]() -> asio::awaitable<void> {
        for (int i = 0; i < kAwaitRounds; ++i) co_await asio::post(asio::use_awaitable);
    };
}

template <class Spawn>
void awaitPostRounds(benchmark::State& state, Spawn spawn) {
    std::atomic<int> remaining{0};
    for (auto _ : state) {
        remaining.store(1, std::memory_order_release);
        spawn(postingBody(remaining));
        waitUntilDone(remaining);
    }
    state.SetItemsProcessed(state.iterations() * kAwaitRounds);
}

void BM_TaskAwaitPosts(benchmark::State& state) {
    awaitPostRounds(state, [](auto body) { spawnTask(std::move(body)); });
}

void BM_CoSpawnAwaitPosts(benchmark::State& state) {
    awaitPostRounds(state, [](auto body) {
        asio::co_spawn(rt::makeStrand(rt::Executor::shared().executor()), std::move(body), asio::detached);
    });
}

void BM_TaskOnALoopAwaitPosts(benchmark::State& state) {
    awaitPostRounds(state, [](auto body) { spawnTaskOnALoop(std::move(body)); });
}

void BM_CoSpawnOnALoopAwaitPosts(benchmark::State& state) {
    awaitPostRounds(state, [](auto body) { asio::co_spawn(rt::makeStrand(benchLoop()), std::move(body), asio::detached); });
}

} // namespace

BENCHMARK(BM_WaitingTaskHeap)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WaitingCoSpawnHeap)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TaskSpawnAndFinish)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CoSpawnAndFinish)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TaskAwaitPosts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CoSpawnAwaitPosts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WaitingTaskOnALoopHeap)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WaitingCoSpawnOnALoopHeap)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TaskOnALoopSpawnAndFinish)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CoSpawnOnALoopSpawnAndFinish)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TaskOnALoopAwaitPosts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CoSpawnOnALoopAwaitPosts)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    muvelo::bench::RatioReporter reporter({{"BM_TaskSpawnAndFinish/real_time", "BM_CoSpawnAndFinish/real_time"},
                                           {"BM_TaskAwaitPosts/real_time", "BM_CoSpawnAwaitPosts/real_time"},
                                           {"BM_TaskOnALoopSpawnAndFinish/real_time", "BM_CoSpawnOnALoopSpawnAndFinish/real_time"},
                                           {"BM_TaskOnALoopAwaitPosts/real_time", "BM_CoSpawnOnALoopAwaitPosts/real_time"}},
                                          [](const muvelo::bench::RatioReporter::Nanoseconds&) {
                                              if (gTaskHeap <= 0 || gReferenceHeap <= 0) return;
                                              std::cout << "heap bytes per waiting task: " << gTaskHeap
                                                        << ", per bare co_spawn: " << gReferenceHeap
                                                        << ", task / bare co_spawn: " << gTaskHeap / gReferenceHeap
                                                        << "\n";
                                              if (gLoopTaskHeap <= 0 || gLoopReferenceHeap <= 0) return;
                                              std::cout << "on a loop, heap bytes per waiting task: " << gLoopTaskHeap
                                                        << ", per bare co_spawn: " << gLoopReferenceHeap
                                                        << ", task / bare co_spawn: " << gLoopTaskHeap / gLoopReferenceHeap
                                                        << "\n";
                                          });
    const int result = muvelo::bench::runBenchmarks(argc, argv, &reporter);
    rt::stopSharedExecutors();
    rt::stopEventLoops();
    return result;
}
