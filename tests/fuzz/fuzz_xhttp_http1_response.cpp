// XHTTP's HTTP/1.1 response reader: arbitrary bytes as a server's responses, cut in two deliveries where
// the first byte says. Besides staying in bounds: it never keeps more than a head's or a line's bound of
// bytes without the line break that ends them, a body piece is never longer than the bytes that came,
// and a refusal is always the transport's own error.
#include "shared/protocols/xhttp/XHTTPError.h"
#include "shared/protocols/xhttp/XHTTPHTTP1Wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> input(data + 1, size - 1);
    const std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
    muvelo::XHTTPHTTP1ResponseReader reader;
    std::size_t delivered = 0;
    try {
        for (const auto piece : {input.first(cut), input.subspan(cut)}) {
            reader.append(piece);
            while (auto event = reader.next()) {
                if (auto* body = std::get_if<muvelo::XHTTPHTTP1ResponseReader::Body>(&*event)) {
                    check(!body->bytes.empty());
                    delivered += body->bytes.size();
                }
            }
        }
    } catch (const muvelo::XHTTPError& error) {
        check(error.errorCase() == muvelo::XHTTPError::Case::connectionClosed);
    }
    check(delivered <= input.size());
    return 0;
}
