#include "shared/protocols/http2/LossyUTF8.h"

namespace muvelo {

std::string lossyUTF8(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        int need = 0;
        uint32_t min = 0;
        uint32_t cp = 0;
        if ((lead & 0xe0) == 0xc0) {
            need = 1, min = 0x80, cp = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            need = 2, min = 0x800, cp = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            need = 3, min = 0x10000, cp = lead & 0x07;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        while (got < need && j < bytes.size() && (bytes[j] & 0xc0) == 0x80) {
            cp = (cp << 6) | (bytes[j] & 0x3f);
            ++j;
            ++got;
        }
        if (got < need || cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            out += "\xEF\xBF\xBD";
            i = got < need ? j : i + 1 + static_cast<std::size_t>(need);
            continue;
        }
        out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
        i = j;
    }
    return out;
}

} // namespace muvelo
