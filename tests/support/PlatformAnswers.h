#pragma once

// Header-only; include as "tests/support/PlatformAnswers.h". Platform calls run on the background
// thread and answer through the main queue, which Qt's events carry: before a test's virtual executor
// goes, every answer its waiters resume on must be in, or a later test's events would run them.

#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <memory>

namespace muvelo::testsupport {

// Moves virtual time on and waits for a round trip through the background thread and the main queue,
// three times over: each round's resumed work may ask again.
inline void settlePlatformAnswers(platform::runtime::testing::VirtualTimeExecutor& vt) {
    for (int round = 0; round < 3; ++round) {
        vt.advance(platform::runtime::Seconds(60));
        auto answered = std::make_shared<bool>(false);
        platform::runtime::Executor::background().async(
            [answered] { platform::runtime::MainQueue::async([answered] { *answered = true; }); });
        EXPECT_TRUE(eventuallyProcessingEvents([&] { return *answered; }));
    }
    vt.advance(platform::runtime::Seconds(60));
}

} // namespace muvelo::testsupport
