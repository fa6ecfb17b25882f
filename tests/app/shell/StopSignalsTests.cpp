// A stop signal reaches the app's main thread as a quit, once; the next one is left to its default.
#include "app/shell/StopSignals.h"
#include "tests/support/Eventually.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <vector>

namespace muvelo {
namespace {

TEST(StopSignals, EachStopSignalIsHeardOnTheMainThreadAndThenLeftToItsDefault) {
    testsupport::qtApplication();
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        std::vector<int> heard;
        {
            StopSignals watch([&](int signal) { heard.push_back(signal); });
            ASSERT_TRUE(watch.isWatching());
            ASSERT_EQ(::raise(number), 0);
            EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !heard.empty(); }));
            EXPECT_EQ(heard, std::vector<int>{number});
            struct sigaction now {};
            ::sigaction(number, nullptr, &now);
            EXPECT_EQ(now.sa_handler, SIG_DFL) << "a second signal ends the app as it would without the watch";
            // Put back for the next, as the test's own process must survive.
            StopSignals again([&](int signal) { heard.push_back(signal); });
            EXPECT_FALSE(again.isWatching()) << "one watch per process";
        }
        struct sigaction after {};
        ::sigaction(number, nullptr, &after);
        EXPECT_EQ(after.sa_handler, SIG_DFL) << "the watch gone, the default is back";
    }
}

} // namespace
} // namespace muvelo
