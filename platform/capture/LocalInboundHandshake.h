#pragma once

// The request a local-inbound client makes before its flow exists: a SOCKS5 greeting and CONNECT or
// UDP ASSOCIATE, an HTTP CONNECT, or an absolute-form HTTP request. Bounded: a request (an HTTP head)
// larger than maximumSize fails. HTTP heads are read strictly (CRLF line ends, token field names, no
// folded lines): a server must never see a head that it could read otherwise than this parser did.

#include "platform/foundation/Bytes.h"
#include "platform/capture/InboundRequestBody.h"
#include "platform/provider/NetworkRules.h"
#include "platform/capture/InboundReply.h"

#include <cstddef>
#include <optional>
#include <string>

namespace muvelo::platform::capture {

class LocalInboundHandshake {
public:
    static constexpr std::size_t maximumSize = 16 * 1024;
    static constexpr std::size_t maximumFields = 100;

    struct Step {
        enum Kind { needMore, sendReply, complete, refuse };
        Kind kind = needMore;
        // sendReply: send and feed on; refuse: send, then close (may be empty).
        Bytes reply;
        // complete: where the client wants to go, how it waits for the answer and what the flow reads first.
        provider::HostEndpoint destination;
        InboundReply inboundReply = InboundReply::none;
        Bytes firstBytes;
        // complete, a forwarded HTTP request: where its body ends in what the client sends after
        // firstBytes (which hold the head and the part of the body already read). The flow carries no
        // byte past it: the server gets one request, and "Connection: close" ends its connection.
        std::optional<InboundRequestBody> requestBody;
        // complete: a SOCKS5 UDP ASSOCIATE; `destination` is where the client says its datagrams will
        // come from ("0.0.0.0" or port 0: not known yet). The source answers it.
        bool udpAssociate = false;
        // refuse: why, for the log.
        std::string problem;
    };

    // Adds bytes the client sent and says what to do next. Bytes consumed are dropped; once complete,
    // the bytes the client sent beyond the request are in firstBytes.
    Step feed(const std::uint8_t* data, std::size_t size);

    // The reply the client takes next should it be refused before its request is whole: SOCKS5 once
    // its method is chosen, HTTP once its first byte is seen; none before (or once complete).
    InboundReply nextReply() const;

private:
    enum class Phase { start, socksGreeting, socksAuth, socksRequest, http, finished };
    Step socksGreeting();
    Step socksAuth();
    Step socksRequest();
    // Sends `reply`, and goes on at once with what the client sent after the message it answers.
    Step answeredThenOn(Bytes reply);
    Step http();
    Step httpForward(std::string_view method, std::string_view target, std::string_view version,
                     std::string_view fields, std::size_t headEnd);
    Step failure(std::string problem, Bytes reply = {});

    Phase phase_ = Phase::start;
    // The room the buffer is first given.
    static constexpr std::size_t kFirstRoom = 64;
    Bytes buffer_;
    // HTTP: how far the head's line ends have been checked.
    std::size_t scanned_ = 0;
};

} // namespace muvelo::platform::capture
