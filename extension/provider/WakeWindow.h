#pragma once

// A window of awake time around a sleep and the wake after it, within which UDP from a connected
// socket is relayed directly instead of declined; it counts what it relayed and declined and says
// so when it closes. Only some system releases need it (wakeWindowApplies).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo {

// Whether a system of this version needs the window: major 15, minor 4 or later.
bool wakeWindowApplies(int majorVersion, int minorVersion);

class WakeWindow {
public:
    // Nanoseconds of uptime (which stands still while the machine sleeps).
    using Clock = std::function<std::uint64_t()>;
    static constexpr std::uint64_t afterWake = 60'000'000'000ULL;
    static constexpr std::uint64_t afterSleepWithoutWake = 300'000'000'000ULL;

    struct State {
        std::optional<std::uint64_t> sleptAt;
        std::optional<std::uint64_t> wokeAt;
        std::optional<std::uint64_t> openedAt;
        std::int64_t relayed = 0;
        std::int64_t declined = 0;
        friend bool operator==(const State&, const State&) = default;
    };
    struct Check {
        bool open = false;
        std::optional<std::string> closingLine;
    };

    explicit WakeWindow(Clock clock);
    // The live window's clock: the system's uptime.
    static Clock uptime();

    // Each records the event and returns the line to log.
    std::string noteSleep();
    std::string noteWake();
    // Whether the window is open now; the first check at or after its end closes it and returns
    // its closing line.
    Check check();
    void countRelayed();
    void countDeclined();

    State state() const;

private:
    std::optional<std::uint64_t> endLocked() const;
    void openIfDueLocked(std::uint64_t now);

    Clock clock_;
    mutable std::mutex lock_;
    State state_;
};

} // namespace muvelo
