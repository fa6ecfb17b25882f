#include "shared/options/HopPortSet.h"

#include "shared/options/OptionText.h"

#include <algorithm>

namespace muvelo {

namespace {

std::optional<uint16_t> parsePort(std::string_view text) {
    const auto value = optiontext::parseDecimal(text, /*allowMinus=*/false);
    if (!value || *value < 1 || *value > 65535) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

} // namespace

std::vector<PortRange> HopPortSet::sortedByLowerBound(std::vector<PortRange> ranges) {
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const PortRange& a, const PortRange& b) { return a.lower < b.lower; });
    return ranges;
}

std::vector<PortRange> mergePortRanges(std::vector<PortRange> ranges) {
    std::vector<PortRange> merged;
    for (const PortRange& range : HopPortSet::sortedByLowerBound(std::move(ranges))) {
        if (!merged.empty() && static_cast<int>(merged.back().upper) + 1 >= static_cast<int>(range.lower)) {
            merged.back().upper = std::max(merged.back().upper, range.upper);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

std::vector<std::string_view> HopPortSet::splitTokens(std::string_view text) {
    return optiontext::split(text, ",;/ \t\n", /*dropEmpty=*/true);
}

std::optional<HopPortSet> HopPortSet::parse(std::string_view text) {
    const auto pieces = splitTokens(text);
    if (pieces.empty()) return std::nullopt;
    std::vector<PortRange> ranges;
    for (const auto piece : pieces) {
        auto parts = optiontext::split(piece, "-", /*dropEmpty=*/false);
        if (parts.size() != 2) parts = optiontext::split(piece, ":", /*dropEmpty=*/false);
        if (parts.size() == 1) {
            const auto port = parsePort(parts[0]);
            if (!port) return std::nullopt;
            ranges.push_back({*port, *port});
        } else if (parts.size() == 2) {
            const auto a = parsePort(parts[0]);
            const auto b = parsePort(parts[1]);
            if (!a || !b) return std::nullopt;
            ranges.push_back({std::min(*a, *b), std::max(*a, *b)});
        } else {
            return std::nullopt;
        }
    }
    return HopPortSet{mergePortRanges(std::move(ranges))};
}

std::string hopRangeText(int64_t lower, int64_t upper) {
    if (lower == upper) return std::to_string(lower);
    return std::to_string(lower) + "-" + std::to_string(upper);
}

std::string HopPortSet::text() const {
    std::string text;
    for (const PortRange& range : ranges) {
        if (!text.empty()) text += ",";
        text += hopRangeText(range.lower, range.upper);
    }
    return text;
}

int64_t HopPortSet::count() const {
    int64_t count = 0;
    for (const PortRange& range : ranges) count += static_cast<int64_t>(range.upper) - range.lower + 1;
    return count;
}

uint16_t HopPortSet::port(int64_t offset) const {
    if (ranges.empty()) return 0;
    const int64_t n = std::max<int64_t>(count(), 1);
    int64_t k = offset % n;
    if (k < 0) k += n;
    for (const PortRange& range : ranges) {
        const int64_t width = static_cast<int64_t>(range.upper) - range.lower;
        if (k <= width) return static_cast<uint16_t>(range.lower + k);
        k -= width + 1;
    }
    return ranges.front().lower;
}

std::optional<HopInterval> HopInterval::parse(std::string_view text) {
    using optiontext::Blanks;
    const auto parts = optiontext::split(optiontext::trimmed(text, Blanks::spacesAndTabs), "-", false);
    std::vector<int64_t> numbers;
    for (auto part : parts) {
        part = optiontext::trimmed(part, Blanks::spacesAndTabs);
        if (!part.empty() && part.back() == 's') part.remove_suffix(1);
        const auto number = optiontext::parseDecimal(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    if (numbers.empty() || numbers.size() > 2) return std::nullopt;
    for (const int64_t n : numbers) {
        if (n <= 4) return std::nullopt;
    }
    return HopInterval{{std::min(numbers.front(), numbers.back()), std::max(numbers.front(), numbers.back())}};
}

std::string HopInterval::text() const { return hopRangeText(bounds.lower, bounds.upper); }

double HopInterval::randomDelay(const std::function<Bytes(std::size_t)>& randomBytes) const {
    const int64_t n = bounds.upper - bounds.lower + 1;
    if (n < 2) return static_cast<double>(bounds.lower);
    uint64_t r = 0;
    for (const uint8_t byte : randomBytes(4)) r = (r << 8) | byte;
    return static_cast<double>(bounds.lower + static_cast<int64_t>(r % static_cast<uint64_t>(n)));
}

} // namespace muvelo

#include "shared/json/Coding.h"

namespace muvelo {

void to_json(nlohmann::json& j, const HopPortSet& v) { j = v.text(); }

void from_json(const nlohmann::json& j, HopPortSet& v) {
    const auto text = json::decode<std::string>(j);
    auto set = HopPortSet::parse(text);
    if (!set) json::detail::throwDataCorrupted("not a port list: " + text);
    v = std::move(*set);
}

void to_json(nlohmann::json& j, const HopInterval& v) { j = v.text(); }

void from_json(const nlohmann::json& j, HopInterval& v) {
    const auto text = json::decode<std::string>(j);
    auto interval = HopInterval::parse(text);
    if (!interval) json::detail::throwDataCorrupted("not a hop interval: " + text);
    v = *interval;
}

} // namespace muvelo
