#pragma once

// The failures of VMess. Only the cases a layer composer raises exist so far; the VMess layer adds those
// of its header, chunks and replies.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>

namespace muvelo {

class VMessError : public Error {
public:
    enum class Case { datagramTooLarge, userIDMissing, invalidUserID, udpNeedsChunks };

    // Every datagram must fit one chunk.
    static VMessError datagramTooLarge(std::int64_t bytes);
    static VMessError userIDMissing();
    static VMessError invalidUserID();
    // The security zero sends the body unchunked, so datagram boundaries would be lost.
    static VMessError udpNeedsChunks();

    Case errorCase() const noexcept { return case_; }
    // The datagram's size for datagramTooLarge, 0 otherwise.
    std::int64_t count() const noexcept { return count_; }
    friend bool operator==(const VMessError& a, const VMessError& b) {
        return a.case_ == b.case_ && a.count_ == b.count_;
    }

private:
    VMessError(Case errorCase, const std::string& text, std::int64_t count = 0);
    Case case_;
    std::int64_t count_;
};

} // namespace muvelo
