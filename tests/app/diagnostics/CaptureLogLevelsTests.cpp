// The levels a capture raises: up once the journal follower runs, back on every way out of it.
#include "app/diagnostics/CaptureLogLevels.h"
#include "app/diagnostics/LogCapture.h"
#include "platform/log/LogLevels.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace muvelo {
namespace {

struct CountedLevels final : CaptureLogLevels {
    int raises = 0;
    int restores = 0;
    void raise() override { ++raises; }
    void restore() override { ++restores; }
};

std::string waitingTool(testsupport::TempDir& dir) {
    const std::string tool = dir.file("follower");
    std::ofstream(tool) << "#!/bin/sh\nexec sleep 600\n";
    ::chmod(tool.c_str(), 0700);
    return tool;
}

TEST(CaptureLogLevels, RaisedWhileTheFollowerRecordsAndBackOnEveryWayOut) {
    testsupport::TempDir dir;
    const std::string tool = waitingTool(dir);
    CountedLevels levels;
    {
        LogStreamProcess missing(platform::runtime::Executor::background().executor(), dir.file("absent"), {}, &levels);
        EXPECT_THROW(missing.start(dir.file("none.log")), LogStreamError);
    }
    EXPECT_EQ(levels.raises, 0) << "a capture that never started raises nothing";
    EXPECT_EQ(levels.restores, 0);

    LogStreamProcess process(platform::runtime::Executor::background().executor(), tool, {}, &levels);
    // Stopped (waits for the tool), terminated (abandoned), and destroyed while recording.
    process.start(dir.file("one.log"));
    EXPECT_EQ(levels.raises, 1);
    platform::runtime::testing::VirtualTimeExecutor vt;
    bool stopped = false;
    auto stop = platform::runtime::Task<void>::spawn(vt.executor(), [&process, &stopped]() -> asio::awaitable<void> {
        co_await process.stop();
        stopped = true;
    });
    for (int i = 0; i < 6000 && !stopped; ++i) {
        vt.runUntilIdle();
        if (!stopped) ::usleep(10000);
    }
    ASSERT_TRUE(stopped);
    EXPECT_EQ(levels.restores, 1);
    process.terminate();
    EXPECT_EQ(levels.restores, 1) << "nothing raised, nothing to put back";

    process.start(dir.file("two.log"));
    process.terminate();
    EXPECT_EQ(levels.raises, 2);
    EXPECT_EQ(levels.restores, 2);
    {
        LogStreamProcess last(platform::runtime::Executor::background().executor(), tool, {}, &levels);
        last.start(dir.file("three.log"));
        last.terminate();
    }
    EXPECT_EQ(levels.restores, 3);
}

TEST(CaptureLogLevels, TheAppsOwnLevelsGoToDebugAndBackWithMuveloCoreAway) {
    testsupport::TempDir dir;
    // No MuveloCore answers here: only the app's own levels change, and nothing waits for it.
    platform::provider::detail::HostClient::setSocketPath(dir.file("control"));
    platform::log::testing::ScopedLogLevels scoped("notice,proxy=info");
    const platform::log::LevelConfig before = platform::log::currentLevels();
    {
        LiveCaptureLogLevels levels;
        levels.raise();
        EXPECT_EQ(platform::log::currentLevels().everything, platform::log::Level::debug);
        EXPECT_TRUE(platform::log::currentLevels().categories.empty());
        levels.raise();
        levels.restore();
        EXPECT_EQ(platform::log::currentLevels(), before);
        levels.raise();
    }
    EXPECT_EQ(platform::log::currentLevels(), before) << "gone while raised: the levels come back";
}

} // namespace
} // namespace muvelo
