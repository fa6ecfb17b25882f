// Bytes per second through WebSocket framing: a MiB cut into the layer's 16 KiB masked client frames and
// read back by the server-frame reader (which unmasks as a server's masked frames would need) as the
// layer reads them: in 64 KiB buffers of their own, as receives hand them, each unframed in place. The
// reference is the least any framing does to the same MiB: copied out once and copied back once. The
// ratio printed is framing time over that reference.
#include "BenchSupport.h"

#include "shared/protocols/stream/WebSocketFrame.h"

#include <cstring>
#include <span>
#include <vector>

namespace muvelo {
namespace {

constexpr std::size_t benchMiB = 1 << 20;
constexpr std::size_t benchFramePayload = 16384;

const Bytes& benchPayload() {
    static const Bytes payload = [] {
        Bytes bytes(benchMiB);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
        return bytes;
    }();
    return payload;
}

void FrameAndRead(benchmark::State& state) {
    const Bytes& payload = benchPayload();
    constexpr std::size_t receiveSize = 65536;
    std::vector<Bytes> received;
    std::vector<WebSocketFrameReader::Event> controls;
    for (auto _ : state) {
        // The frames as the receives hand them: 64 KiB buffers of their own (kept from one round to the
        // next, as a loop's pool keeps them), each unframed where it stands.
        std::size_t used = 0;
        auto next = [&]() -> Bytes& {
            if (used == received.size()) received.emplace_back().reserve(receiveSize);
            Bytes& piece = received[used++];
            piece.clear();
            return piece;
        };
        Bytes* piece = &next();
        for (std::size_t at = 0; at < payload.size(); at += benchFramePayload) {
            const Bytes frame = encodeWebSocketFrame(std::span(payload).subspan(at, benchFramePayload),
                                                     WebSocketOpcode::binary, {0x12, 0x34, 0x56, 0x78});
            for (std::size_t from = 0; from < frame.size();) {
                if (piece->size() == receiveSize) piece = &next();
                const std::size_t n = std::min(frame.size() - from, receiveSize - piece->size());
                piece->insert(piece->end(), frame.begin() + static_cast<std::ptrdiff_t>(from),
                              frame.begin() + static_cast<std::ptrdiff_t>(from + n));
                from += n;
            }
        }
        WebSocketFrameReader reader;
        std::size_t read = 0;
        for (std::size_t i = 0; i < used; ++i) read += reader.feedInPlace(received[i], 0, controls);
        if (read != payload.size()) state.SkipWithError("framing lost bytes");
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchMiB));
}
BENCHMARK(FrameAndRead)->Unit(benchmark::kMicrosecond);

void CopyOutAndBack(benchmark::State& state) {
    const Bytes& payload = benchPayload();
    Bytes out(benchMiB);
    Bytes back(benchMiB);
    for (auto _ : state) {
        std::memcpy(out.data(), payload.data(), benchMiB);
        benchmark::ClobberMemory();
        std::memcpy(back.data(), out.data(), benchMiB);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchMiB));
}
BENCHMARK(CopyOutAndBack)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    muvelo::bench::RatioReporter reporter(muvelo::bench::RatioReporter::Ratios{{"FrameAndRead", "CopyOutAndBack"}});
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
