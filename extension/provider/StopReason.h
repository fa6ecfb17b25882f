#pragma once

#include <string>

namespace muvelo {

// The text of a platform stop reason: "userInitiated", "sleep", ... and "unknown(N)" for any other.
std::string stopReasonName(long long reason);

} // namespace muvelo
