#include "extension/udp/UDPHostDatagrams.h"

#include <charconv>

namespace muvelo {

std::optional<std::uint16_t> parseUDPPortText(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace muvelo
