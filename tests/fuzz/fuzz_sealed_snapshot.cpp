// Damages a sealed snapshot file (a snapshot holding a secret of every kind, sealed as this build seals
// it and as builds before the record of sealed values did) at the bytes the input names, or reads the
// input itself as a file: the reader refuses the file, or reads every secret as it was sealed or names
// it as not carried, under the file's key and under another; a secret it reads never looks sealed.
#include "app/snapshot/SnapshotSealing.h"
#include "tests/support/SealedSnapshots.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace muvelo;
using testsupport::SealedSnapshots;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Fixture {
    testsupport::CountingSealer key{0x5A};
    testsupport::CountingSealer other{0x11};
    ConfigSnapshot original = SealedSnapshots::everySecret();
    SealedSnapshots::Secrets secrets = SealedSnapshots::secretsOf(original);
    std::string bound = SnapshotSealing::write(original, &key).bytes;
    std::string named = SealedSnapshots::namedForm(original, key);
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    Fixture& f = fixture();
    if (data[0] >= 2) {
        // Any file at all: whatever it gives as a secret is never a sealed value taken as clear.
        const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
        try {
            const SnapshotSealing::Read read = SnapshotSealing::decodeOrThrow(text, &f.key);
            for (const auto& [where, value] : SealedSnapshots::secretsOf(read.snapshot)) {
                check(!(value.is_string() && value.get<std::string>().starts_with("TVZTM") && value.get<std::string>().size() >= 44));
            }
        } catch (const json::DecodingError&) {
        }
        return 0;
    }
    std::string damaged = data[0] == 0 ? f.bound : f.named;
    // Each three bytes: a position (two bytes, from the file's start) and the byte put there.
    for (std::size_t at = 1; at + 3 <= size && at < 1 + 3 * 8; at += 3) {
        const std::size_t position = (std::size_t(data[at]) | std::size_t(data[at + 1]) << 8) % damaged.size();
        damaged[position] = char(data[at + 2]);
    }
    for (platform::store::ValueSealer* reader : {static_cast<platform::store::ValueSealer*>(&f.key),
                                                 static_cast<platform::store::ValueSealer*>(&f.other)}) {
        check(SealedSnapshots::judge(f.secrets, damaged, reader).verdict != SealedSnapshots::Verdict::readWrong);
    }
    return 0;
}
