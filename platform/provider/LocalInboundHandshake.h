#pragma once

// The request a local-inbound client makes before its flow exists: a SOCKS5 greeting and CONNECT or
// UDP ASSOCIATE, an HTTP CONNECT, or an absolute-form HTTP request. Bounded: a request larger than maximumSize fails.

#include "platform/foundation/Bytes.h"
#include "platform/provider/NetworkRules.h"
#include "platform/provider/SocketFlowIO.h"

#include <cstddef>
#include <string>

namespace muvelo::platform::provider {

class LocalInboundHandshake {
public:
    static constexpr std::size_t maximumSize = 16 * 1024;

    struct Step {
        enum Kind { needMore, sendReply, complete, refuse };
        Kind kind = needMore;
        // sendReply: send and feed on; refuse: send, then close (may be empty).
        Bytes reply;
        // complete: where the client wants to go, how it waits for the answer and what the flow reads first.
        HostEndpoint destination;
        InboundReply inboundReply = InboundReply::none;
        Bytes firstBytes;
        // complete: a SOCKS5 UDP ASSOCIATE; `destination` is where the client says its datagrams will
        // come from ("0.0.0.0" or port 0: not known yet). The source answers it.
        bool udpAssociate = false;
        // refuse: why, for the log.
        std::string problem;
    };

    // Adds bytes the client sent and says what to do next. Bytes consumed are dropped; once complete,
    // the bytes the client sent beyond the request are in firstBytes.
    Step feed(const std::uint8_t* data, std::size_t size);

private:
    enum class Phase { start, socksGreeting, socksAuth, socksRequest, http, finished };
    Step socksGreeting();
    Step socksAuth();
    Step socksRequest();
    Step http();
    Step failure(std::string problem, Bytes reply = {});

    Phase phase_ = Phase::start;
    Bytes buffer_;
};

} // namespace muvelo::platform::provider
