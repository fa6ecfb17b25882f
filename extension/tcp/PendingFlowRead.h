#pragma once

// One outstanding read of an app's TCP flow, whose result can be waited for with a time limit and
// handed on to whoever reads the flow next, so that a read is never issued twice or lost. One waiter
// at a time: a later one takes the place of an earlier one, which is released at once (a timed wait
// with none, a taker with a cancellation error) instead of waiting for ever.

#include "platform/foundation/Bytes.h"
#include "platform/provider/ProviderError.h"
#include "platform/runtime/Clock.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace muvelo {

class PendingFlowRead : public std::enable_shared_from_this<PendingFlowRead> {
public:
    // The read's data (empty: the app closed its sending side), or its error.
    using Result = std::variant<Bytes, platform::provider::ProviderError>;

    static std::shared_ptr<PendingFlowRead> create() { return std::shared_ptr<PendingFlowRead>(new PendingFlowRead()); }

    // The flow's read completion; only the first call counts.
    void deliver(std::optional<Bytes> data, std::optional<platform::provider::ProviderError> error);

    // The result when it comes within `seconds`, else none; a result that comes later stays for the
    // next call or taker.
    asio::awaitable<std::optional<Result>> outcome(platform::runtime::Seconds seconds,
                                                   platform::runtime::Clock& clock = platform::runtime::Clock::system());

    // The result when it has arrived; otherwise `handler` gets it when it comes (from the thread
    // that delivers it), or ECANCELED when another waiter takes its place.
    std::optional<Result> take(std::function<void(Result)> handler);

private:
    PendingFlowRead() = default;
    // Under the lock: the waiter now registered; gives back the one it replaces, to be released
    // after the lock.
    std::function<void(std::optional<Result>)> registerTaker(std::function<void(std::optional<Result>)> taker,
                                                             std::uint64_t& token);

    std::mutex lock_;
    std::optional<Result> arrived_;
    bool isDelivered_ = false;
    // Called with none when a later waiter replaces it.
    std::function<void(std::optional<Result>)> taker_;
    std::uint64_t takerToken_ = 0;
    std::uint64_t nextToken_ = 0;
};

} // namespace muvelo
