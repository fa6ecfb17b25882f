#pragma once

#include <utility>

namespace muvelo::platform::net::detail {

// Marks a connection's hand-out of received bytes as under way. A completion that asks for more
// while it runs sees the mark set; only the outermost hand-out clears it when it ends, however it ends.
class ServingMark {
public:
    explicit ServingMark(bool& serving) noexcept : serving_(serving), outer_(!std::exchange(serving, true)) {}
    ~ServingMark() {
        if (outer_) serving_ = false;
    }
    ServingMark(const ServingMark&) = delete;
    ServingMark& operator=(const ServingMark&) = delete;

private:
    bool& serving_;
    bool outer_;
};

} // namespace muvelo::platform::net::detail
