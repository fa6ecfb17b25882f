#pragma once

// The one process-wide slot through which shared connection code opens a stream through a front proxy.
// The extension installs the proxy connector's dial at start; the app never installs one, so a proxy behind
// a front proxy cannot be opened there.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "shared/model/EstablishedConnection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo::platform::net {
class Connection;
}

namespace muvelo {

struct ProxyProfileDTO;

// What a dial through a front proxy gives: a connection that already carries a byte stream to the
// target through the front proxy, and the bytes the target sent ahead.
using FrontProxyDial = EstablishedConnection;

class FrontProxyDialer {
public:
    // The front proxy's profile, the target host and port. Taken by value so that they live as long as the
    // coroutine. Throws on failure; ends with CancellationError when the calling task is cancelled.
    using DialOperation =
        std::function<asio::awaitable<FrontProxyDial>(ProxyProfileDTO front, std::string host, uint16_t port)>;

    class Slot {
    public:
        void install(DialOperation dial);
        // A copy, so that a dial never runs under the lock.
        std::optional<DialOperation> current() const;

    private:
        mutable std::mutex lock_;
        std::optional<DialOperation> dial_;
    };

    FrontProxyDialer() = delete;

    // Made on first use and never freed.
    static Slot& shared();
    static void install(DialOperation dial) { shared().install(std::move(dial)); }
    static std::optional<DialOperation> current() { return shared().current(); }
};

} // namespace muvelo
