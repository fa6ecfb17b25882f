#include "platform/runtime/Continuation.h"

#include "platform/runtime/EventLoop.h"
#include "platform/runtime/RuntimeFault.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <deque>
#include <string>

namespace muvelo::platform::runtime::detail {

namespace {

// Waiters resumed by a waiter that is itself being resumed, on the same loop. Posted, each would
// wait for the loop's next turn behind every other connection's work (and cost the loop a poll);
// instead they run one after another once the step that resumed them returns, each on its own
// executor, never inside resume() and never one inside another: the stack stays as deep as one step.
struct Resumed {
    asio::any_io_executor executor;
    std::unique_ptr<Resumption> resumption;
};

struct Trampoline {
    // Steps under way on this thread (posted resumptions, resuming steps): the outermost runs the waiting ones.
    int depth = 0;
    std::deque<Resumed> waiting;
};

thread_local Trampoline trampoline;

// Waiters run in turn before the rest go through the loop again: the loop's other work gets its turn.
constexpr int kRunInTurn = 64;

void post(const asio::any_io_executor& executor, std::unique_ptr<Resumption> resumption);

// Everything still waiting is posted, in order (what is left past the bound, or after a step threw).
void postWaiting() {
    while (!trampoline.waiting.empty()) {
        Resumed next = std::move(trampoline.waiting.front());
        trampoline.waiting.pop_front();
        post(next.executor, std::move(next.resumption));
    }
}

void runWaiting(const asio::any_io_executor& executor);

} // namespace

StepScope::StepScope() noexcept {
    ++trampoline.depth;
}

StepScope::~StepScope() {
    if (trampoline.depth == 1) postWaiting();
    --trampoline.depth;
}

bool StepScope::mustRun() noexcept {
    return trampoline.depth == 1 && !trampoline.waiting.empty();
}

void StepScope::runWaiting(const asio::any_io_executor& executor) {
    detail::runWaiting(trackedExecutor(executor));
}

namespace {

// Runs up to the bound of what the outermost step resumed, once that step has returned. `executor`
// is the step's own, in its tracked form (as waiters hold theirs).
void runWaiting(const asio::any_io_executor& executor) {
    for (int ran = 0; ran < kRunInTurn && !trampoline.waiting.empty(); ++ran) {
        Resumed next = std::move(trampoline.waiting.front());
        trampoline.waiting.pop_front();
        // One for the executor whose step this is runs after the work already queued there, as posted.
        if (next.executor == executor) {
            post(next.executor, std::move(next.resumption));
            continue;
        }
        // Another executor on this loop: it runs now when idle, else after what it has queued.
        auto resumptionToRun = std::move(next.resumption);
        asio::dispatch(next.executor, [resumptionToRun = std::move(resumptionToRun)] { resumptionToRun->run(); });
    }
}

void runPosted(const asio::any_io_executor& executor, Resumption& resumption) {
    StepScope step;
    resumption.run();
    step.finish(executor);
}

void post(const asio::any_io_executor& executor, std::unique_ptr<Resumption> resumption) {
    asio::post(executor, [executor, resumption = std::move(resumption)] { runPosted(executor, *resumption); });
}

// True when `executor` runs its work on the loop of the calling thread.
bool onThisLoop(const asio::any_io_executor& executor) {
    const auto loop = EventLoop::current();
    return loop && &asio::query(*loop, asio::execution::context) == &asio::query(executor, asio::execution::context);
}

} // namespace

void postResumption(const asio::any_io_executor& executor, std::unique_ptr<Resumption> resumption) {
    if (trampoline.depth > 0 && onThisLoop(executor)) {
        trampoline.waiting.push_back({executor, std::move(resumption)});
        return;
    }
    post(executor, std::move(resumption));
}

asio::any_io_executor trackedExecutor(const asio::any_io_executor& executor) {
    return asio::prefer(executor, asio::execution::outstanding_work.tracked);
}

void ContinuationCore::reportSecondResume() const noexcept {
    reportFault(std::string(label_) + " tried to resume its continuation more than once");
}

void ContinuationCore::reportLeak() const noexcept {
    reportFault(std::string(label_) + " leaked its continuation");
}

} // namespace muvelo::platform::runtime::detail
