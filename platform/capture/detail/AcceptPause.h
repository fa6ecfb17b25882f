#pragma once

// A listener that cannot accept (out of descriptors or memory) waits a little before it tries again
// rather than retrying at once, which would spin while the shortage lasts; the client waits in the
// backlog meanwhile. The shortage is said once when it starts and once when it is over.

#include "platform/log/Logger.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace muvelo::platform::capture::detail {

class AcceptPause {
public:
    static constexpr std::chrono::milliseconds pause{100};

    AcceptPause(const log::Logger& logger, std::string listener) : logger_(logger), listener_(std::move(listener)) {}

    // After an accept failed with `error`: `again` runs on the acceptor's executor after the pause.
    void failed(asio::ip::tcp::acceptor& acceptor, const asio::error_code& error, std::function<void()> again) {
        if (!short_.exchange(true))
            logger_.log(log::Level::error, listener_ + ": cannot accept (" + error.message() + "); trying again until it can");
        auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor());
        timer->expires_after(pause);
        timer->async_wait([timer, again = std::move(again)](const asio::error_code&) { again(); });
    }

    void accepted() {
        if (short_.exchange(false)) logger_.log(log::Level::notice, listener_ + ": accepting again");
    }

private:
    const log::Logger& logger_;
    const std::string listener_;
    std::atomic<bool> short_{false};
};

} // namespace muvelo::platform::capture::detail
