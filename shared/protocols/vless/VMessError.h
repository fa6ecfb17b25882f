#pragma once

// The failures of VMess. Only the cases a layer composer raises exist so far; the VMess layer adds those
// of its header, chunks and replies.

#include "platform/foundation/Error.h"

namespace muvelo {

class VMessError : public Error {
public:
    enum class Case { userIDMissing, invalidUserID, udpNeedsChunks };

    static VMessError userIDMissing();
    static VMessError invalidUserID();
    // The security zero sends the body unchunked, so datagram boundaries would be lost.
    static VMessError udpNeedsChunks();

    Case errorCase() const noexcept { return case_; }
    friend bool operator==(const VMessError& a, const VMessError& b) { return a.case_ == b.case_; }

private:
    VMessError(Case errorCase, const char* text);
    Case case_;
};

} // namespace muvelo
