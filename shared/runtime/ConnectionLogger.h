#pragma once

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Actor.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/model/DiscoveryFallbackKind.h"
#include "shared/runtime/LogBuffer.h"
#include "shared/runtime/PackedConnectionRow.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

// The log's rows wait packed: a row's many strings and optionals cost several times its few present
// fields, and a thousand rows wait while the app does not read them.
struct PackedConnectionRows {
    using Stored = PackedConnectionRow;
    static PackedConnectionRow store(const ConnectionLogDTO& row) { return PackedConnectionRow(row); }
    static ConnectionLogDTO load(const PackedConnectionRow& packed) { return packed.unpack(); }
};
using ConnectionLogBuffer = LogBuffer<ConnectionLogDTO, PackedConnectionRows>;

// The connection log the app pulls, over a logging state: whether rows are kept, and Discovery mode
// (apps without a rule sent to a fallback, optionally until a deadline). The extension graph owns
// the log its flows write to and the state under it.
class ConnectionLogger : public platform::runtime::Actor {
public:
    static constexpr std::size_t bufferSize = 1000;
    // Rows per getLogs reply.
    static constexpr std::size_t drainLimit = 100;

    struct LoggingState {
        bool isEnabled = true;
        bool isDiscoveryMode = false;
        std::optional<DiscoveryFallbackKind> discoveryFallbackKind;
        std::optional<UUID> discoveryFallbackProxyID;
        std::optional<Date> discoveryDeadline;

        friend bool operator==(const LoggingState&, const LoggingState&) = default;
    };

    // The logging state with its lock, read on every flow decision.
    class LoggingStateBox {
    public:
        template <class F>
        auto withLock(F&& f) {
            std::lock_guard guard(lock_);
            return f(state_);
        }

    private:
        std::mutex lock_;
        LoggingState state_;
    };

    // `state` must outlive it.
    explicit ConnectionLogger(LoggingStateBox& state, std::size_t maxSize = bufferSize,
                              asio::any_io_executor target = platform::runtime::Executor::shared().executor());

    // Keeps the row while logging is enabled; otherwise drops it.
    asio::awaitable<void> log(ConnectionLogDTO row);
    // The same on the caller's thread, for a caller that is no coroutine (a flow's row, written
    // without a task of its own).
    void logNow(ConnectionLogDTO row);
    // A row already packed, kept as it is: a relay that holds its row for the whole flow and the log
    // keep one run of bytes between them.
    void logNow(PackedConnectionRow row);

    // Each reader is one critical section of its own, from any thread.
    bool isEnabled() const;
    bool isDiscoveryMode() const;
    std::optional<DiscoveryFallbackKind> discoveryFallbackKind() const;
    std::optional<UUID> discoveryFallbackProxyID() const;
    std::optional<Date> discoveryDeadline() const;

    asio::awaitable<void> setEnabled(bool enabled);
    // Sets all Discovery fields at once. When not enabled, kind, proxy and deadline are cleared
    // whatever was given; a proxy identifier is kept only with the kind `proxy`.
    asio::awaitable<void> setDiscoveryMode(bool enabled, std::optional<DiscoveryFallbackKind> fallbackKind,
                                           std::optional<UUID> fallbackProxyID, std::optional<Date> deadline);
    // Ends Discovery mode when it is on with exactly this deadline (an expiry armed for an older
    // deadline changes nothing); true when it ended it.
    asio::awaitable<bool> expireDiscoveryMode(Date deadline);

    // The getLogs reply: the oldest rows (at most 100) go to `encode`, and leave the buffer only
    // once it has returned; when it throws they stay for the next request.
    //
    //   Bytes reply = co_await logger.drainLogs(
    //       [](const std::vector<ConnectionLogDTO>& logs) { return encodeReply(LogsPayload{logs}); });
    template <class Encode>
    auto drainLogs(Encode encode) {
        return buffer_.drain(drainLimit, std::move(encode));
    }

    ConnectionLogBuffer& buffer() noexcept { return buffer_; }

private:
    template <class F>
    auto read(F&& f) const {
        return state_.withLock(std::forward<F>(f));
    }

    LoggingStateBox& state_;
    ConnectionLogBuffer buffer_;
};

} // namespace muvelo
