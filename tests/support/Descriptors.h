#pragma once

// Header-only; include as "tests/support/Descriptors.h".

#include "tests/support/Eventually.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>
#include <vector>

namespace muvelo::testsupport {

// Descriptors this process holds.
inline std::size_t openDescriptorCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The count once it has stayed the same for a while (relays let go of descriptors on their own
// threads), or whatever it is when eventuallyLimit is over.
inline std::size_t settledDescriptorCount() {
    const auto giveUp = std::chrono::steady_clock::now() + eventuallyLimit;
    std::size_t last = openDescriptorCount();
    for (int still = 0; still < 30 && std::chrono::steady_clock::now() < giveUp;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::size_t now = openDescriptorCount();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last;
}

// Every descriptor this process may open, taken: the limit lowered to `headroom` above the lowest free
// number and the rest filled, once what other threads are letting go of has settled. release() puts the
// limit back before it frees them, so that they are free all at once rather than one by one.
class ExhaustedDescriptors {
public:
    explicit ExhaustedDescriptors(int headroom) {
        settledDescriptorCount();
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        const int lowest = ::dup(0);
        if (lowest < 0) return;
        ::close(lowest);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(lowest) + static_cast<rlim_t>(headroom);
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
        lowered_ = true;
        for (int fd; (fd = ::dup(0)) >= 0;) filler_.push_back(fd);
    }
    ExhaustedDescriptors(const ExhaustedDescriptors&) = delete;
    ExhaustedDescriptors& operator=(const ExhaustedDescriptors&) = delete;
    ~ExhaustedDescriptors() { release(); }

    bool holds() const { return lowered_ && !filler_.empty(); }
    // One free for what the test opens next.
    void spareOne() {
        if (filler_.empty()) return;
        ::close(filler_.back());
        filler_.pop_back();
    }
    void release() {
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        lowered_ = false;
        for (int fd : filler_) ::close(fd);
        filler_.clear();
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
    std::vector<int> filler_;
};

} // namespace muvelo::testsupport
