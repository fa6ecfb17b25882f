/*
 * Turns a numeric stop reason into text by using it as the index into a fixed table, with a
 * fallback that keeps the number.
 */
#include "platform/provider/StopReasonName.h"

#include <array>
#include <string_view>

namespace muvelo::platform::provider {

std::string stopReasonName(int reason) {
    // Position is the value: 0 gives "none", 15 "sleep", 17 "internalError", so an entry inserted
    // midway shifts the names after it.
    static constexpr std::array<std::string_view, 18> names = {
        "none",           "userInitiated",         "providerFailed",       "noNetworkAvailable",
        "unrecoverableNetworkChange", "providerDisabled", "authenticationCanceled", "configurationFailed",
        "idleTimeout",    "configurationDisabled", "configurationRemoved", "superceded",
        "userLogout",     "userSwitch",            "connectionFailed",     "sleep",
        "appUpdate",      "internalError"};
    // Both ends are checked before indexing: -1 and 18 fall through to "unknown(-1)" and
    // "unknown(18)".
    if (reason >= 0 && static_cast<std::size_t>(reason) < names.size()) return std::string(names[static_cast<std::size_t>(reason)]);
    return "unknown(" + std::to_string(reason) + ")";
}

} // namespace muvelo::platform::provider
