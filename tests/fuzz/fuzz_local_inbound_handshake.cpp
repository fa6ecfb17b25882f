// Feeds arbitrary bytes, in pieces the input itself chooses, to the handshake parser of the local proxy
// listener (SOCKS5, SOCKS4's refusal, HTTP CONNECT and plain HTTP heads), then what follows a forwarded
// request's head to its body's framing. Besides staying in bounds: a forwarded head has CRLF line ends
// only, no proxy credentials and one end, and a body ends at the same byte however its bytes arrive.
#include "platform/capture/LocalInboundHandshake.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using muvelo::platform::capture::InboundRequestBody;
using muvelo::platform::capture::LocalInboundHandshake;

void checkForwardedHead(std::string_view sent) {
    const auto end = sent.find("\r\n\r\n");
    if (end == std::string_view::npos) std::abort();
    const std::string_view head = sent.substr(0, end + 4);
    if (!head.ends_with("\r\nConnection: close\r\n\r\n")) std::abort();
    for (std::size_t i = 0; i < head.size(); ++i) {
        const bool afterCR = i > 0 && head[i - 1] == '\r';
        if (afterCR != (head[i] == '\n')) std::abort();
    }
    for (std::size_t at = head.find("\r\n"); at + 2 < head.size(); at = head.find("\r\n", at + 2)) {
        std::string_view line = head.substr(at + 2);
        constexpr std::string_view credentials = "proxy-authorization:";
        if (line.size() < credentials.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < credentials.size(); ++i)
            same = same && (line[i] | 0x20) == credentials[i];
        if (same) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = std::size_t(data[0] % 16) + 1;
    LocalInboundHandshake handshake;
    std::size_t replied = 0;
    std::size_t at = 1;
    while (at < size) {
        const std::size_t n = at + piece < size ? piece : size - at;
        const auto step = handshake.feed(data + at, n);
        at += n;
        replied += step.reply.size();
        // The longest answers: a SOCKS5 method choice, authentication result and request reply, or 400.
        if (replied > 128) std::abort();
        if (step.kind == LocalInboundHandshake::Step::refuse) return 0;
        if (step.kind != LocalInboundHandshake::Step::complete) continue;
        if (step.destination.hostname.empty() || step.destination.port.empty()) std::abort();
        if (step.inboundReply != muvelo::platform::capture::InboundReply::httpForward) return 0;
        if (!step.requestBody) std::abort();
        checkForwardedHead(std::string_view(reinterpret_cast<const char*>(step.firstBytes.data()), step.firstBytes.size()));
        // The rest of the input, whole and in pieces.
        InboundRequestBody whole = *step.requestBody, pieces = *step.requestBody;
        const std::size_t taken = whole.take(data + at, size - at);
        if (taken > size - at) std::abort();
        std::size_t piecewise = 0;
        for (std::size_t from = at; from < size; from += piece)
            piecewise += pieces.take(data + from, from + piece < size ? piece : size - from);
        if (piecewise != taken || whole.ended() != pieces.ended() || whole.malformed() != pieces.malformed()) std::abort();
        return 0;
    }
    return 0;
}
