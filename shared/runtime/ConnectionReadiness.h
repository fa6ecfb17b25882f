#pragma once

#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/Timer.h"
#include "shared/runtime/SettleGate.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace muvelo {

// Starting a connection and waiting until it is ready, within a deadline, ending early when the
// waiting task is cancelled.
//
// The connection is any type with the three members below (platform::net::Connection has them):
//
//   void setStateUpdateHandler(std::function<void(State)> handler);   // an empty function clears it
//   void start(platform::runtime::SerialQueue queue);                  // handlers run on that queue
//   void cancel();
class ConnectionReadiness {
public:
    ConnectionReadiness() = delete;

    // The caller's judgement of one connection state.
    template <class NetworkError>
    struct Settlement {
        struct Failure {
            std::exception_ptr error;
        };
        struct StillWaiting {
            NetworkError error;
        };
        struct Ready {};

        std::variant<Failure, StillWaiting, Ready> value;

        // The wait ends with this error.
        static Settlement failure(std::exception_ptr error) { return {Failure{std::move(error)}}; }
        // A problem that may still pass; remembered for onDeadline.
        static Settlement stillWaiting(NetworkError error) { return {StillWaiting{std::move(error)}}; }
        // The wait ends successfully.
        static Settlement ready() { return {Ready{}}; }
    };

    // Starts `connection` on `on` and waits for the first of: a state that `settle` judges final,
    // `timeout` seconds on the uptime clock of `on` (NaN or <= 0: at once, once the connection has
    // been started), and the cancellation of the waiting task. Returns when `settle` said ready;
    // throws the failure's error, onDeadline's error (given the last still-waiting error) or
    // onCancel's error (neither may return a null error). Before the wait returns or throws, the
    // deciding path has cleared the connection's state handler and, unless the connection is
    // ready, cancelled it; a ready connection is the caller's.
    // `settle` takes a connection state and returns std::optional<Settlement<NetworkError>>; none
    // means the state decides nothing.
    //
    //   co_await ConnectionReadiness::wait<NWError>(connection, queue, 10,
    //       [](std::optional<NWError> last) { return timeoutError(last); },
    //       [] { return std::make_exception_ptr(CancellationError()); },
    //       [](const ConnectionState& state) -> std::optional<ConnectionReadiness::Settlement<NWError>> { ... });
    template <class NetworkError, class Connection, class Judge>
    static asio::awaitable<void> wait(std::shared_ptr<Connection> connection, const platform::runtime::SerialQueue& on,
                                      platform::runtime::Seconds timeout,
                                      std::function<std::exception_ptr(std::optional<NetworkError>)> onDeadline,
                                      std::function<std::exception_ptr()> onCancel, Judge settle) {
        return wait<NetworkError>(std::move(connection), on, on.clock(), timeout, std::move(onDeadline),
                                  std::move(onCancel), std::move(settle));
    }
    // The same with the deadline on `clock` rather than the queue's.
    template <class NetworkError, class Connection, class Judge>
    static asio::awaitable<void> wait(std::shared_ptr<Connection> connection, const platform::runtime::SerialQueue& on,
                                      platform::runtime::Clock& clock, platform::runtime::Seconds timeout,
                                      std::function<std::exception_ptr(std::optional<NetworkError>)> onDeadline,
                                      std::function<std::exception_ptr()> onCancel, Judge settle) {
        namespace rt = platform::runtime;
        using Wait = Race<NetworkError, Connection, Judge>;
        auto race = std::make_shared<Wait>(std::move(connection), std::move(onDeadline), std::move(onCancel),
                                           std::move(settle));
        // The gate is the race's own: it settles only while the race is alive.
        race->gate.setOnSettled([r = race.get()] { r->deadline.cancel(); });
        race->connection->setStateUpdateHandler([race](auto state) { race->stateChanged(state); });
        race->connection->start(on);
        auto passed = [race] { race->deadlinePassed(); };
        race->deadline.arm(rt::Timer::once(on.executor(), timeout, std::move(passed), rt::ClockKind::uptime, clock));
        std::function<void()> cancelled = [race] { race->cancelled(); };
        auto park = [&race](rt::Continuation<void> waiter) { race->gate.park(std::move(waiter)); };
        co_await rt::withCancellationHandler(
            std::move(cancelled),
            rt::withCheckedContinuation<void>(park, "wait(for:on:timeout:onDeadline:onCancel:settle:)"));
    }

private:
    template <class NetworkError>
    class Gate : public detail::SettleGate<void> {
    public:
        void noteWaiting(NetworkError error) {
            std::lock_guard guard(lock_);
            waiting_ = std::move(error);
        }
        std::optional<NetworkError> lastWaiting() {
            std::lock_guard guard(lock_);
            return waiting_;
        }

    private:
        std::optional<NetworkError> waiting_;
    };

    template <class NetworkError, class Connection, class Judge>
    struct Race {
        Race(std::shared_ptr<Connection> connection,
             std::function<std::exception_ptr(std::optional<NetworkError>)> onDeadline,
             std::function<std::exception_ptr()> onCancel, Judge settle)
            : connection(std::move(connection)), onDeadline(std::move(onDeadline)), onCancel(std::move(onCancel)),
              settle(std::move(settle)) {}

        std::shared_ptr<Connection> connection;
        std::function<std::exception_ptr(std::optional<NetworkError>)> onDeadline;
        std::function<std::exception_ptr()> onCancel;
        Judge settle;
        Gate<NetworkError> gate;
        // In the race's block rather than one of its own.
        detail::DeadlineSlot deadline;

        template <class State>
        void stateChanged(const State& state) {
            std::optional<Settlement<NetworkError>> judgement = settle(state);
            if (!judgement) {
                return;
            }
            if (auto* failure = std::get_if<typename Settlement<NetworkError>::Failure>(&judgement->value)) {
                settleAndDetach(failure->error);
            } else if (auto* waiting =
                           std::get_if<typename Settlement<NetworkError>::StillWaiting>(&judgement->value)) {
                gate.noteWaiting(std::move(waiting->error));
            } else {
                settleAndDetach(nullptr);
            }
        }

        void deadlinePassed() { settleAndDetach(onDeadline(gate.lastWaiting())); }

        void cancelled() { settleAndDetach(onCancel()); }

        // A null error is success. Only the deciding call touches the connection, and before the
        // waiter resumes: a caller handed a ready connection may set its own state handler at once.
        void settleAndDetach(std::exception_ptr error) {
            const bool failed = error != nullptr;
            auto detach = [this, failed] {
                connection->setStateUpdateHandler({});
                if (failed) {
                    connection->cancel();
                }
            };
            gate.settle(failed ? detail::SettleOutcome<void>::failure(std::move(error))
                               : detail::SettleOutcome<void>::success(),
                        detach);
        }
    };
};

} // namespace muvelo
