// A TUIC server's Packet commands: the whole input as one datagram through the packet reader, then cut
// into length-prefixed packets fed to one defragmenter as the server's datagrams reach a session.
// Besides staying in bounds: the reader fails only with the TUIC error, a packet it reads is read back
// the same from its own encoding, the defragmenter never holds more than the payloads pushed into it
// since the datagram it is joining began, a joined datagram is no longer than those, and the input
// split by the client's own fragmenting is joined back whole.
#include "shared/transport/TUICError.h"
#include "shared/transport/TUICWire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace {

using muvelo::Bytes;
using muvelo::TUICDefragmenter;
using muvelo::TUICPacket;

void check(bool condition) {
    if (!condition) std::abort();
}

std::optional<TUICPacket> readPacket(std::span<const uint8_t> bytes) {
    try {
        TUICPacket packet = TUICPacket::parse(bytes);
        check(packet.payload.size() + TUICPacket::headerSize + 1 <= bytes.size());
        const auto encoded = packet.encode();
        check(encoded.has_value());
        check(TUICPacket::parse(*encoded) == packet);
        return packet;
    } catch (const muvelo::TUICError&) {
        return std::nullopt;
    }
}

void defragment(std::span<const uint8_t> input) {
    TUICDefragmenter defragmenter;
    // The fragmented datagram being joined, and the payload bytes pushed for it.
    std::optional<std::pair<uint16_t, uint8_t>> joining;
    std::size_t pushed = 0;
    std::size_t at = 0;
    while (input.size() - at >= 2) {
        const std::size_t length = std::min<std::size_t>((input[at] << 8) | input[at + 1], input.size() - at - 2);
        auto packet = readPacket(input.subspan(at + 2, length));
        at += 2 + length;
        if (!packet) continue;
        const std::size_t size = packet->payload.size();
        const bool whole = packet->fragmentCount < 2;
        if (!whole) {
            const std::pair<uint16_t, uint8_t> id{packet->packetID, packet->fragmentCount};
            if (joining != id) pushed = 0;
            joining = id;
            pushed += size;
        }
        const auto datagram = defragmenter.push(std::move(*packet));
        if (datagram) check(whole ? datagram->payload.size() == size : datagram->payload.size() <= pushed);
        check(defragmenter.heldBytes() <= pushed);
        check(defragmenter.heldBytes() <= std::size_t{255} * 65535);
    }
}

void fragmentAndJoin(std::span<const uint8_t> payload, uint8_t shape) {
    const int64_t maxDatagramSize = 12 + shape * 4;
    std::vector<TUICPacket> packets;
    try {
        packets = muvelo::makeTUICPackets(payload, "example.com", 443, 7, shape, maxDatagramSize,
                                          muvelo::TUICOptions::UDPRelayMode::native);
    } catch (const muvelo::TUICError&) {
        return;
    }
    TUICDefragmenter defragmenter;
    std::optional<TUICDefragmenter::Datagram> joined;
    // Backwards: fragments may arrive in any order.
    for (auto it = packets.rbegin(); it != packets.rend(); ++it) {
        const auto encoded = it->encode();
        check(encoded && static_cast<int64_t>(encoded->size()) <= maxDatagramSize);
        check(!joined);
        joined = defragmenter.push(TUICPacket::parse(*encoded));
    }
    check(joined && Bytes(payload.begin(), payload.end()) == joined->payload);
    check(joined->source == (muvelo::TUICEndpoint{"example.com", 443}));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::span<const uint8_t> input(data, size);
    (void)readPacket(input);
    defragment(input);
    if (size > 0) fragmentAndJoin(input.subspan(1), data[0]);
    return 0;
}
