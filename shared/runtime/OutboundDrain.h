#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace muvelo {

// Counts the writes of a UDP flow that the platform has not completed yet, so that the flow's end
// waits for the last of them. Every operation takes the drain's lock; the end action never runs
// under it.
//
//   drain.begin();                                     // before each write is handed over
//   flow.write(datagram, [&] { if (auto action = drain.finishOne()) action(); });
//   drain.end([&] { flow.close(); });                  // now, or after the last completion
class OutboundDrain {
public:
    void begin();

    // From each write completion, successful or not: the end action, when this completion was the
    // last one outstanding after end() was asked for; run it after this returns. A completion with
    // nothing outstanding changes nothing.
    [[nodiscard]] std::function<void()> finishOne();

    // Runs `action` at once when no write is outstanding, otherwise keeps it for the completion
    // that brings the count to zero. Only the first end counts.
    void end(std::function<void()> action);

    // Whether end() was asked for: the app's side is over, and replies for it are no longer written.
    bool hasEnded() const;

private:
    mutable std::mutex lock_;
    std::int64_t outstanding_ = 0;
    bool ended_ = false;
    std::function<void()> settled_;
};

} // namespace muvelo
