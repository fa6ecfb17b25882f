/*
 * Drives a WakeWindow along timelines on a hand-set clock and checks when it is open, what it
 * counted and which line it gives on closing; a second test checks which system versions it
 * applies to. The window reads time only through the function it was built with, so each step sets
 * the clock before it calls the window. The check that first finds the window ended returns the
 * closing line, and later checks return none.
 */
#include "extension/provider/WakeWindow.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace muvelo {
namespace {

constexpr std::uint64_t wakeSeconds(std::uint64_t s) { return s * 1'000'000'000ULL; }

struct WakeTimelineStep {
    enum Kind { sleep, wake, check, relayed, declined };
    // The last two arguments are compared for check steps only; for the other kinds they keep
    // their defaults and are ignored.
    WakeTimelineStep(Kind k, std::uint64_t seconds, bool isOpen = false, std::string closing = {})
        : kind(k), at(seconds), open(isOpen), line(std::move(closing)) {}
    Kind kind;
    std::uint64_t at;  // seconds of uptime
    bool open;
    std::string line;  // a check's closing line, or empty
};

TEST(WakeWindow, Timelines) {
    using S = WakeTimelineStep;
    struct Case {
        const char* name;
        std::vector<S> steps;
    };
    // The end itself is already closed: after a wake at 130 the window is open at 189 and closed
    // at 190. The reported length runs from the opening event, so a sleep at 100 gives 190 - 100 =
    // 90 s. In the case without a check between, the first window ended at 170 unseen, so the
    // sleep at 500 starts a new one and 570 - 500 = 70 s.
    const std::vector<Case> cases = {
        {"sleep then wake: open until 60 s after the wake",
         {{S::sleep, 100}, {S::wake, 130}, {S::relayed, 140}, {S::declined, 141}, {S::relayed, 150},
          {S::check, 189, true},
          {S::check, 190, false, "Wake window closed after 90 s awake: 2 relayed, 1 declined"},
          {S::check, 191, false}}},
        {"sleep without a wake: open for 300 s",
         {{S::sleep, 100}, {S::check, 399, true},
          {S::check, 400, false, "Wake window closed after 300 s awake, no wake 300 s after the sleep began: 0 relayed, 0 declined"}}},
        {"a wake with no window open opens one for 60 s",
         {{S::wake, 10}, {S::check, 69, true}, {S::check, 70, false, "Wake window closed after 60 s awake: 0 relayed, 0 declined"}}},
        {"a second sleep inside the window keeps its counters",
         {{S::sleep, 100}, {S::wake, 110}, {S::relayed, 111}, {S::sleep, 150}, {S::wake, 160}, {S::relayed, 161},
          {S::check, 220, false, "Wake window closed after 120 s awake: 2 relayed, 0 declined"}}},
        {"a sleep after the window ran out, with no check between, opens a new one at zero",
         {{S::sleep, 100}, {S::wake, 110}, {S::relayed, 111}, {S::sleep, 500}, {S::wake, 510},
          {S::check, 570, false, "Wake window closed after 70 s awake: 0 relayed, 0 declined"}}},
        {"a closed window checks closed and says nothing", {{S::check, 5, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t now = 0;
        WakeWindow window([&] { return now; });
        for (const auto& step : c.steps) {
            now = wakeSeconds(step.at);
            switch (step.kind) {
            case S::sleep:
                // The same text is expected whether this sleep opens the window or falls inside
                // one already open.
                EXPECT_EQ(window.noteSleep(),
                          "Wake window open: the system is going to sleep; UDP from a connected socket is relayed until 60 s "
                          "after the wake (#54)");
                break;
            case S::wake: EXPECT_EQ(window.noteWake(), "Wake window: the system woke; open for 60 s more"); break;
            case S::relayed: window.countRelayed(); break;
            case S::declined: window.countDeclined(); break;
            case S::check: {
                SCOPED_TRACE(step.at);
                const auto result = window.check();
                EXPECT_EQ(result.open, step.open);
                // An absent line reads as empty here, so a step without closing text demands that
                // none was given.
                EXPECT_EQ(result.closingLine.value_or(""), step.line);
                break;
            }
            }
        }
    }
}

TEST(WakeWindow, OnlyFifteenFourAndLaterFifteenReleasesNeedIt) {
    struct Case {
        int major, minor;
        bool applies;
    };
    // 14.6 has a higher minor than 15.4 and still does not apply, so the minor number counts only
    // within major 15.
    for (const auto& c : std::vector<Case>{{15, 4, true}, {15, 5, true}, {15, 3, false}, {14, 6, false}, {26, 0, false}, {99, 0, false}}) {
        EXPECT_EQ(wakeWindowApplies(c.major, c.minor), c.applies) << c.major << "." << c.minor;
    }
}

} // namespace
} // namespace muvelo
