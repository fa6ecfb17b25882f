#pragma once

// The failures of the AnyTLS client: its session, its streams and the UDP flows it carries.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>

namespace muvelo {

class AnyTLSError : public Error {
public:
    enum class Case {
        alert,
        streamRefused,
        streamNotConfirmed,
        unanswered,
        sessionClosed,
        malformedFrame,
        datagramTooLarge,
        bridgeFailed,
        passwordMissing,
        authenticationRejected,
        destinationNameTooLong,
    };

    // `text` is what the server said, or what went wrong, as the case's description shows it.
    static AnyTLSError alert(std::string text);
    static AnyTLSError streamRefused(std::string text);
    static AnyTLSError streamNotConfirmed(std::int64_t seconds);
    // A new session's server sent no frame at all within `seconds` of the stream's first data.
    static AnyTLSError unanswered(std::int64_t seconds);
    static AnyTLSError sessionClosed(std::string text);
    static AnyTLSError malformedFrame(std::string text);
    static AnyTLSError datagramTooLarge(std::int64_t bytes);
    static AnyTLSError bridgeFailed(std::string text);
    static AnyTLSError passwordMissing();
    static AnyTLSError authenticationRejected();
    static AnyTLSError destinationNameTooLong();

    Case errorCase() const noexcept { return case_; }
    std::int64_t count() const noexcept { return count_; }
    const std::string& text() const noexcept { return text_; }
    friend bool operator==(const AnyTLSError& a, const AnyTLSError& b) {
        return a.case_ == b.case_ && a.count_ == b.count_ && a.text_ == b.text_;
    }

private:
    AnyTLSError(Case errorCase, const std::string& description, std::int64_t count, std::string text);
    Case case_;
    std::int64_t count_;
    std::string text_;
};

} // namespace muvelo
