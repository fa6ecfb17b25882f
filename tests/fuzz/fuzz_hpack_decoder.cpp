// Decodes arbitrary header blocks with one HPACK decoder, as a connection does: the first byte picks
// where the input is cut into two blocks, so the second block meets the dynamic table the first one
// left. Besides staying in bounds: a decoded list never passes the header-list limit, the table never
// passes its size limit, and a refusal is always the header compression error.
#include "shared/protocols/http2/HPACK.h"
#include "shared/protocols/http2/HeaderCompressionError.h"
#include "shared/protocols/http2/HuffmanCode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr int64_t listLimit = 4096;

void decode(muvelo::HPACKDecoder& decoder, std::span<const uint8_t> block) {
    try {
        const auto fields = decoder.decode(block);
        int64_t total = 0;
        for (const auto& field : fields) total += muvelo::headerFieldSize(field);
        check(total <= listLimit);
    } catch (const muvelo::HeaderCompressionError&) {
    }
    int64_t tableTotal = 0;
    for (const auto& entry : decoder.entries()) tableTotal += muvelo::headerFieldSize(entry);
    check(tableTotal == decoder.tableSize());
    check(decoder.tableSize() <= decoder.tableSizeLimit() && decoder.tableSizeLimit() <= 4096);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> input(data + 1, size - 1);
    const std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
    muvelo::HPACKDecoder decoder(listLimit);
    decode(decoder, input.first(cut));
    decode(decoder, input.subspan(cut));
    try {
        const auto text = muvelo::huffmanDecode(input);
        check(text.size() <= input.size() * 8 / 5);
    } catch (const muvelo::HeaderCompressionError&) {
    }
    return 0;
}
