#include "shared/options/XMUXLimits.h"

#include "shared/json/Coding.h"
#include "shared/options/XHTTPSettings.h"

#include <cmath>

namespace muvelo {

const XMUXLimits& XMUXLimits::defaultLimits() {
    static const XMUXLimits limits = [] {
        XMUXLimits l;
        l.maxConnections = XHTTPRange{3, 3};
        l.hMaxRequestTimes = XHTTPRange{600, 900};
        l.hMaxReusableSecs = XHTTPRange{1800, 3000};
        return l;
    }();
    return limits;
}

bool XMUXLimits::isEmpty() const { return *this == XMUXLimits{}; }

XMUXLimits XMUXLimits::parse(const nlohmann::json& value) {
    if (!value.is_object()) throw XHTTPSettings::Problem::value("xmux");
    XMUXLimits limits;
    const std::pair<const char*, std::optional<XHTTPRange> XMUXLimits::*> ranges[] = {
        {"maxConcurrency", &XMUXLimits::maxConcurrency},
        {"maxConnections", &XMUXLimits::maxConnections},
        {"cMaxReuseTimes", &XMUXLimits::cMaxReuseTimes},
        {"hMaxRequestTimes", &XMUXLimits::hMaxRequestTimes},
        {"hMaxReusableSecs", &XMUXLimits::hMaxReusableSecs},
    };
    for (const auto& [key, field] : ranges) {
        const auto it = value.find(key);
        if (it == value.end()) continue;
        const auto range = XHTTPRange::read(*it);
        if (!range) throw XHTTPSettings::Problem::value(std::string("xmux.") + key);
        if (range->from == 0 && range->to == 0) continue;
        limits.*field = range;
    }
    if (const auto it = value.find("hKeepAlivePeriod"); it != value.end()) {
        if (!it->is_number()) throw XHTTPSettings::Problem::value("xmux.hKeepAlivePeriod");
        int64_t period = 0;
        if (it->is_number_unsigned()) {
            if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
                throw XHTTPSettings::Problem::value("xmux.hKeepAlivePeriod");
            }
            period = static_cast<int64_t>(it->get<uint64_t>());
        } else if (it->is_number_integer()) {
            period = it->get<int64_t>();
        } else {
            const double d = std::trunc(it->get<double>());
            if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
                throw XHTTPSettings::Problem::value("xmux.hKeepAlivePeriod");
            }
            period = static_cast<int64_t>(d);
        }
        if (period != 0) limits.hKeepAlivePeriod = period;
    }
    if (limits.maxConnections && limits.maxConcurrency && limits.maxConnections->to > 0 &&
        limits.maxConcurrency->to > 0) {
        throw XHTTPSettings::Problem::value("xmux");
    }
    return limits;
}

void to_json(nlohmann::json& j, const XMUXLimits& v) {
    j = nlohmann::json::object();
    if (v.maxConcurrency) to_json(j["maxConcurrency"], *v.maxConcurrency);
    if (v.maxConnections) to_json(j["maxConnections"], *v.maxConnections);
    if (v.cMaxReuseTimes) to_json(j["cMaxReuseTimes"], *v.cMaxReuseTimes);
    if (v.hMaxRequestTimes) to_json(j["hMaxRequestTimes"], *v.hMaxRequestTimes);
    if (v.hMaxReusableSecs) to_json(j["hMaxReusableSecs"], *v.hMaxReusableSecs);
    if (v.hKeepAlivePeriod) j["hKeepAlivePeriod"] = *v.hKeepAlivePeriod;
}

} // namespace muvelo
