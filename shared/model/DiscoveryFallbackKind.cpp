/*
 * Ties each fallback kind to its JSON text through one table, which the raw-value lookups and the
 * case list also read.
 */
#include "shared/model/DiscoveryFallbackKind.h"

#include "shared/json/Coding.h"

namespace muvelo {

MUVELO_JSON_ENUM(DiscoveryFallbackKind, {DiscoveryFallbackKind::proxy, "proxy"},
                 {DiscoveryFallbackKind::block, "block"}, {DiscoveryFallbackKind::direct, "direct"})

namespace {
const json::EnumTexts<DiscoveryFallbackKind>& discoveryFallbackTexts() {
    // The null pointer is never read; its type alone picks this enum's table.
    return muveloJSONEnumTexts(static_cast<const DiscoveryFallbackKind*>(nullptr));
}
} // namespace

// Dereferenced unchecked, so each enumerator needs a row in the table.
std::string_view rawValue(DiscoveryFallbackKind value) { return *discoveryFallbackTexts().text(value); }

std::optional<DiscoveryFallbackKind> discoveryFallbackKindFromRawValue(std::string_view text) {
    return discoveryFallbackTexts().value(text);
}

const std::vector<DiscoveryFallbackKind>& discoveryFallbackKindAllCases() {
    static const std::vector<DiscoveryFallbackKind> cases = discoveryFallbackTexts().allCases();
    return cases;
}

} // namespace muvelo
