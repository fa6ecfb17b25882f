// Feeds a Shadowsocks server's bytes to the response stream or the datagram codec, for a method chosen
// by the first byte. The second byte chooses whether the input reaches the decoder as it is (bytes that
// never authenticate) or sealed under the right keys by this harness, so that the header, length, type,
// timestamp, session, address and replay checks behind the ciphers are reached. Besides staying in
// bounds: the decoders fail only with ShadowsocksError, and no plaintext comes out of bytes that were
// not sealed.
#include "shared/protocols/shadowsocks/ShadowsocksDatagramCodec.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/shadowsocks/ShadowsocksStreams.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using muvelo::Bytes;
using muvelo::ShadowsocksAEAD;
using muvelo::ShadowsocksKeyMaterial;
using muvelo::ShadowsocksMethod;
using ByteView = muvelo::platform::crypto::ByteView;

void check(bool condition) {
    if (!condition) std::abort();
}

ShadowsocksKeyMaterial fuzzMaterial(ShadowsocksMethod method) {
    if (method.family() != ShadowsocksMethod::Family::shadowsocks2022) return ShadowsocksKeyMaterial::make(method, "fuzz");
    return ShadowsocksKeyMaterial::make(method, method == ShadowsocksMethod::blake3AES128GCM ? "AAECAwQFBgcICQoLDA0ODw=="
                                                                                            : std::string(43, 'A'));
}

muvelo::ProxyCodecEnvironment fuzzEnvironment() {
    return muvelo::ProxyCodecEnvironment{[](int64_t count) { return Bytes(static_cast<std::size_t>(count), 0x11); },
                                         [] { return muvelo::Date::fromTimeIntervalSince1970(1700000000); }};
}

void stream(ShadowsocksMethod method, bool sealed, ByteView input) {
    const ShadowsocksKeyMaterial material = fuzzMaterial(method);
    const Bytes requestSalt(static_cast<std::size_t>(method.saltSize()), 0x22);
    muvelo::ShadowsocksResponseStream response(material, requestSalt, fuzzEnvironment());
    std::optional<ShadowsocksAEAD> sealer;
    Bytes out;
    try {
        if (method.family() == ShadowsocksMethod::Family::plain) {
            response.step(input, out);
            check(Bytes(input.begin(), input.end()) == out);
            return;
        }
        std::size_t at = 0;
        for (;;) {
            const std::size_t needed = response.neededLength();
            check(needed <= 0xFFFF + 16);
            const bool salt = response.state() == muvelo::ShadowsocksResponseStream::State::salt;
            if (!sealed || salt) {
                if (input.size() - at < needed) return;
                if (salt && sealed) {
                    const Bytes subkey = method.family() == ShadowsocksMethod::Family::aead
                                             ? muvelo::shadowsocks::classicSubkey(material.userKey(), input.subspan(at, needed))
                                             : muvelo::shadowsocks::sessionSubkey2022(material.userKey(), input.subspan(at, needed));
                    sealer.emplace(*method.cipher(), subkey, static_cast<std::size_t>(method.nonceSize()));
                }
                const std::size_t before = out.size();
                response.step(input.subspan(at, needed), out);
                check(sealed || out.size() == before);
                at += needed;
                continue;
            }
            const std::size_t plain = needed - 16;
            if (input.size() - at < plain) return;
            Bytes piece;
            sealer->seal(input.subspan(at, plain), piece);
            response.step(piece, out);
            at += plain;
        }
    } catch (const muvelo::ShadowsocksError&) {
    }
}

void datagram(ShadowsocksMethod method, bool sealed, ByteView input) {
    const ShadowsocksKeyMaterial material = fuzzMaterial(method);
    muvelo::ShadowsocksDatagramCodec codec(material, fuzzEnvironment(), {1, 2, 3, 4, 5, 6, 7, 8});
    // Several packets from one input, so that sessions and windows carry over.
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t length = std::min<std::size_t>(input[at], input.size() - at - 1);
        ByteView piece = input.subspan(at + 1, length);
        at += 1 + length;
        Bytes packet(piece.begin(), piece.end());
        if (sealed && method.family() == ShadowsocksMethod::Family::shadowsocks2022 && piece.size() >= 16) {
            const ByteView header = piece.first(16);
            if (method == ShadowsocksMethod::blake3ChaCha20Poly1305) {
                packet.assign(24, 0x33);
                const Bytes body = muvelo::shadowsocks::seal(ShadowsocksMethod::Cipher::xChaChaPoly, material.userKey(),
                                                             packet, piece);
                packet.insert(packet.end(), body.begin(), body.end());
            } else {
                packet = *muvelo::shadowsocks::aesBlockTransform(true, header, material.userKey());
                const Bytes subkey = muvelo::shadowsocks::sessionSubkey2022(material.userKey(), header.first(8));
                const Bytes body = muvelo::shadowsocks::seal(ShadowsocksMethod::Cipher::aesGCM, subkey,
                                                             header.subspan(4, 12), piece.subspan(16));
                packet.insert(packet.end(), body.begin(), body.end());
            }
        } else if (sealed && method.family() == ShadowsocksMethod::Family::aead) {
            packet.assign(static_cast<std::size_t>(method.saltSize()), 0x44);
            const Bytes body = muvelo::shadowsocks::seal(
                *method.cipher(), muvelo::shadowsocks::classicSubkey(material.userKey(), packet),
                Bytes(static_cast<std::size_t>(method.nonceSize()), 0), piece);
            packet.insert(packet.end(), body.begin(), body.end());
        }
        try {
            const auto read = codec.decapsulate(packet);
            check(sealed || method.family() == ShadowsocksMethod::Family::plain);
            check(read.payload.size() <= packet.size());
        } catch (const muvelo::ShadowsocksError&) {
        }
        check(codec.serverSessionCount() <= muvelo::ShadowsocksDatagramCodec::serverSessionLimit);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const ShadowsocksMethod method = ShadowsocksMethod::allCases[data[0] % 9];
    const bool sealed = (data[1] & 1) != 0;
    const ByteView input(data + 2, size - 2);
    if (data[1] & 2) datagram(method, sealed, input);
    else stream(method, sealed, input);
    return 0;
}
