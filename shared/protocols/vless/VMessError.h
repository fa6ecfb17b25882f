#pragma once

// The failures of VMess: those a layer composer raises before any layer exists, and those of the
// header, the body chunks and the server's reply.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>

namespace muvelo {

class VMessError : public Error {
public:
    enum class Case {
        badReply,
        datagramTooLarge,
        userIDMissing,
        invalidUserID,
        addressTooLong,
        sealingFailed,
        decryptionFailed,
        udpNeedsChunks,
        cutShort,
    };

    // The reply decrypted but does not fit this request; `detail` says how.
    static VMessError badReply(const std::string& detail);
    // Every datagram must fit one chunk.
    static VMessError datagramTooLarge(std::int64_t bytes);
    static VMessError userIDMissing();
    static VMessError invalidUserID();
    static VMessError addressTooLong();
    static VMessError sealingFailed();
    static VMessError decryptionFailed();
    // The security zero sends the body unchunked, so datagram boundaries would be lost.
    static VMessError udpNeedsChunks();
    // The server's bytes ended inside its reply; `part` names where ("its head", "a chunk").
    static VMessError cutShort(const std::string& part);

    Case errorCase() const noexcept { return case_; }
    // The datagram's size for datagramTooLarge, 0 otherwise.
    std::int64_t count() const noexcept { return count_; }
    // The detail of badReply, the part of cutShort, empty otherwise.
    const std::string& detail() const noexcept { return detail_; }
    friend bool operator==(const VMessError& a, const VMessError& b) {
        return a.case_ == b.case_ && a.count_ == b.count_ && a.detail_ == b.detail_;
    }

private:
    VMessError(Case errorCase, const std::string& text, std::int64_t count = 0, std::string detail = {});
    Case case_;
    std::int64_t count_;
    std::string detail_;
};

} // namespace muvelo
