// Seal throughput of the two record AEADs on 16 KiB records, the yardstick later relays are
// measured against. A plain copy of the same record is measured in the same run as the reference; the
// ratios printed at the end are each seal's time over that copy's. Then the small records a server
// sends a few kilobytes at a time (2 KiB, sealed and opened with AES-128-GCM), where the cost of each
// record beside its bytes counts: against OpenSSL's own EVP interface driven the usual way (nonce set
// by init, tag through its control call), the ratio ours over it.

#include "bench/BenchSupport.h"
#include "platform/crypto/AEAD.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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

constexpr std::size_t smallRecord = 2 * 1024;

void BM_SmallRecordSealOpen(benchmark::State& state) {
    AEAD sealer(AEADAlgorithm::aesGCM, Bytes(16, 0x42));
    AEAD opener(AEADAlgorithm::aesGCM, Bytes(16, 0x42));
    Bytes nonce(AEAD::nonceByteCount, 0);
    Bytes record(smallRecord + AEAD::tagByteCount, 0x5a);
    const Bytes header(5, 0x17);
    for (auto _ : state) {
        sealer.sealInto(nonce, ByteView(record).first(smallRecord), header, record);
        opener.openInto(nonce, record, header, std::span(record).first(smallRecord));
        nextNonce(nonce);
        benchmark::DoNotOptimize(record.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * smallRecord));
}

void BM_SmallRecordSealOpenEVP(benchmark::State& state) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    EVP_CIPHER_CTX* sealing = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* opening = EVP_CIPHER_CTX_new();
    const Bytes key(16, 0x42);
    EVP_CipherInit_ex2(sealing, cipher, key.data(), nullptr, 1, nullptr);
    EVP_CipherInit_ex2(opening, cipher, key.data(), nullptr, 0, nullptr);
    Bytes nonce(AEAD::nonceByteCount, 0);
    Bytes record(smallRecord + AEAD::tagByteCount, 0x5a);
    const Bytes header(5, 0x17);
    bool ok = true;
    for (auto _ : state) {
        int n = 0;
        ok = ok && EVP_CipherInit_ex2(sealing, nullptr, nullptr, nonce.data(), 1, nullptr) == 1 &&
             EVP_CipherUpdate(sealing, nullptr, &n, header.data(), static_cast<int>(header.size())) == 1 &&
             EVP_CipherUpdate(sealing, record.data(), &n, record.data(), static_cast<int>(smallRecord)) == 1 &&
             EVP_CipherFinal_ex(sealing, record.data() + smallRecord, &n) == 1 &&
             EVP_CIPHER_CTX_ctrl(sealing, EVP_CTRL_AEAD_GET_TAG, 16, record.data() + smallRecord) == 1;
        ok = ok && EVP_CipherInit_ex2(opening, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
             EVP_CipherUpdate(opening, nullptr, &n, header.data(), static_cast<int>(header.size())) == 1 &&
             EVP_CipherUpdate(opening, record.data(), &n, record.data(), static_cast<int>(smallRecord)) == 1 &&
             EVP_CIPHER_CTX_ctrl(opening, EVP_CTRL_AEAD_SET_TAG, 16, record.data() + smallRecord) == 1 &&
             EVP_CipherFinal_ex(opening, record.data() + smallRecord, &n) == 1;
        nextNonce(nonce);
        benchmark::DoNotOptimize(record.data());
        benchmark::ClobberMemory();
    }
    if (!ok) state.SkipWithError("EVP failed");
    EVP_CIPHER_CTX_free(sealing);
    EVP_CIPHER_CTX_free(opening);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * smallRecord));
}

BENCHMARK(BM_CopyRecord);
BENCHMARK(BM_AES128GCMSeal);
BENCHMARK(BM_ChaCha20Poly1305Seal);
BENCHMARK(BM_SmallRecordSealOpen);
BENCHMARK(BM_SmallRecordSealOpenEVP);

} // namespace

int main(int argc, char** argv) {
    muvelo::bench::RatioReporter reporter({{"BM_AES128GCMSeal", "BM_CopyRecord"},
                                           {"BM_ChaCha20Poly1305Seal", "BM_CopyRecord"},
                                           {"BM_SmallRecordSealOpen", "BM_SmallRecordSealOpenEVP"}});
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
