#pragma once

// The errors the provider's start reports to the platform, in the app's error domain.

#include "platform/provider/ProviderError.h"

#include <string>

namespace muvelo {

namespace providerErrorCode {
inline constexpr std::int64_t startTimedOut = -2;
inline constexpr std::int64_t stoppedBeforeStart = -3;
inline constexpr std::int64_t startFailure = -4;
} // namespace providerErrorCode

platform::provider::ProviderError startTimedOutError();
// One shared value, made on first use.
const platform::provider::ProviderError& stoppedBeforeStartError();
// The startup configuration is missing or unreadable.
platform::provider::ProviderError startFailure(std::string text);

} // namespace muvelo
