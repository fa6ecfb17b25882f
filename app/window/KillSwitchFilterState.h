#pragma once

// The kill switch's content-filter configuration as the system holds it: none, switched on, or
// present and switched off. Read by the menu bar and owned by the kill switch.

namespace muvelo {

enum class KillSwitchFilterState { notInstalled, enabled, disabled };

} // namespace muvelo
