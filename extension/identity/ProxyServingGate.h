#pragma once

// The handshake between the two providers of the extension: the proxy provider's numbered sessions
// and whether the live one serves. The content filter listens to every change of serving.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace muvelo {

class ProxyServingGate {
public:
    using Listener = std::function<void(bool serving)>;

    struct State {
        std::uint64_t session = 0;
        bool live = false;
        bool serving = false;
        std::shared_ptr<const Listener> listener;
    };

    ProxyServingGate() = default;
    ProxyServingGate(const ProxyServingGate&) = delete;
    ProxyServingGate& operator=(const ProxyServingGate&) = delete;

    // Opens a new session, superseding any earlier one; tells the listener false when the earlier
    // session was serving.
    std::uint64_t begin();
    // Marks the live session serving; false when `session` is not the live one.
    bool markServing(std::uint64_t session);
    // Ends the live session and returns its number; none when no session is live.
    std::optional<std::uint64_t> end();

    void setListener(Listener listener);
    void clearListener();

    std::optional<std::uint64_t> currentSession() const;
    bool isCurrent(std::uint64_t session) const;
    // Runs `act` under the gate's lock when `session` is the live one, so that no end of the session
    // comes between the check and what `act` does; false (and nothing run) otherwise. `act` takes no
    // other lock that a holder of this one waits for.
    bool whileCurrent(std::uint64_t session, const std::function<void()>& act) const;
    bool servesSession(std::uint64_t session) const;
    bool isServing() const;

private:
    mutable std::mutex mutex_;
    State state_;
};

} // namespace muvelo
