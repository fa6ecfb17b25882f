/*
 * Builds the front-proxy errors: each factory fixes the case, words the full message for the base
 * class and keeps the variable parts apart, so that callers can read them without parsing the
 * message.
 */
#include "shared/model/FrontProxyError.h"

namespace muvelo {

FrontProxyError::FrontProxyError(Case errorCase, std::string description, std::string text, std::string detail)
    : Error(std::move(description)), case_(errorCase), text_(std::move(text)), detail_(std::move(detail)) {}

FrontProxyError FrontProxyError::unresolvable(std::string text) {
    // The full stop is added here because a chain failure's description comes without one.
    return FrontProxyError(Case::unresolvable, "The proxy's front proxy cannot be used: " + text + ".", text);
}

FrontProxyError FrontProxyError::frontFailed(std::string name, std::string detail) {
    // The name "A" with the detail "timed out" gives: The front proxy "A" failed: timed out.
    return FrontProxyError(Case::frontFailed, "The front proxy \"" + name + "\" failed: " + detail, name, detail);
}

FrontProxyError FrontProxyError::relayFailed(std::string text) {
    return FrontProxyError(Case::relayFailed, "The local hop under the front proxy failed: " + text, text);
}

FrontProxyError FrontProxyError::unresolved() {
    return FrontProxyError(Case::unresolved,
                           "The proxy's front proxy was not resolved for this connection, so it was blocked.");
}

FrontProxyError FrontProxyError::needsConnectionOfItsOwn() {
    return FrontProxyError(Case::needsConnectionOfItsOwn, "This connection cannot go through a front proxy.");
}

} // namespace muvelo
