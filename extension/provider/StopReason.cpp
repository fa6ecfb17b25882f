/*
 * Turns the platform's numeric stop reason into the text used for logs and stop records, by
 * position in a fixed table.
 */
#include "extension/provider/StopReason.h"

#include <array>

namespace muvelo {

std::string stopReasonName(long long reason) {
    static constexpr std::array<const char*, 18> names = {
        "none",          "userInitiated",          "providerFailed", "noNetworkAvailable", "unrecoverableNetworkChange",
        "providerDisabled", "authenticationCanceled", "configurationFailed", "idleTimeout", "configurationDisabled",
        "configurationRemoved", "superceded",     "userLogout",     "userSwitch",         "connectionFailed",
        "sleep",         "appUpdate",              "internalError",
    };
    // The order of the table is the mapping: 1 gives "userInitiated" and 15 gives "sleep". Both
    // ends are checked, so -1 gives "unknown(-1)" and 18, one past the last entry, gives
    // "unknown(18)".
    if (reason >= 0 && reason < static_cast<long long>(names.size())) return names[static_cast<std::size_t>(reason)];
    return "unknown(" + std::to_string(reason) + ")";
}

} // namespace muvelo
