/*
 * Keeps the properties of the Shadowsocks methods in one table and codes methods and options as
 * JSON. The accessors look up their row by enum value, while decoding searches the same table by
 * text, so a method's name and sizes come from a single place. In JSON a method is its raw text,
 * and an options object needs nothing but the method.
 */
#include "shared/options/ShadowsocksOptions.h"

#include "shared/json/Coding.h"

namespace muvelo {

namespace {

// One method per row, sizes in bytes. A row has no salt column because saltSize() returns keySize.
struct MethodRow {
    ShadowsocksMethod::Value value;
    std::string_view rawValue;
    ShadowsocksMethod::Family family;
    std::optional<ShadowsocksMethod::Cipher> cipher;
    int keySize;
    int nonceSize;
    bool acceptsKeyList;
};

using F = ShadowsocksMethod::Family;
using C = ShadowsocksMethod::Cipher;

// Salt sizes equal key sizes.
constexpr MethodRow methodTable[] = {
    {ShadowsocksMethod::none, "none", F::plain, std::nullopt, 0, 0, false},
    {ShadowsocksMethod::aes128GCM, "aes-128-gcm", F::aead, C::aesGCM, 16, 12, false},
    {ShadowsocksMethod::aes192GCM, "aes-192-gcm", F::aead, C::aesGCM, 24, 12, false},
    {ShadowsocksMethod::aes256GCM, "aes-256-gcm", F::aead, C::aesGCM, 32, 12, false},
    {ShadowsocksMethod::chacha20IETFPoly1305, "chacha20-ietf-poly1305", F::aead, C::chaChaPoly, 32, 12, false},
    {ShadowsocksMethod::xchacha20IETFPoly1305, "xchacha20-ietf-poly1305", F::aead, C::xChaChaPoly, 32, 24, false},
    {ShadowsocksMethod::blake3AES128GCM, "2022-blake3-aes-128-gcm", F::shadowsocks2022, C::aesGCM, 16, 12, true},
    {ShadowsocksMethod::blake3AES256GCM, "2022-blake3-aes-256-gcm", F::shadowsocks2022, C::aesGCM, 32, 12, true},
    {ShadowsocksMethod::blake3ChaCha20Poly1305, "2022-blake3-chacha20-poly1305", F::shadowsocks2022, C::chaChaPoly,
     32, 12, false},
};

// The enum value is the index, so the rows must stand in the order of ShadowsocksMethod::Value:
// aes192GCM is 2 and finds the third row. A method inserted in one place only would shift the
// sizes of those after it. The value must be one of the enumerators, as no range check follows.
const MethodRow& row(ShadowsocksMethod method) { return methodTable[static_cast<int>(method.value)]; }

} // namespace

// The size is fixed here and in the header, so a new method needs both changed along with the enum
// and the table.
const ShadowsocksMethod ShadowsocksMethod::allCases[9] = {
    none, aes128GCM, aes192GCM, aes256GCM, chacha20IETFPoly1305, xchacha20IETFPoly1305,
    blake3AES128GCM, blake3AES256GCM, blake3ChaCha20Poly1305,
};

std::string_view ShadowsocksMethod::rawValue() const { return row(*this).rawValue; }

// Matches the exact text, case included: "AES-128-GCM" gives none.
std::optional<ShadowsocksMethod> ShadowsocksMethod::fromRawValue(std::string_view text) {
    for (const MethodRow& r : methodTable) {
        if (r.rawValue == text) return ShadowsocksMethod(r.value);
    }
    return std::nullopt;
}

ShadowsocksMethod::Family ShadowsocksMethod::family() const { return row(*this).family; }
std::optional<ShadowsocksMethod::Cipher> ShadowsocksMethod::cipher() const { return row(*this).cipher; }
int ShadowsocksMethod::keySize() const { return row(*this).keySize; }
// For aes192GCM this gives 24, the same as its key size.
int ShadowsocksMethod::saltSize() const { return row(*this).keySize; }
int ShadowsocksMethod::nonceSize() const { return row(*this).nonceSize; }
bool ShadowsocksMethod::acceptsKeyList() const { return row(*this).acceptsKeyList; }

void to_json(nlohmann::json& j, const ShadowsocksMethod& v) { j = std::string(v.rawValue()); }

void from_json(const nlohmann::json& j, ShadowsocksMethod& v) {
    const auto text = json::decode<std::string>(j);
    const auto method = ShadowsocksMethod::fromRawValue(text);
    // The refused text goes into the error message, and v keeps its earlier value.
    if (!method) {
        json::detail::throwDataCorrupted("Cannot initialize ShadowsocksMethod from invalid String value " + text);
    }
    v = *method;
}

void to_json(nlohmann::json& j, const ShadowsocksOptions& v) {
    json::Writer w(j);
    w.set("method", v.method);
    w.set("shadowTLS", v.shadowTLS);
    w.set("udpPort", v.udpPort);
    w.set("obfs", v.obfs);
}

void from_json(const nlohmann::json& j, ShadowsocksOptions& v) {
    json::Reader r(j);
    v.method = r.required<ShadowsocksMethod>("method");
    v.shadowTLS = r.optional<ShadowTLSOptions>("shadowTLS");
    v.udpPort = r.optional<uint16_t>("udpPort");
    v.obfs = r.optional<SimpleObfsOptions>("obfs");
}

} // namespace muvelo
