#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/net/Connection.h"

namespace muvelo::platform::net {

struct ListenerState {
    enum class Kind { setup, ready, failed, cancelled };
    Kind kind = Kind::setup;
    std::optional<NWError> error;
    friend bool operator==(const ListenerState&, const ListenerState&) = default;
};

// A TCP listener on 127.0.0.1 (or the parameters' required local endpoint). Accepted connections
// come unstarted, with their remote endpoint, and are ready as soon as they are started.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    // port 0: any free port, known once ready. Accepted connections are spread over the event loops,
    // or run their I/O on the loop of `acceptedLoopOf` when given (a queue of makeSameThreadQueue), so
    // that an owner on that loop serves them without a hand-off.
    static std::shared_ptr<Listener> make(Parameters parameters, uint16_t port = 0,
                                          std::optional<runtime::SerialQueue> acceptedLoopOf = std::nullopt);
    virtual ~Listener() = default;

    virtual void setStateUpdateHandler(std::function<void(ListenerState)> handler) = 0;
    virtual void setNewConnectionHandler(std::function<void(std::shared_ptr<Connection>)> handler) = 0;
    virtual void start(runtime::SerialQueue queue) = 0;
    // Stops accepting; idempotent.
    virtual void cancel() = 0;
    virtual std::optional<uint16_t> port() const = 0;
    virtual ListenerState state() const = 0;
};

}  // namespace muvelo::platform::net
