#include "platform/crypto/Brotli.h"

#include <brotli/decode.h>

namespace muvelo::platform::crypto {

std::optional<Bytes> brotliDecode(ByteView input, std::size_t announcedLength) {
    if (input.empty() || announcedLength == 0) return std::nullopt;
    Bytes out(announcedLength + 1);
    std::size_t decodedSize = out.size();
    // A stream that would decode to more than the buffer fails here, so the spare byte tells "too long".
    if (BrotliDecoderDecompress(input.size(), input.data(), &decodedSize, out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
        return std::nullopt;
    if (decodedSize != announcedLength) return std::nullopt;
    out.resize(decodedSize);
    return out;
}

} // namespace muvelo::platform::crypto
