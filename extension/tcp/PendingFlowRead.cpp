#include "extension/tcp/PendingFlowRead.h"

#include "shared/runtime/ResumeGate.h"

#include <asio/this_coro.hpp>

#include <utility>

namespace muvelo {

void PendingFlowRead::deliver(std::optional<Bytes> data, std::optional<platform::provider::ProviderError> error) {
    Result result = error ? Result(std::move(*error)) : Result(data ? std::move(*data) : Bytes{});
    std::function<void(Result)> taker;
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
    std::lock_guard guard(lock_);
    if (arrived_) {
        return std::exchange(arrived_, std::nullopt);
    }
    taker_ = std::move(handler);
    takerToken_ = ++nextToken_;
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
        {
            std::lock_guard guard(self->lock_);
            if (self->arrived_) {
                ready = std::exchange(self->arrived_, std::nullopt);
            } else {
                self->taker_ = [continuation](Result r) { continuation.resume(Outcome(std::move(r))); };
                token = self->takerToken_ = ++self->nextToken_;
            }
        }
        if (ready) {
            continuation.resume(Outcome(std::move(ready)));
            return;
        }
        // The wait ends with none unless the read came first; a read that comes after the wait
        // ended stays in `arrived_`, because the taker is dropped here.
        std::weak_ptr<PendingFlowRead> weak = self;
        clock.schedule(platform::runtime::ClockKind::uptime,
                       clock.deadlineAfter(platform::runtime::ClockKind::uptime, seconds), executor,
                       [weak, token, continuation] {
                           bool expired = false;
                           if (auto read = weak.lock()) {
                               std::lock_guard guard(read->lock_);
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
