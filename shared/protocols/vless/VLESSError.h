#pragma once

// The failures of VLESS: the server's reply, datagram sizes, the user ID and the destination's name.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>

namespace muvelo {

class VLESSError : public Error {
public:
    enum class Case { badReply, datagramTooLarge, userIDMissing, invalidUserID, addressTooLong, cutShort };

    // `detail` says what is wrong with the reply ("version 1").
    static VLESSError badReply(std::string detail);
    static VLESSError datagramTooLarge(std::int64_t bytes);
    static VLESSError userIDMissing();
    static VLESSError invalidUserID();
    static VLESSError addressTooLong();
    // The server's bytes ended inside its reply; `part` names where ("its head", "a datagram").
    static VLESSError cutShort(std::string part);

    Case errorCase() const noexcept { return case_; }
    // The datagram's size for datagramTooLarge, 0 otherwise.
    std::int64_t count() const noexcept { return count_; }
    const std::string& detail() const noexcept { return detail_; }
    friend bool operator==(const VLESSError& a, const VLESSError& b) {
        return a.case_ == b.case_ && a.count_ == b.count_ && a.detail_ == b.detail_;
    }

private:
    VLESSError(Case errorCase, const std::string& text, std::int64_t count = 0, std::string detail = {});
    Case case_;
    std::int64_t count_;
    std::string detail_;
};

} // namespace muvelo
