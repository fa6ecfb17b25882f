#pragma once

// The failures of VLESS. The user-ID cases and the datagram size exist so far; the VLESS layer adds
// those of its request and reply.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>

namespace muvelo {

class VLESSError : public Error {
public:
    enum class Case { datagramTooLarge, userIDMissing, invalidUserID };

    static VLESSError datagramTooLarge(std::int64_t bytes);
    static VLESSError userIDMissing();
    static VLESSError invalidUserID();

    Case errorCase() const noexcept { return case_; }
    // The datagram's size for datagramTooLarge, 0 otherwise.
    std::int64_t count() const noexcept { return count_; }
    friend bool operator==(const VLESSError& a, const VLESSError& b) {
        return a.case_ == b.case_ && a.count_ == b.count_;
    }

private:
    VLESSError(Case errorCase, const std::string& text, std::int64_t count = 0);
    Case case_;
    std::int64_t count_;
};

} // namespace muvelo
