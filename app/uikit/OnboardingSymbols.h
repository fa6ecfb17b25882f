#pragma once

// The wizard's symbol names drawn by the app's symbol set: a name without a drawing of its own is
// drawn as the nearest one that has one.

#include <string_view>

namespace muvelo {

std::string_view onboardingSymbolName(std::string_view name) noexcept;

} // namespace muvelo
