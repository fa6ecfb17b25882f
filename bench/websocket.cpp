// Bytes per second through WebSocket framing: a MiB cut into the layer's 16 KiB masked client frames and
// read back by the server-frame reader (which unmasks as a server's masked frames would need). The
// reference is the least any framing does to the same MiB: copied out once and copied back once. The
// ratio printed is framing time over that reference.
#include "BenchSupport.h"

#include "shared/protocols/stream/WebSocketFrame.h"

#include <cstring>
#include <span>
#include <variant>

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
    Bytes wire;
    wire.reserve(benchMiB + benchMiB / benchFramePayload * 14);
    for (auto _ : state) {
        wire.clear();
        for (std::size_t at = 0; at < payload.size(); at += benchFramePayload) {
            const Bytes frame = encodeWebSocketFrame(std::span(payload).subspan(at, benchFramePayload),
                                                     WebSocketOpcode::binary, {0x12, 0x34, 0x56, 0x78});
            wire.insert(wire.end(), frame.begin(), frame.end());
        }
        WebSocketFrameReader reader;
        std::size_t read = 0;
        for (std::size_t at = 0; at < wire.size(); at += 65536) {
            for (const auto& event : reader.feed(std::span(wire).subspan(at, std::min<std::size_t>(65536, wire.size() - at)))) {
                if (const auto* data = std::get_if<WebSocketFrameReader::Data>(&event)) read += data->bytes.size();
            }
        }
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
