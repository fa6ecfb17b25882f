/*
 * Runs every catalogue row under a fresh log capture and compares the captured entries with the
 * expected one. Info and debug rows are then run again with their level off, using the shared
 * global counters to show that the call did no work.
 */
#include "CatalogueHarness.h"

#include <gtest/gtest.h>

#include "platform/log/testing/MemoryLogSink.h"

namespace muvelo::testing {

std::atomic<int> describeCalls{0};

void checkRows(const std::vector<Row>& rows) {
    using platform::log::testing::LogCapture;
    using platform::log::testing::LogEntry;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.member);
        {
            LogCapture capture("debug");
            row.call();
            EXPECT_EQ(capture.entries(),
                      (std::vector<LogEntry>{{"com.ravik.Muvelo.MuveloCore", row.category, row.level, row.text}}));
        }
        if (row.level != LogLevel::info && row.level != LogLevel::debug) continue;
        // Info on, debug off: a debug member is still silent.
        LogCapture capture(row.level == LogLevel::debug ? "info" : "");
        describeCalls = 0;
        allocations = 0;
        // Counting covers the call alone, because the capture and the assertions may allocate too.
        countAllocations = true;
        row.call();
        countAllocations = false;
        EXPECT_TRUE(capture.entries().empty());
        EXPECT_EQ(describeCalls.load(), 0) << "described a value while its level was off";
        EXPECT_EQ(allocations.load(), 0) << "allocated while its level was off";
    }
}

} // namespace muvelo::testing
