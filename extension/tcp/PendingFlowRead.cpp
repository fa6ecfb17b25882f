/*
 * Holds the result of one read until somebody wants it, or holds the waiter until the result
 * comes. deliver, take and outcome meet in `arrived_` and `taker_`, both guarded by `lock_`: an
 * arriving result goes to the registered taker or is stored for the next one. Takers are moved out
 * under the lock and called after it is released, so a callback may use this object again without
 * deadlock.
 */
#include "extension/tcp/PendingFlowRead.h"

#include "shared/runtime/ResumeGate.h"

#include <asio/this_coro.hpp>

#include <cerrno>
#include <utility>

namespace muvelo {

std::function<void(std::optional<PendingFlowRead::Result>)> PendingFlowRead::registerTaker(
    std::function<void(std::optional<Result>)> taker, std::uint64_t& token) {
    auto replaced = std::exchange(taker_, std::move(taker));
    // Each registration gets a fresh number, by which a timer recognises its own waiter. If a
    // timed wait holds 1 and a later take holds 2, the first timer finds 2 and leaves the new
    // taker alone.
    token = takerToken_ = ++nextToken_;
    return replaced;
}

void PendingFlowRead::deliver(std::optional<Bytes> data, std::optional<platform::provider::ProviderError> error) {
    // An error wins over data given with it; neither one becomes empty bytes, which stand for a
    // closed sending side.
    Result result = error ? Result(std::move(*error)) : Result(data ? std::move(*data) : Bytes{});
    std::function<void(std::optional<Result>)> taker;
    {
        std::lock_guard guard(lock_);
        if (isDelivered_) {
            return;
        }
        isDelivered_ = true;
        if (!taker_) {
            arrived_ = std::move(result);
            return;
        }
        taker = std::exchange(taker_, nullptr);
    }
    taker(std::move(result));
}

std::optional<PendingFlowRead::Result> PendingFlowRead::take(std::function<void(Result)> handler) {
    std::function<void(std::optional<Result>)> replaced;
    {
        std::lock_guard guard(lock_);
        if (arrived_) {
            // The stored result is moved out, so it is handed over once. It is returned directly
            // and `handler` is not called.
            return std::exchange(arrived_, std::nullopt);
        }
        std::uint64_t token = 0;
        replaced = registerTaker(
            [handler = std::move(handler)](std::optional<Result> result) {
                // Being replaced arrives as none, which a handler cannot receive, so it is turned
                // into ECANCELED.
                handler(result ? std::move(*result) : Result(platform::provider::ProviderError::posix(ECANCELED)));
            },
            token);
    }
    if (replaced) replaced(std::nullopt);
    return std::nullopt;
}

asio::awaitable<std::optional<PendingFlowRead::Result>> PendingFlowRead::outcome(platform::runtime::Seconds seconds,
                                                                                  platform::runtime::Clock& clock) {
    using Outcome = std::optional<Result>;
    auto executor = co_await asio::this_coro::executor;
    auto self = shared_from_this();
    auto body = [self, seconds, &clock, executor](GatedContinuation<Outcome> continuation) {
        std::uint64_t token = 0;
        std::optional<Result> ready;
        std::function<void(std::optional<Result>)> replaced;
        {
            std::lock_guard guard(self->lock_);
            if (self->arrived_) {
                ready = std::exchange(self->arrived_, std::nullopt);
            } else {
                replaced = self->registerTaker([continuation](std::optional<Result> r) { continuation.resume(std::move(r)); },
                                               token);
            }
        }
        if (replaced) replaced(std::nullopt);
        if (ready) {
            continuation.resume(Outcome(std::move(ready)));
            return;
        }
        // The wait ends with none unless the read came first; a read that comes after the wait
        // ended stays in `arrived_`, because the taker is dropped here.
        std::weak_ptr<PendingFlowRead> weak = self;
        // The timer is not cancelled when the read comes first, and it holds the object only
        // weakly, so a long limit does not keep it alive.
        clock.schedule(platform::runtime::ClockKind::uptime,
                       clock.deadlineAfter(platform::runtime::ClockKind::uptime, seconds), executor,
                       [weak, token, continuation] {
                           bool expired = false;
                           if (auto read = weak.lock()) {
                               std::lock_guard guard(read->lock_);
                               // Both tests are needed: after a delivery the token still matches
                               // but `taker_` is empty, and after a replacement `taker_` is set
                               // but the token differs. Only the side that removes the taker
                               // resumes the coroutine, so it is resumed once.
                               if (read->taker_ && read->takerToken_ == token) {
                                   read->taker_ = nullptr;
                                   expired = true;
                               }
                           }
                           if (expired) {
                               continuation.resume(Outcome());
                           }
                       });
    };
    co_return co_await withGatedThrowingContinuation<Outcome>(body);
}

} // namespace muvelo
