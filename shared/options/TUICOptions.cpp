/*
 * Reduces TUIC options to what differs from the defaults, and codes them as JSON in which each
 * field is optional.
 */
#include "shared/options/TUICOptions.h"

#include "shared/json/Coding.h"

namespace muvelo {

MUVELO_JSON_ENUM(TUICOptions::UDPRelayMode, {TUICOptions::UDPRelayMode::native, "native"},
                 {TUICOptions::UDPRelayMode::quic, "quic"})

std::string_view rawValue(TUICOptions::UDPRelayMode value) {
    // The null pointer carries only the enum type, which selects the text table; it is not read
    // through.
    return *muveloJSONEnumTexts(static_cast<const TUICOptions::UDPRelayMode*>(nullptr)).text(value);
}

namespace {
bool isDefaultHopInterval(const std::optional<HopInterval>& interval) {
    return interval && interval->bounds.lower == 30 && interval->bounds.upper == 30;
}
} // namespace

std::optional<TUICOptions> TUICOptions::normalized() const {
    TUICOptions kept = *this;
    // An interval means nothing without hopping, so it goes with the ports: one port and an
    // interval of 10 leave neither.
    if (!kept.ports || kept.ports->count() <= 1) {
        kept.ports.reset();
        kept.hopInterval.reset();
    }
    // Several ports with a 30 to 30 interval keep the ports only.
    if (isDefaultHopInterval(kept.hopInterval)) kept.hopInterval.reset();
    if (kept.udpRelayMode == UDPRelayMode::native) kept.udpRelayMode.reset();
    // Must come last, since the steps above may have emptied the fields.
    if (!kept.udpRelayMode && !kept.ports && !kept.hopInterval) return std::nullopt;
    return kept;
}

void to_json(nlohmann::json& j, const TUICOptions& v) {
    json::Writer w(j);
    w.set("udpRelayMode", v.udpRelayMode);
    w.set("ports", v.ports);
    w.set("hopInterval", v.hopInterval);
}

void from_json(const nlohmann::json& j, TUICOptions& v) {
    json::Reader r(j);
    v.udpRelayMode = r.optional<TUICOptions::UDPRelayMode>("udpRelayMode");
    v.ports = r.optional<HopPortSet>("ports");
    v.hopInterval = r.optional<HopInterval>("hopInterval");
}

} // namespace muvelo
