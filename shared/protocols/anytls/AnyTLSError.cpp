#include "shared/protocols/anytls/AnyTLSError.h"

#include <utility>

namespace muvelo {

namespace {

std::string described(const std::string& text) { return "AnyTLS: " + text; }

} // namespace

AnyTLSError::AnyTLSError(Case errorCase, const std::string& description, std::int64_t count, std::string text)
    : Error(described(description)), case_(errorCase), count_(count), text_(std::move(text)) {}

AnyTLSError AnyTLSError::alert(std::string text) {
    const std::string description = "the server ended the session: " + text;
    return AnyTLSError(Case::alert, description, 0, std::move(text));
}

AnyTLSError AnyTLSError::streamRefused(std::string text) {
    const std::string description = "the server could not open the connection: " + text;
    return AnyTLSError(Case::streamRefused, description, 0, std::move(text));
}

AnyTLSError AnyTLSError::streamNotConfirmed(std::int64_t seconds) {
    return AnyTLSError(Case::streamNotConfirmed,
                       "the server did not confirm the stream within " + std::to_string(seconds) + " s", seconds, {});
}

AnyTLSError AnyTLSError::unanswered(std::int64_t seconds) {
    return AnyTLSError(Case::unanswered, "the server did not answer within " + std::to_string(seconds) + " s", seconds,
                       {});
}

AnyTLSError AnyTLSError::sessionClosed(std::string text) {
    const std::string description = "the connection to the server ended (" + text + ")";
    return AnyTLSError(Case::sessionClosed, description, 0, std::move(text));
}

AnyTLSError AnyTLSError::malformedFrame(std::string text) {
    const std::string description = "the server sent what is not an AnyTLS frame (" + text + ")";
    return AnyTLSError(Case::malformedFrame, description, 0, std::move(text));
}

AnyTLSError AnyTLSError::datagramTooLarge(std::int64_t bytes) {
    return AnyTLSError(Case::datagramTooLarge,
                       "a UDP datagram of " + std::to_string(bytes) + " bytes is over the 65,535 UDP over TCP carries",
                       bytes, {});
}

AnyTLSError AnyTLSError::bridgeFailed(std::string text) {
    const std::string description = "the stream could not be handed over (" + text + ")";
    return AnyTLSError(Case::bridgeFailed, description, 0, std::move(text));
}

AnyTLSError AnyTLSError::passwordMissing() {
    return AnyTLSError(Case::passwordMissing, "the proxy has no password", 0, {});
}

AnyTLSError AnyTLSError::authenticationRejected() {
    return AnyTLSError(Case::authenticationRejected,
                       "the server closed the connection before answering \u2014 the password is not one of its users'",
                       0, {});
}

AnyTLSError AnyTLSError::destinationNameTooLong() {
    return AnyTLSError(Case::destinationNameTooLong, "the destination's name is over the 255 bytes AnyTLS can carry", 0,
                       {});
}

} // namespace muvelo
