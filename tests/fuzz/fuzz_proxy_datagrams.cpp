// Feeds arbitrary bytes to the XUDP frame or the Trojan UDP packet reader (the first byte chooses
// which), as a proxy server's stream relay would deliver them. Besides staying in bounds: a reader
// fails only with its protocol's error, every prefix shorter than the measured length asks for more or measures the same,
// and a datagram read back from a frame or packet of its own writing is the one written.
#include "shared/protocols/vless/TrojanError.h"
#include "shared/protocols/vless/XUDPError.h"
#include "shared/transport/TrojanUDPPacket.h"
#include "shared/transport/XUDPPacket.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using muvelo::Bytes;
using muvelo::TrojanUDPPacket;
using muvelo::XUDPPacket;

void check(bool condition) {
    if (!condition) std::abort();
}

void xudp(const Bytes& bytes) {
    const XUDPPacket::Length length = XUDPPacket::frameLength(bytes);
    if (const auto* whole = std::get_if<std::size_t>(&length)) {
        check(*whole <= 2 + XUDPPacket::maximumMetadata + 2 + 65535);
        for (std::size_t n = 0; n < *whole && n < bytes.size(); ++n) {
            const XUDPPacket::Length part = XUDPPacket::frameLength(Bytes(bytes.begin(), bytes.begin() + n));
            check(std::holds_alternative<XUDPPacket::NeedsMore>(part) || part == length);
        }
    }
    try {
        XUDPPacket::Frame frame = XUDPPacket::decode(bytes);
        check(std::holds_alternative<std::size_t>(length) && std::get<std::size_t>(length) == bytes.size());
        if (frame.source && frame.status == XUDPPacket::Status::keep && frame.payload.size() <= XUDPPacket::maximumPayload) {
            const Bytes again = XUDPPacket::datagramFrame(frame.payload, frame.source->host, frame.source->port);
            const XUDPPacket::Frame reread = XUDPPacket::decode(again);
            check(reread.payload == frame.payload && reread.source && reread.source->port == frame.source->port);
        }
    } catch (const muvelo::XUDPError&) {
    }
}

void trojan(const Bytes& bytes) {
    const TrojanUDPPacket::Measure measured = TrojanUDPPacket::measure(bytes);
    if (const auto* more = std::get_if<TrojanUDPPacket::NeedsMore>(&measured)) check(more->atLeast > bytes.size());
    if (const auto* total = std::get_if<std::size_t>(&measured)) {
        check(*total <= 1 + 256 + 6 + 65535);
        for (std::size_t n = 0; n < *total && n < bytes.size(); ++n) {
            const TrojanUDPPacket::Measure part = TrojanUDPPacket::measure(Bytes(bytes.begin(), bytes.begin() + n));
            check(std::holds_alternative<TrojanUDPPacket::NeedsMore>(part) || part == measured);
        }
    }
    try {
        TrojanUDPPacket::Decoded packet = TrojanUDPPacket::decode(bytes);
        check(std::holds_alternative<std::size_t>(measured) && std::get<std::size_t>(measured) == bytes.size());
        if (packet.payload.size() <= TrojanUDPPacket::maximumPayload && !packet.host.empty()) {
            const TrojanUDPPacket::Decoded reread =
                TrojanUDPPacket::decode(TrojanUDPPacket::encode(packet.payload, packet.host, packet.port));
            check(reread.payload == packet.payload && reread.port == packet.port);
        }
    } catch (const muvelo::TrojanError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Bytes bytes(data + 1, data + size);
    if (data[0] & 1) {
        trojan(bytes);
    } else {
        xudp(bytes);
    }
    return 0;
}
