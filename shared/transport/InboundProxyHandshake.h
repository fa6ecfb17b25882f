#pragma once

// The incremental parser of what an app sends to the system proxy endpoint: HTTP proxy requests, or a
// SOCKS5 negotiation that it answers itself (method selection, username/password), ending in one request
// or one refusal. No I/O, no clock; one per flow.

#include "shared/transport/InboundProxyRequest.h"

#include <optional>
#include <string>
#include <variant>

namespace muvelo {

class InboundProxyHandshake {
public:
    struct Outcome {
        struct Request {
            InboundProxyRequest _0;
            friend bool operator==(const Request&, const Request&) = default;
        };
        struct Refuse {
            std::optional<Bytes> reply;
            std::string reason;
            friend bool operator==(const Refuse&, const Refuse&) = default;
        };
        struct NeedMore {
            friend bool operator==(const NeedMore&, const NeedMore&) = default;
        };
        std::variant<Request, Refuse, NeedMore> value = NeedMore{};
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    struct Progress {
        Bytes reply;  // to write to the app now, before anything else
        Outcome outcome;
        friend bool operator==(const Progress&, const Progress&) = default;
    };

    Progress feed(const Bytes& bytes);

private:
    enum class Stage { socks5Authentication, socks5Request, start, socks5Greeting, http, finished };
    struct Step {
        enum class Kind { reply, request, refuse, needMore };
        Kind kind = Kind::needMore;
        Bytes bytes;
        std::optional<InboundProxyRequest> request;
        std::optional<Bytes> refusalReply;
        std::string reason;
    };
    Step step();
    Step refuse(std::optional<Bytes> reply, std::string reason);

    Stage stage_ = Stage::start;
    Bytes buffer_;
    Bytes greeting_;
    std::optional<Bytes> authentication_;
};

} // namespace muvelo
