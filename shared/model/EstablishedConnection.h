#pragma once

// An opened upstream connection and what the opening already read past the proxy handshake; whoever
// takes it over delivers `receivedAhead` before anything read later. What a front proxy's dial, the
// proxy connector and the DNS-over-TCP forwarder's dial give.

#include "platform/foundation/Bytes.h"

#include <memory>

namespace muvelo::platform::net {
class Connection;
}

namespace muvelo {

struct EstablishedConnection {
    std::shared_ptr<platform::net::Connection> connection;
    Bytes receivedAhead;
};

} // namespace muvelo
