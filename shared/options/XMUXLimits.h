#pragma once

// How long one multiplexed XHTTP connection may be reused, as ranges each connection draws from.

#include "shared/options/XHTTPRange.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace muvelo {

struct XMUXLimits {
    std::optional<XHTTPRange> maxConcurrency;    // streams at once
    std::optional<XHTTPRange> maxConnections;    // connections; excludes maxConcurrency
    std::optional<XHTTPRange> cMaxReuseTimes;    // streams in total
    std::optional<XHTTPRange> hMaxRequestTimes;  // HTTP requests in total
    std::optional<XHTTPRange> hMaxReusableSecs;  // seconds after the first use
    std::optional<int64_t> hKeepAlivePeriod;

    // What a connection uses when all six are absent.
    static const XMUXLimits& defaultLimits();

    bool isEmpty() const;

    // Reads the value of the "xmux" key; throws XHTTPSettings::Problem "xmux", "xmux." + a key, or
    // "xmux.hKeepAlivePeriod".
    static XMUXLimits parse(const nlohmann::json& value);

    friend bool operator==(const XMUXLimits&, const XMUXLimits&) = default;
};

// The object of the limits that are set; ranges in their XHTTP form.
void to_json(nlohmann::json& json, const XMUXLimits& value);

} // namespace muvelo
