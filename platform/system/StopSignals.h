#pragma once

#include <optional>

namespace muvelo::platform::system {

// SIGTERM, SIGINT and SIGHUP told through a descriptor instead of ending the process: the handler
// only writes the signal's number to a pipe, which the caller watches. The handlers reset as they
// run, so a second signal has its default effect. One watch per process.
class StopSignalPipe {
public:
    // The handlers in place; `isWatching()` false when another watch holds them or no pipe was made.
    StopSignalPipe();
    // The defaults back.
    ~StopSignalPipe();
    StopSignalPipe(const StopSignalPipe&) = delete;
    StopSignalPipe& operator=(const StopSignalPipe&) = delete;

    bool isWatching() const noexcept { return watching_; }
    // Readable once a signal came.
    int descriptor() const noexcept;
    // The last signal that came since the previous call; none when none did.
    std::optional<int> take() const noexcept;

private:
    bool watching_ = false;
};

} // namespace muvelo::platform::system
