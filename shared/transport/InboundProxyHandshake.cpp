#include "shared/transport/InboundProxyHandshake.h"

#include "shared/transport/ProxyAddressCodec.h"
#include "shared/network/LocalInterfaceAddressStore.h"

#include <algorithm>
#include <utility>

namespace muvelo {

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
        if (n < 2) return needMore;
        const std::size_t methods = buffer_[1];
        if (n < methods + 2) return needMore;
        greeting_ = consume(methods + 2);
        const auto offered = [this](uint8_t method) {
            return std::find(greeting_.begin() + 2, greeting_.end(), method) != greeting_.end();
        };
        if (offered(0x02)) {
            stage_ = Stage::socks5Authentication;
            return reply({0x05, 0x02});
        }
        if (offered(0x00)) {
            stage_ = Stage::socks5Request;
            return reply({0x05, 0x00});
        }
        return refuse(Bytes{0x05, 0xFF}, "a SOCKS5 greeting offering no method served here");
    }

    case Stage::socks5Authentication: {
        if (n < 2) return needMore;
        if (buffer_[0] != 0x01) return refuse(Bytes{0x01, 0x01}, "a SOCKS5 authentication of an unknown version");
        const std::size_t user = buffer_[1];
        if (n <= user + 2) return needMore;
        const std::size_t total = user + buffer_[user + 2] + 3;
        if (n < total) return needMore;
        authentication_ = consume(total);
        stage_ = Stage::socks5Request;
        return reply({0x01, 0x00});
    }

    case Stage::socks5Request: {
        if (n < 4) return needMore;
        if (buffer_[0] != 0x05)
            return refuse(InboundProxyRequest::socks5Reply(1), "a SOCKS5 request of another version");
        if (buffer_[1] != 0x01)
            return refuse(InboundProxyRequest::socks5Reply(7),
                          "SOCKS5 command " + std::to_string(buffer_[1]) + " (only CONNECT is served)");
        if (buffer_[3] != 1 && buffer_[3] != 3 && buffer_[3] != 4)
            return refuse(InboundProxyRequest::socks5Reply(8), "SOCKS5 address type " + std::to_string(buffer_[3]));
        std::optional<DecodedProxyAddress> address = decodeProxyAddress(buffer_, 3, ProxyAddressStyle::socks);
        if (!address) return needMore;
        const std::size_t total = 3 + address->size + 2;
        if (n < total) return needMore;
        const uint16_t port = static_cast<uint16_t>((buffer_[3 + address->size] << 8) | buffer_[4 + address->size]);
        if (port == 0 || address->host.empty())
            return refuse(InboundProxyRequest::socks5Reply(1), "a SOCKS5 request naming no destination");
        Bytes request = consume(total);
        Bytes trailing = std::exchange(buffer_, {});
        stage_ = Stage::finished;
        InboundProxyRequest r;
        r.kind = InboundProxyRequest::Kind::socks5Connect;
        std::optional<std::string> canonical = canonicalIPAddressText(address->host);
        r.host = canonical ? std::move(*canonical) : address->host;
        r.port = port;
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
