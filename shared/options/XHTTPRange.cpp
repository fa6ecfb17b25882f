#include "shared/options/XHTTPRange.h"

#include "shared/json/Coding.h"
#include "shared/options/OptionText.h"

#include <algorithm>
#include <cmath>

namespace muvelo {

using optiontext::Blanks;

std::optional<XHTTPRange> XHTTPRange::read(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto n = value.get<int64_t>();
        return XHTTPRange{n, n};
    }
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return XHTTPRange{static_cast<int64_t>(n), static_cast<int64_t>(n)};
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
        const auto n = static_cast<int64_t>(d);
        return XHTTPRange{n, n};
    }
    if (!value.is_string()) return std::nullopt;
    const auto text = optiontext::trimmed(value.get_ref<const std::string&>(), Blanks::spacesAndTabs);
    const auto pieces = optiontext::split(text, "-", /*dropEmpty=*/false);
    if (pieces.empty() || pieces.size() > 2) return std::nullopt;
    std::vector<int64_t> numbers;
    for (const auto piece : pieces) {
        const auto number = optiontext::parseDecimal(piece);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    return XHTTPRange{std::min(numbers.front(), numbers.back()), std::max(numbers.front(), numbers.back())};
}

int64_t XHTTPRange::draw(const std::function<Bytes(std::size_t)>& randomBytes) const {
    const uint64_t span = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
    if (to < from || span < 2) return from;
    uint64_t r = 0;
    for (const uint8_t byte : randomBytes(8)) r = (r << 8) | byte;
    return static_cast<int64_t>(static_cast<uint64_t>(from) + r % span);
}

void to_json(nlohmann::json& j, const XHTTPRange& v) {
    if (v.from == v.to) j = v.from;
    else j = std::to_string(v.from) + "-" + std::to_string(v.to);
}

} // namespace muvelo
