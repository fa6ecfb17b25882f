#pragma once

// The failures of VLESS. Only the user-ID cases exist so far; the VLESS layer adds those of its
// request, reply and datagram framing.

#include "platform/foundation/Error.h"

namespace muvelo {

class VLESSError : public Error {
public:
    enum class Case { userIDMissing, invalidUserID };

    static VLESSError userIDMissing();
    static VLESSError invalidUserID();

    Case errorCase() const noexcept { return case_; }
    friend bool operator==(const VLESSError& a, const VLESSError& b) { return a.case_ == b.case_; }

private:
    VLESSError(Case errorCase, const char* text);
    Case case_;
};

} // namespace muvelo
