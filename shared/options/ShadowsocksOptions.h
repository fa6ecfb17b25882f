#pragma once

// The Shadowsocks options of a proxy and its cipher methods.

#include "shared/options/ShadowTLSOptions.h"
#include "shared/options/SimpleObfsOptions.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace muvelo {

struct ShadowsocksMethod {
    enum Value {
        none,
        aes128GCM,
        aes192GCM,
        aes256GCM,
        chacha20IETFPoly1305,
        xchacha20IETFPoly1305,
        blake3AES128GCM,
        blake3AES256GCM,
        blake3ChaCha20Poly1305,
    };
    enum class Family { plain, aead, shadowsocks2022 };
    enum class Cipher { aesGCM, chaChaPoly, xChaChaPoly };

    Value value = none;

    constexpr ShadowsocksMethod() = default;
    constexpr ShadowsocksMethod(Value v) : value(v) {}
    constexpr operator Value() const { return value; }

    static const ShadowsocksMethod allCases[9];
    std::string_view rawValue() const;
    static std::optional<ShadowsocksMethod> fromRawValue(std::string_view text);

    Family family() const;
    // None for `none`. The stream cipher; the datagrams of blake3ChaCha20Poly1305 use XChaCha20.
    std::optional<Cipher> cipher() const;
    // Key, salt and stream nonce sizes in bytes; 0 for `none`.
    int keySize() const;
    int saltSize() const;
    int nonceSize() const;
    // Whether the password may name identity keys before the user key.
    bool acceptsKeyList() const;
};

struct ShadowsocksOptions {
    ShadowsocksMethod method;
    std::optional<ShadowTLSOptions> shadowTLS;
    std::optional<uint16_t> udpPort;  // when the server's UDP port differs from the proxy's
    std::optional<SimpleObfsOptions> obfs;

    friend bool operator==(const ShadowsocksOptions&, const ShadowsocksOptions&) = default;
};

void to_json(nlohmann::json& json, const ShadowsocksMethod& value);
void from_json(const nlohmann::json& json, ShadowsocksMethod& value);
void to_json(nlohmann::json& json, const ShadowsocksOptions& value);
void from_json(const nlohmann::json& json, ShadowsocksOptions& value);

} // namespace muvelo
