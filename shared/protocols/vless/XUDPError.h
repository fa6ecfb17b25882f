#pragma once

// The failures of XUDP framing, and the server ending the session.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>

namespace muvelo {

class XUDPError : public Error {
public:
    enum class Case { datagramTooLarge, malformedFrame, addressTooLong, endedByServer };

    static XUDPError datagramTooLarge(std::int64_t bytes);
    // `detail` says what is wrong with the frame ("status 9", "not one whole frame", ...).
    static XUDPError malformedFrame(std::string detail);
    static XUDPError addressTooLong();
    static XUDPError endedByServer();

    Case errorCase() const noexcept { return case_; }
    std::int64_t count() const noexcept { return count_; }
    const std::string& detail() const noexcept { return detail_; }
    friend bool operator==(const XUDPError& a, const XUDPError& b) {
        return a.case_ == b.case_ && a.count_ == b.count_ && a.detail_ == b.detail_;
    }

private:
    XUDPError(Case errorCase, const std::string& text, std::int64_t count, std::string detail);
    Case case_;
    std::int64_t count_;
    std::string detail_;
};

} // namespace muvelo
