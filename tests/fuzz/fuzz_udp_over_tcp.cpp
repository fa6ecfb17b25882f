// Feeds arbitrary bytes, as a proxy server could send them, to the reader of datagrams over a stream.
// Besides staying in bounds: the bytes cut into chunks (their sizes taken from the first byte) give
// the same datagrams and the same end as the whole at once, the reader never holds more than it was
// given, and a datagram read and framed again reads back the same.
#include "shared/traffic/UDPOverTCP.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using muvelo::UDPOverTCP;
using Status = UDPOverTCP::Next::Status;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Outcome {
    std::vector<UDPOverTCP::Datagram> datagrams;
    Status end = Status::needMore;
};

Outcome read(std::span<const std::uint8_t> bytes, std::size_t chunk) {
    Outcome outcome;
    UDPOverTCP::PacketReader reader;
    std::size_t given = 0;
    for (std::size_t at = 0; at < bytes.size() && outcome.end != Status::unreadable; at += chunk) {
        const auto piece = bytes.subspan(at, std::min(chunk, bytes.size() - at));
        reader.append(piece);
        given += piece.size();
        for (;;) {
            auto next = reader.next();
            outcome.end = next.status;
            if (next.status != Status::datagram) break;
            check(next.datagram.payload.size() <= UDPOverTCP::maxPayloadSize);
            outcome.datagrams.push_back(std::move(next.datagram));
        }
        check(reader.buffered() <= given);
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 16;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const Outcome whole = read(bytes, bytes.size() + 1);
    const Outcome cut = read(bytes, chunk);
    check(whole.end == cut.end);
    check(whole.datagrams == cut.datagrams);
    for (const auto& datagram : whole.datagrams) {
        const auto framed = UDPOverTCP::encodePacket(datagram.payload, datagram.host, datagram.port);
        if (!framed) continue;
        UDPOverTCP::PacketReader again;
        again.append(*framed);
        auto next = again.next();
        check(next.status == Status::datagram);
        check(next.datagram.payload == datagram.payload && next.datagram.port == datagram.port);
        check(again.next().status == Status::needMore);
    }
    return 0;
}
