/*
 * Takes two readings of the test process itself, adds one open descriptor and one thread in
 * between, and expects both counts to rise by exactly one.
 */
#include "platform/system/ResourceUsage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <latch>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace muvelo::platform::system {
namespace {

TEST(ResourceUsage, ReadsThisProcessesDescriptorsLimitThreadsAndFootprint) {
    const ResourceUsage before = readOwnResourceUsage();
    ASSERT_TRUE(before.openDescriptors);
    ASSERT_TRUE(before.threads);
    ASSERT_TRUE(before.footprintBytes);
    EXPECT_GT(*before.footprintBytes, 0u);
    EXPECT_FALSE(before.machPorts);

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit is expected here, not the hard one in rlim_max.
    EXPECT_EQ(before.descriptorLimit, static_cast<std::int64_t>(limit.rlim_cur));

    const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(extra, 0);
    std::latch started(1);
    std::latch release(1);
    std::thread worker([&] {
        started.count_down();
        release.wait();
    });
    // The worker is running by now and stays blocked on release, so it is alive for the second
    // thread count.
    started.wait();
    const ResourceUsage during = readOwnResourceUsage();
    release.count_down();
    worker.join();
    ::close(extra);

    EXPECT_EQ(*during.openDescriptors, *before.openDescriptors + 1);
    EXPECT_EQ(*during.threads, *before.threads + 1);
}

} // namespace
} // namespace muvelo::platform::system
