#pragma once

#include <string>

namespace muvelo::platform::provider {

// The name of a provider stop reason as the platform spells it ("userInitiated", "sleep", ...);
// "unknown(" + value + ")" for a value it does not know.
std::string stopReasonName(int reason);

} // namespace muvelo::platform::provider
