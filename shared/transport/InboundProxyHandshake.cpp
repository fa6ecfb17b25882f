#include "shared/transport/InboundProxyHandshake.h"

#include "platform/socks5/SOCKS5Wire.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/runtime/UTF8Text.h"

#include <algorithm>
#include <utility>

namespace muvelo {

namespace wire = platform::socks5;

InboundProxyHandshake::Progress InboundProxyHandshake::feed(const Bytes& bytes) {
    Progress progress;
    // A finished handshake takes nothing more, so a caller that keeps feeding cannot grow it.
    if (stage_ == Stage::finished) return progress;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    for (;;) {
        Step s = step();
        switch (s.kind) {
        case Step::Kind::reply: progress.reply.insert(progress.reply.end(), s.bytes.begin(), s.bytes.end()); continue;
        case Step::Kind::request: progress.outcome = {Outcome::Request{std::move(*s.request)}}; return progress;
        case Step::Kind::refuse:
            progress.outcome = {Outcome::Refuse{std::move(s.refusalReply), std::move(s.reason)}};
            return progress;
        case Step::Kind::needMore: return progress;
        }
    }
}

InboundProxyHandshake::Step InboundProxyHandshake::refuse(std::optional<Bytes> reply, std::string reason) {
    stage_ = Stage::finished;
    Step s;
    s.kind = Step::Kind::refuse;
    s.refusalReply = std::move(reply);
    s.reason = std::move(reason);
    return s;
}

InboundProxyHandshake::Step InboundProxyHandshake::step() {
    const std::size_t n = buffer_.size();
    auto reply = [](Bytes bytes) {
        Step s;
        s.kind = Step::Kind::reply;
        s.bytes = std::move(bytes);
        return s;
    };
    auto consume = [this](std::size_t count) {
        Bytes taken(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
        return taken;
    };
    const Step needMore{};

    switch (stage_) {
    case Stage::start:
        if (n == 0) return needMore;
        if (buffer_[0] == 4) return refuse(std::nullopt, "SOCKS4");
        stage_ = buffer_[0] == 5 ? Stage::socks5Greeting : Stage::http;
        return step();

    case Stage::socks5Greeting: {
        // The stage was chosen by the version byte: a greeting is never malformed here.
        const wire::Parsed<wire::Greeting> greeting = wire::parseGreeting(buffer_);
        if (!greeting.done()) return needMore;
        greeting_ = consume(greeting.size);
        if (greeting.value.offers(wire::method::password)) {
            stage_ = Stage::socks5Authentication;
            return reply(wire::encodeMethodSelection(wire::method::password));
        }
        if (greeting.value.offers(wire::method::none)) {
            stage_ = Stage::socks5Request;
            return reply(wire::encodeMethodSelection(wire::method::none));
        }
        return refuse(wire::encodeMethodSelection(wire::method::noAcceptable),
                      "a SOCKS5 greeting offering no method served here");
    }

    case Stage::socks5Authentication: {
        const wire::Parsed<wire::Credentials> credentials = wire::parsePasswordRequest(buffer_);
        if (credentials.malformed())
            return refuse(wire::encodePasswordStatus(false), "a SOCKS5 authentication of an unknown version");
        if (!credentials.done()) return needMore;
        authentication_ = consume(credentials.size);
        stage_ = Stage::socks5Request;
        return reply(wire::encodePasswordStatus(true));
    }

    case Stage::socks5Request: {
        static constexpr wire::Command served[] = {wire::Command::connect};
        const wire::Parsed<wire::Request> parsed = wire::parseRequest(buffer_, served);
        if (parsed.malformed()) {
            switch (parsed.fault) {
            case wire::Fault::command:
                return refuse(wire::encodeReply(wire::reply::commandNotSupported),
                              "SOCKS5 command " + std::to_string(parsed.found) + " (only CONNECT is served)");
            case wire::Fault::addressType:
                return refuse(wire::encodeReply(wire::reply::addressTypeNotSupported),
                              "SOCKS5 address type " + std::to_string(parsed.found));
            default:
                return refuse(wire::encodeReply(wire::reply::generalFailure), "a SOCKS5 request of another version");
            }
        }
        if (!parsed.done()) return needMore;
        const wire::Address& address = parsed.value.address;
        std::string host;
        if (address.kind != wire::Address::Kind::name) {
            host = address.text();
        } else if (std::optional<std::string> name = decodeUTF8(std::span<const uint8_t>(
                       reinterpret_cast<const uint8_t*>(address.name.data()), address.name.size()))) {
            host = std::move(*name);
        }
        if (parsed.value.port == 0 || host.empty())
            return refuse(wire::encodeReply(wire::reply::generalFailure), "a SOCKS5 request naming no destination");
        Bytes request = consume(parsed.size);
        Bytes trailing = std::exchange(buffer_, {});
        stage_ = Stage::finished;
        InboundProxyRequest r;
        r.kind = InboundProxyRequest::Kind::socks5Connect;
        std::optional<std::string> canonical = canonicalIPAddressText(host);
        r.host = canonical ? std::move(*canonical) : host;
        r.port = parsed.value.port;
        r.upstreamPrefix = trailing;
        r.exchange = InboundProxyRequest::SOCKS5Exchange{greeting_, authentication_, std::move(request),
                                                         std::move(trailing)};
        Step s;
        s.kind = Step::Kind::request;
        s.request = std::move(r);
        return s;
    }

    case Stage::http: {
        InboundHTTPProxyRequest::Outcome outcome = InboundHTTPProxyRequest::parse(buffer_);
        using O = InboundHTTPProxyRequest::Outcome;
        if (auto* request = std::get_if<O::Request>(&outcome.value)) {
            stage_ = Stage::finished;
            Step s;
            s.kind = Step::Kind::request;
            s.request = std::move(request->_0);
            return s;
        }
        if (auto* invalid = std::get_if<O::Invalid>(&outcome.value))
            return refuse(InboundProxyRequest::httpRefusal(invalid->status), "not an HTTP proxy request");
        if (std::holds_alternative<O::TooBig>(outcome.value))
            return refuse(InboundProxyRequest::httpRefusal("431 Request Header Fields Too Large"),
                          "an HTTP request head over " + std::to_string(InboundHTTPProxyRequest::headLimit) + " bytes");
        return needMore;
    }

    case Stage::finished: return needMore;
    }
    return needMore;
}

} // namespace muvelo
