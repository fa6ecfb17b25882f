// Feeds arbitrary bytes, in pieces the input itself chooses, to the handshake parser of apps that use the
// system proxy endpoint. Besides staying in bounds, a request it yields names a destination and a port, and
// it never answers more than the negotiation can need.
#include "shared/transport/InboundProxyHandshake.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = std::size_t(data[0] % 16) + 1;
    muvelo::InboundProxyHandshake handshake;
    std::size_t replied = 0;
    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t end = at + piece < size ? at + piece : size;
        auto progress = handshake.feed(muvelo::Bytes(data + at, data + end));
        replied += progress.reply.size();
        if (replied > 4) std::abort();
        using Outcome = muvelo::InboundProxyHandshake::Outcome;
        if (auto* request = std::get_if<Outcome::Request>(&progress.outcome.value)) {
            if (request->_0.port == 0 || request->_0.host.empty()) std::abort();
        }
    }
    // The HTTP parser on its own, on the whole input.
    (void)muvelo::InboundHTTPProxyRequest::parse(muvelo::Bytes(data, data + size));
    return 0;
}
