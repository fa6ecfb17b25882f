// Seal throughput of the two record AEADs on 16 KiB records, the yardstick later relays are
// measured against. A plain copy of the same record is measured in the same run as the reference; the
// ratios printed at the end are each seal's time over that copy's.

#include "bench/BenchSupport.h"
#include "platform/crypto/AEAD.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

using namespace muvelo::platform::crypto;

constexpr std::size_t recordSize = 16 * 1024;

void nextNonce(Bytes& nonce) {
    for (std::size_t i = nonce.size(); i-- > 0;)
        if (++nonce[i] != 0) break;
}

void sealRecords(benchmark::State& state, AEADAlgorithm algorithm, std::size_t keySize) {
    AEAD cipher(algorithm, Bytes(keySize, 0x42));
    Bytes nonce(AEAD::nonceByteCount, 0);
    Bytes record(recordSize + AEAD::tagByteCount, 0x5a);
    const Bytes header(5, 0x17);
    for (auto _ : state) {
        cipher.sealInto(nonce, ByteView(record).first(recordSize), header, record);
        nextNonce(nonce);
        benchmark::DoNotOptimize(record.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * recordSize));
}

void BM_CopyRecord(benchmark::State& state) {
    Bytes from(recordSize, 0x5a), to(recordSize);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), recordSize);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * recordSize));
}

void BM_AES128GCMSeal(benchmark::State& state) { sealRecords(state, AEADAlgorithm::aesGCM, 16); }
void BM_ChaCha20Poly1305Seal(benchmark::State& state) { sealRecords(state, AEADAlgorithm::chaCha20Poly1305, 32); }

BENCHMARK(BM_CopyRecord);
BENCHMARK(BM_AES128GCMSeal);
BENCHMARK(BM_ChaCha20Poly1305Seal);

} // namespace

int main(int argc, char** argv) {
    muvelo::bench::RatioReporter reporter({{"BM_AES128GCMSeal", "BM_CopyRecord"}, {"BM_ChaCha20Poly1305Seal", "BM_CopyRecord"}});
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
