#pragma once

// The content filter's configuration as the system holds it: absent, on, or present and turned off. The
// kill switch owns it; the menu bar and the views read it.

namespace muvelo {

enum class KillSwitchFilterState { notInstalled, enabled, disabled };

} // namespace muvelo
