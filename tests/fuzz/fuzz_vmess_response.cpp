// Feeds arbitrary bytes to the VMess reply readers as a server would send them. The first byte chooses
// the reader: the whole response stream of a fixed session (with the session's security from the second
// byte), or the chunk opener alone in clear or under AES-128-GCM; the next byte chooses how the rest is
// cut into reads. Besides staying in bounds: a reader fails only with VMessError, never hands out more
// payload than it was given, and keeps less than one head or chunk between reads.
#include "shared/protocols/vless/VMessChunks.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/protocols/vless/VMessResponseStream.h"
#include "tests/support/VMessTestVectors.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

namespace {

using muvelo::Bytes;
using muvelo::VMessChunkOpener;
using muvelo::VMessCipher;
using muvelo::VMessResponseStream;
using muvelo::VMessSecurity;

void check(bool condition) {
    if (!condition) std::abort();
}

template <class Read>
void inReads(std::span<const uint8_t> bytes, uint8_t cut, Read read) {
    const std::size_t step = cut == 0 ? bytes.size() : cut;
    for (std::size_t at = 0; at < bytes.size(); at += step) read(bytes.subspan(at, std::min(step, bytes.size() - at)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const uint8_t mode = data[0] % 3;
    const uint8_t choice = data[1];
    const uint8_t cut = data[2];
    const std::span<const uint8_t> wire(data + 3, size - 3);
    std::size_t given = 0;
    std::size_t handedOut = 0;
    try {
        if (mode == 0) {
            static const VMessSecurity securities[] = {VMessSecurity::aes128GCM, VMessSecurity::chacha20Poly1305,
                                                       VMessSecurity::none, VMessSecurity::zero};
            // The session of the seeds, so that they get past the head.
            VMessResponseStream response(muvelo::testsupport::vmess::countedSession(securities[choice % 4]));
            inReads(wire, cut, [&](std::span<const uint8_t> piece) {
                given += piece.size();
                for (const Bytes& out : response.read(piece)) {
                    check(!out.empty());
                    handedOut += out.size();
                }
                check(handedOut <= given);
            });
        } else {
            const std::array<uint8_t, 16> secret{};
            std::array<uint8_t, 16> iv{};
            iv[0] = choice;
            VMessChunkOpener opener(mode == 1 ? std::nullopt : std::optional(VMessCipher::aesGCM), secret, iv);
            Bytes buffer;
            bool ended = false;
            inReads(wire, cut, [&](std::span<const uint8_t> piece) {
                if (ended) return;
                buffer.insert(buffer.end(), piece.begin(), piece.end());
                const VMessChunkOpener::Opened opened = opener.open(buffer);
                check(opened.consumed <= buffer.size());
                for (const Bytes& out : opened.pieces) {
                    check(!out.empty());
                    handedOut += out.size();
                }
                check(handedOut <= wire.size());
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(opened.consumed));
                ended = opened.ended;
                // What is left is less than one chunk: its two size bytes were taken, or it is under two.
                check(ended || buffer.size() < 65536);
            });
        }
    } catch (const muvelo::VMessError&) {
    }
    return 0;
}
