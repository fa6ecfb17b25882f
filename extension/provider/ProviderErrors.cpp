/*
 * Builds the start errors, two with fixed texts and one with the caller's, each under its own code
 * in one domain.
 */
#include "extension/provider/ProviderErrors.h"

namespace muvelo {

using platform::provider::ProviderError;
namespace errorDomain = platform::provider::errorDomain;

ProviderError startTimedOutError() {
    return ProviderError(errorDomain::muvelo, providerErrorCode::startTimedOut,
                         "Proxy startup timed out before network settings were applied");
}

const ProviderError& stoppedBeforeStartError() {
    // Allocated once and never deleted, so the reference stays valid even while statics are
    // destroyed at exit.
    static const ProviderError* const error = new ProviderError(
        errorDomain::muvelo, providerErrorCode::stoppedBeforeStart, "The tunnel was stopped before its start completed");
    return *error;
}

ProviderError startFailure(std::string text) {
    return ProviderError(errorDomain::muvelo, providerErrorCode::startFailure, std::move(text));
}

} // namespace muvelo
