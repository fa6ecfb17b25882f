#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tls/Identity.h"
#include "platform/tls/Trust.h"

namespace muvelo::platform::tls {

// Decides whether the peer's chain is accepted; complete(true) accepts. Runs on the shared
// concurrent executor ("com.ravik.Muvelo.tls-verify"), never on the connection's queue. The
// handshake's own signature checks stay with the library. A hook that drops its completion without
// calling it rejects.
using VerifyHook = std::function<void(std::shared_ptr<Trust> trust, std::function<void(bool)> complete)>;

// Client TLS options of one connection. Without a verify hook the chain is always checked against
// the system trust store for the server name (or, when none is set, the host dialled): there is no
// switch that turns verification off.
struct Options {
    // Sent as SNI unless it is an address literal; none sends no SNI.
    std::optional<std::string> serverName;
    // ALPN identifiers, offered in this order.
    std::vector<std::string> applicationProtocols;
    std::shared_ptr<const Identity> localIdentity;
    VerifyHook verifyHook;
    // The transport ending before the peer's close_notify, once the peer has sent data or begun a
    // record, fails the session (its stream was cut short) instead of ending it: for streams whose
    // end must be the peer's own. An end before anything stays clean.
    bool endRequiresCloseNotify = false;
};

}  // namespace muvelo::platform::tls
