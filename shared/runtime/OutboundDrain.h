#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace muvelo {

// Counts the writes of a UDP flow that the platform has not completed yet, so that the flow's end
// waits for the last of them. It takes no lock: a write's begin and completion each change one word,
// wherever they run, and the end action is handed to whoever brings the count to zero after the end.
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
    static constexpr std::uint64_t endedBit = std::uint64_t{1} << 63;
    // The end action has gone to whoever runs it: the end itself, or the completion that brought the
    // count to zero after it.
    static constexpr std::uint64_t handedBit = std::uint64_t{1} << 62;
    static std::uint64_t outstanding(std::uint64_t state) { return state & ~(endedBit | handedBit); }

    // The writes outstanding, whether the end was published, and whether its action was handed on.
    std::atomic<std::uint64_t> state_{0};
    // Taken by the first end only.
    std::atomic<bool> endAsked_{false};
    // Written by the end before it publishes the end with writes outstanding; then only the one
    // completion that hands the action on reads it.
    std::function<void()> settled_;
};

} // namespace muvelo
