#include "extension/provider/EmptyAAAAAnswer.h"

#include <algorithm>

namespace muvelo {

std::optional<std::size_t> dnsQuestionEnd(const Bytes& message) {
    std::size_t offset = 12;
    while (offset < message.size()) {
        std::size_t length = message[offset];
        if (length == 0) {
            std::size_t end = offset + 5;
            if (end > message.size()) return std::nullopt;
            return end;
        }
        if (length >= 64) return std::nullopt;
        offset += 1 + length;
    }
    return std::nullopt;
}

std::optional<Bytes> emptyAAAAAnswer(const Bytes& query) {
    if (query.size() < 12) return std::nullopt;
    if (query[4] != 0 || query[5] != 1) return std::nullopt;
    auto end = dnsQuestionEnd(query);
    if (!end) return std::nullopt;
    if (query[*end - 4] != 0 || query[*end - 3] != 28) return std::nullopt;
    Bytes response(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(*end));
    response[2] |= 0x80;
    response[3] = 0x80;
    std::fill(response.begin() + 6, response.begin() + 12, std::uint8_t{0});
    return response;
}

} // namespace muvelo
