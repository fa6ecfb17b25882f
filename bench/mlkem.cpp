// The portable ML-KEM-768: encapsulations and decapsulations against the X25519 agreement from the
// platform's library, measured in the same run; the ratios printed at the end are each one's time
// over the X25519 agreement's.

#include "bench/BenchSupport.h"
#include "platform/crypto/Curve25519.h"
#include "shared/protocols/crypto/PortableMLKEM768.h"

#include <benchmark/benchmark.h>

namespace {

namespace pc = muvelo::platform::crypto;

void BM_X25519Agreement(benchmark::State& state) {
    const auto ours = pc::X25519::PrivateKey::generate();
    const auto theirs = pc::X25519::PrivateKey::generate();
    for (auto _ : state) {
        auto agreement = ours.sharedSecret(theirs.publicKey());
        benchmark::DoNotOptimize(agreement.sharedSecret.data());
    }
}

void BM_MLKEM768Encapsulate(benchmark::State& state) {
    const auto key = muvelo::MLKEM768PortableKey::generate();
    for (auto _ : state) {
        auto sent = muvelo::encapsulateMLKEM768(key.encapsulationKey());
        benchmark::DoNotOptimize(sent.ciphertext.data());
    }
}

void BM_MLKEM768Decapsulate(benchmark::State& state) {
    const auto key = muvelo::MLKEM768PortableKey::generate();
    const auto sent = muvelo::encapsulateMLKEM768(key.encapsulationKey());
    for (auto _ : state) {
        auto secret = key.decapsulate(sent.ciphertext);
        benchmark::DoNotOptimize(secret.data());
    }
}

BENCHMARK(BM_X25519Agreement);
BENCHMARK(BM_MLKEM768Encapsulate);
BENCHMARK(BM_MLKEM768Decapsulate);

} // namespace

int main(int argc, char** argv) {
    muvelo::bench::RatioReporter reporter({{"BM_MLKEM768Encapsulate", "BM_X25519Agreement"},
                                           {"BM_MLKEM768Decapsulate", "BM_X25519Agreement"}});
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
