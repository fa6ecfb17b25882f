/*
 * Builds the exception of a latency test's network steps, composing its log line once, at
 * construction, from the case and whichever of text or code that case uses.
 */
#include "app/testing/latency/LatencyError.h"

namespace muvelo {

// The base class is initialized before the members, so describe() works on the parameters and
// reads `text` before it is moved into text_.
LatencyError::LatencyError(Case errorCase, std::string text, std::uint8_t code)
    : Error(describe(errorCase, text, code)), case_(errorCase), text_(std::move(text)), code_(code) {}

// For logs only; what a user reads comes from LatencyFailure.
std::string LatencyError::describe(Case errorCase, const std::string& text, std::uint8_t code) {
    switch (errorCase) {
    case Case::malformedProxyResponse: return "malformed proxy response: " + text;
    // std::to_string prints the byte as a number, so code 5 ends the line with "5" and not with a
    // control character.
    case Case::socks5Rejected: return "SOCKS5 CONNECT rejected with code " + std::to_string(code);
    case Case::linkFailed: return text;
    case Case::invalidTestURL: return "invalid test URL";
    case Case::invalidTargetPort: return "invalid test URL port";
    case Case::authenticationRequired: return "the proxy requires authentication";
    case Case::authenticationRejected: return "the proxy rejected the credentials";
    case Case::noSupportedAuthMethod: return "the proxy accepts none of the offered authentication methods";
    case Case::noReply: return "no reply";
    case Case::readTimedOut: return "timed out";
    case Case::credentialsTooLong: return "SOCKS5 user name or password longer than 255 bytes";
    }
    // Reached only by a value outside the enum.
    return "latency test error";
}

} // namespace muvelo
