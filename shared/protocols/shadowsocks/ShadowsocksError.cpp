/*
 * Builds the failures the client throws. Each named factory picks a case and a sentence, adds a
 * detail where it has one, and passes them to the private constructor. The constructor prefixes
 * the sentence for the Error base and keeps case and detail apart. Equality compares those two, so
 * a failure can be told from another without parsing its message.
 */
#include "shared/protocols/shadowsocks/ShadowsocksError.h"

namespace muvelo {

ShadowsocksError::ShadowsocksError(Case errorCase, const std::string& text, std::string detail)
    : Error("Shadowsocks: " + text), case_(errorCase), detail_(std::move(detail)) {}

ShadowsocksError ShadowsocksError::invalidKey(std::string detail) {
    // The text first: the detail is moved into its parameter in an order the compiler picks.
    std::string text = "the password is not a key for this cipher: " + detail;
    return ShadowsocksError(Case::invalidKey, text, std::move(detail));
}

ShadowsocksError ShadowsocksError::badReply(std::string detail) {
    std::string text = "the server's reply did not answer this request: " + detail;
    return ShadowsocksError(Case::badReply, text, std::move(detail));
}

ShadowsocksError ShadowsocksError::malformedDatagram(std::string detail) {
    std::string text = "a datagram from the server was dropped: " + detail;
    return ShadowsocksError(Case::malformedDatagram, text, std::move(detail));
}

ShadowsocksError ShadowsocksError::passwordMissing() {
    return ShadowsocksError(Case::passwordMissing, "the proxy has no password", {});
}

ShadowsocksError ShadowsocksError::addressTooLong() {
    return ShadowsocksError(Case::addressTooLong, "the destination's name is longer than 255 bytes", {});
}

ShadowsocksError ShadowsocksError::decryptionFailed() {
    return ShadowsocksError(Case::decryptionFailed,
                            "the server's data did not decrypt (a different cipher or password, or not a Shadowsocks "
                            "server)",
                            {});
}

// With "its salt" the message ends in "(inside its salt)" and detail() is "its salt". The sentence
// is built first because the move empties `part`.
ShadowsocksError ShadowsocksError::cutShort(std::string part) {
    std::string text = "the server closed the connection in the middle of its reply (inside " + part + ")";
    return ShadowsocksError(Case::cutShort, text, std::move(part));
}

// The 30 is written out here, not taken from shadowsocks::timestampTolerance, so the two must
// change together.
ShadowsocksError ShadowsocksError::clockSkew() {
    return ShadowsocksError(Case::clockSkew, "the server's clock and this computer's differ by more than 30 seconds",
                            {});
}

} // namespace muvelo
