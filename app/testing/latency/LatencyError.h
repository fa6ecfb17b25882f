#pragma once

// The errors of a latency test's own network steps: what the timed reads and writes, the SOCKS5
// handshake and the test flows raise. No user-facing text: LatencyFailure words them.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>

namespace muvelo {

class LatencyError : public Error {
public:
    enum class Case {
        malformedProxyResponse,
        socks5Rejected,
        linkFailed,
        invalidTestURL,
        invalidTargetPort,
        authenticationRequired,
        authenticationRejected,
        noSupportedAuthMethod,
        noReply,
        readTimedOut,
        credentialsTooLong,
    };

    static LatencyError malformedProxyResponse(std::string what) { return {Case::malformedProxyResponse, std::move(what), 0}; }
    static LatencyError socks5Rejected(std::uint8_t code) { return {Case::socks5Rejected, {}, code}; }
    static LatencyError linkFailed(std::string text) { return {Case::linkFailed, std::move(text), 0}; }
    static LatencyError of(Case errorCase) { return {errorCase, {}, 0}; }

    Case errorCase() const noexcept { return case_; }
    // The reply named by malformedProxyResponse, or the network error's text of linkFailed.
    const std::string& text() const noexcept { return text_; }
    std::uint8_t code() const noexcept { return code_; }

    friend bool operator==(const LatencyError& a, const LatencyError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.code_ == b.code_;
    }

private:
    LatencyError(Case errorCase, std::string text, std::uint8_t code);
    static std::string describe(Case errorCase, const std::string& text, std::uint8_t code);

    Case case_;
    std::string text_;
    std::uint8_t code_;
};

} // namespace muvelo
