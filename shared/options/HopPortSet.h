#pragma once

// Port hopping of the QUIC-based proxies: which server ports (HopPortSet) and how long between hops
// (HopInterval). In JSON each is one text, its text form.

#include "platform/foundation/Bytes.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

// A closed range of ports, lower <= upper.
struct PortRange {
    uint16_t lower = 0;
    uint16_t upper = 0;

    friend bool operator==(const PortRange&, const PortRange&) = default;
};

// Sorted by lower bound (stable), then overlapping or touching ranges joined.
std::vector<PortRange> mergePortRanges(std::vector<PortRange> ranges);

struct HopPortSet {
    std::vector<PortRange> ranges;

    // Ports 1 to 65535, single or as a range with "-" or ":" in either order, separated by
    // ",", ";", "/", space, tab or line feed. None when any piece is bad or there is none.
    static std::optional<HopPortSet> parse(std::string_view text);
    static std::vector<std::string_view> splitTokens(std::string_view text);
    static std::vector<PortRange> sortedByLowerBound(std::vector<PortRange> ranges);

    // "443,20000-20100"; "" without ranges.
    std::string text() const;
    // Number of ports over all ranges.
    int64_t count() const;
    // The port at offset modulo count, walking the ranges; 0 without ranges.
    uint16_t port(int64_t offset) const;

    friend bool operator==(const HopPortSet&, const HopPortSet&) = default;
};

// Seconds between hops, a closed range with lower >= 5.
struct HopInterval {
    struct Bounds {
        int64_t lower = 0;
        int64_t upper = 0;
        friend bool operator==(const Bounds&, const Bounds&) = default;
    };
    Bounds bounds;

    // "30", "20-40", "20s - 40s"; every number above 4.
    static std::optional<HopInterval> parse(std::string_view text);

    // "30" or "20-40".
    std::string text() const;
    // Whole seconds within the bounds; asks for 4 bytes only when the bounds differ.
    double randomDelay(const std::function<Bytes(std::size_t)>& randomBytes) const;

    friend bool operator==(const HopInterval&, const HopInterval&) = default;
};

// N, or "lower-upper".
std::string hopRangeText(int64_t lower, int64_t upper);

void to_json(nlohmann::json& json, const HopPortSet& value);
void from_json(const nlohmann::json& json, HopPortSet& value);
void to_json(nlohmann::json& json, const HopInterval& value);
void from_json(const nlohmann::json& json, HopInterval& value);

} // namespace muvelo
