#pragma once

// The failures of the Trojan client: its request, its link to the server and its UDP packets.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>

namespace muvelo {

class TrojanError : public Error {
public:
    enum class Case { datagramTooLarge, malformedPacket, linkFailed, passwordMissing, requestTooLong, timeout };

    static TrojanError datagramTooLarge(std::int64_t bytes);
    // `detail` says what is wrong with the packet ("cut short", ...).
    static TrojanError malformedPacket(std::string detail);
    // `detail` is the network error's readable text.
    static TrojanError linkFailed(std::string detail);
    static TrojanError passwordMissing();
    static TrojanError requestTooLong();
    static TrojanError timeout();

    Case errorCase() const noexcept { return case_; }
    std::int64_t count() const noexcept { return count_; }
    const std::string& detail() const noexcept { return detail_; }
    friend bool operator==(const TrojanError& a, const TrojanError& b) {
        return a.case_ == b.case_ && a.count_ == b.count_ && a.detail_ == b.detail_;
    }

private:
    TrojanError(Case errorCase, const std::string& text, std::int64_t count, std::string detail);
    Case case_;
    std::int64_t count_;
    std::string detail_;
};

} // namespace muvelo
