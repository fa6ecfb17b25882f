#pragma once

// Helpers of the TLS client tests: scripted random sources and an ML-KEM-768 stand-in.

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/MLKEM768.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "platform/tls/TLS13Error.h"
#include "tests/support/TLS13ErrorCapture.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

namespace muvelo::tlstest {

// Answers each randomBytes call with the next scripted answer; zeros once the script is used up.
inline ProxyCodecEnvironment scriptedEnvironment(std::vector<Bytes> answers) {
    auto script = std::make_shared<std::deque<Bytes>>(answers.begin(), answers.end());
    ProxyCodecEnvironment environment = ProxyCodecEnvironment::system();
    environment.randomBytes = [script](int64_t count) {
        Bytes out(static_cast<std::size_t>(count), 0);
        if (!script->empty()) {
            out = script->front();
            script->pop_front();
            out.resize(static_cast<std::size_t>(count), 0);
        }
        return out;
    };
    return environment;
}

// Not ML-KEM: a stand-in with the right sizes whose decapsulation a test server can match. The
// ciphertext's first 32 bytes, each XOR 0x5a, are the shared secret; a ciphertext starting 0xff is refused.
class StandInMLKEM768 : public platform::crypto::MLKEM768Implementation {
public:
    KeyPair generate() const override {
        Bytes ek(1184);
        for (std::size_t i = 0; i < ek.size(); ++i) ek[i] = static_cast<uint8_t>(i * 7);
        return KeyPair{platform::crypto::SecureBytes(Bytes(2400, 1)), ek};
    }
    Encapsulation encapsulate(platform::crypto::ByteView) const override {
        Bytes ct(1088, 0x33);
        platform::crypto::SecureBytes secret(Bytes(32, 0x33 ^ 0x5a));
        return Encapsulation{secret, ct};
    }
    platform::crypto::SecureBytes decapsulate(platform::crypto::ByteView, platform::crypto::ByteView ct) const override {
        if (ct.size() != 1088 || ct[0] == 0xff)
            throw platform::crypto::CryptoError(platform::crypto::CryptoError::Case::platformFailure, "refused");
        Bytes secret(ct.begin(), ct.begin() + 32);
        for (auto& b : secret) b ^= 0x5a;
        return platform::crypto::SecureBytes(std::move(secret));
    }
};

// Registers the stand-in for the lifetime of a test.
struct StandInMLKEMScope {
    StandInMLKEMScope() { platform::crypto::registerMLKEM768(std::make_shared<StandInMLKEM768>()); }
    ~StandInMLKEMScope() { platform::crypto::registerMLKEM768(nullptr); }
};

} // namespace muvelo::tlstest
