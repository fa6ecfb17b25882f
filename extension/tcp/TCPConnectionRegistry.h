#pragma once

// The TCP work a stop of the tunnel must cut: outbound connections that relay paths hold, and proxy
// handshakes still running. Relay paths ask it whether a stop is under way, so that an upstream cut
// by the stop is not taken for a failure.

#include "platform/net/Connection.h"
#include "platform/runtime/Task.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/runtime/PackedConnectionRow.h"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

class TCPConnectionRegistry {
public:
    TCPConnectionRegistry() = default;
    TCPConnectionRegistry(const TCPConnectionRegistry&) = delete;
    TCPConnectionRegistry& operator=(const TCPConnectionRegistry&) = delete;

    // Registering does not look at the teardown flag: a connection registered after a teardown
    // stays until its owner removes it.
    void registerConnection(const std::shared_ptr<platform::net::Connection>& connection);
    void unregisterConnection(const std::shared_ptr<platform::net::Connection>& connection);

    bool isTearingDown() const;
    void clearTearingDown();
    // Cancels every registered connection, then every running handshake (outside the lock), and
    // answers how many it took out.
    std::size_t tearDown();

    // Runs the handshake as a task of its own that a teardown cancels; a handshake begun during a
    // teardown runs cancelled from its start. Cancelling the awaiting task cancels the handshake.
    template <class T, class Operation>
    asio::awaitable<T> trackHandshake(Operation operation) {
        // Over what the awaiting task runs over, as any child task: a strand over the awaiting task's
        // own lane would pass every step of the handshake through both.
        auto executor = co_await platform::runtime::detail::childExecutor();
        auto task = platform::runtime::Task<T>::spawn(executor, std::move(operation));
        std::function<void()> cancel = [task] { task.cancel(); };
        const std::optional<std::uint64_t> key = enterHandshake(cancel);
        std::exception_ptr failure;
        std::optional<T> value;
        try {
            value.emplace(co_await platform::runtime::withCancellationHandler<T>(std::move(cancel), task.value()));
        } catch (...) {
            failure = std::current_exception();
        }
        if (key) {
            leaveHandshake(*key);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return std::move(*value);
    }

private:
    // None (and the operation cancelled at once) while tearing down.
    std::optional<std::uint64_t> enterHandshake(const std::function<void()>& cancel);
    void leaveHandshake(std::uint64_t key);

    mutable std::mutex lock_;
    std::map<const platform::net::Connection*, std::shared_ptr<platform::net::Connection>> connections_;
    std::map<std::uint64_t, std::function<void()>> handshakes_;
    std::uint64_t nextHandshakeKey_ = 0;
    // Written under lock_; read without it by every relay's periodic watch, which only polls it.
    std::atomic<bool> tearingDown_{false};
};

// A relay's connection-log row with a one-time write claim, so that exactly one of the places that
// may log it does. The row is kept packed: it is held for the whole of a flow that may sit idle.
class LoggedRowBox {
public:
    std::optional<ConnectionLogDTO> row() const;
    void setRow(std::optional<ConnectionLogDTO> row);
    // The row as kept, to be logged without unpacking it (the log then shares it); empty without one.
    PackedConnectionRow packedRow() const;
    // True for the first caller only.
    bool claimWrite();

private:
    mutable std::mutex lock_;
    PackedConnectionRow packedRow_;
    bool writeClaimed_ = false;
};

} // namespace muvelo
