#pragma once

#include "shared/runtime/ResumeGate.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>

namespace muvelo {

// Lets a relay end all of its suspended reads and writes at once, on either side, with one error.
// One per relay; it must outlive the waits made through it.
//
//   Bytes data = co_await gate.wait<Bytes>([&](GatedContinuation<Bytes> c) {
//       flow.readData([c](Bytes d, std::exception_ptr e) { e ? c.resume(e) : c.resume(std::move(d)); });
//   });
//   ...
//   gate.stop(std::make_exception_ptr(RelayStopped()));   // every wait, now or later, throws this
class PumpIOGate {
public:
    // Starts the operation with `start` (given the wait's gated continuation, which its completion
    // resumes) and waits for it, unless the gate has been stopped: then the operation is never
    // started and the stop error is thrown at once. A stop while the wait is suspended ends it with
    // the stop error; whichever of the stop and the completion comes first wins.
    template <class T, class Start>
    asio::awaitable<T> wait(Start start) {
        const std::uint64_t token = beginWait();
        std::exception_ptr error;
        std::optional<StoredResult<T>> result;
        try {
            auto enrolThenStart = [this, token, &start](GatedContinuation<T> continuation) {
                std::exception_ptr stopped =
                    enrol(token, [continuation](std::exception_ptr e) { continuation.resume(e); });
                if (stopped) {
                    continuation.resume(stopped);
                    return;
                }
                start(continuation);
            };
            if constexpr (std::is_void_v<T>) {
                co_await withGatedThrowingContinuation<void>(std::move(enrolThenStart));
                result.emplace();
            } else {
                result.emplace(co_await withGatedThrowingContinuation<T>(std::move(enrolThenStart)));
            }
        } catch (...) {
            error = std::current_exception();
        }
        finishWait(token);
        if (error) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            co_return std::move(result->value);
        }
    }

    // Ends every current and future wait with `error` (not null). Only the first stop counts.
    void stop(std::exception_ptr error);

    // Waits suspended right now.
    std::size_t suspendedWaits() const;

private:
    template <class T>
    struct StoredResult {
        T value;
    };

    std::uint64_t beginWait();
    // Keeps `wakeUp` for a stop, or returns the stop error when the gate is already stopped.
    std::exception_ptr enrol(std::uint64_t token, std::function<void(std::exception_ptr)> wakeUp);
    void finishWait(std::uint64_t token);

    mutable std::mutex lock_;
    std::exception_ptr stopError_;
    std::map<std::uint64_t, std::function<void(std::exception_ptr)>> wakeUps_;
    std::uint64_t nextToken_ = 0;
};

template <>
struct PumpIOGate::StoredResult<void> {};

} // namespace muvelo
