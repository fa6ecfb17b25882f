// When the app reads the system's records of its extension again: after each announcement for it, at
// 0.5 s and 2.5 s (a newer announcement starting over, a read that reports done ending the series);
// where the watch is refused, once at each activation of the app.
#include "tests/support/FakeExtensionHost.h"

#include "app/extension/ExtensionRecordsWatch.h"
#include "app/shell/MainActor.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace muvelo::extensiontest {

namespace pp = platform::provider;
using platform::runtime::Seconds;
using testsupport::enabledRecord;
using testsupport::FakeHost;
namespace {

using platform::runtime::testing::VirtualTimeExecutor;

struct RecordsWatchTest : ::testing::Test, ExtensionRecordsReader {
    VirtualTimeExecutor vt;
    FakeHost host{vt};
    platform::log::testing::LogCapture capture{"debug"};
    std::optional<MainActor> previous;
    // The seconds since the start at which the records were read.
    std::vector<double> reads;
    // The read at this position reports done.
    std::optional<std::size_t> doneAt;
    std::unique_ptr<ExtensionRecordsWatch> watch;
    const std::string identifier = "com.ravik.Muvelo.MuveloCore";

    void SetUp() override {
        previous.emplace(MainActor::current());
        MainActor::install(MainActor(vt.executor(), vt.clock()));
    }
    void TearDown() override {
        watch.reset();
        vt.advance(Seconds(10));
        MainActor::install(*previous);
    }
    double now() { return std::chrono::duration<double>(vt.clock().now(platform::runtime::ClockKind::continuous)).count(); }
    double start = 0;
    void make() {
        start = now();
        watch = std::make_unique<ExtensionRecordsWatch>(*this);
        watch->start(identifier, host);
    }
    asio::awaitable<bool> readRecords() override {
        reads.push_back(std::round((now() - start) * 10) / 10);
        co_return doneAt && reads.size() == *doneAt + 1;
    }
    // No return is waited for here.
    asio::awaitable<bool> readRecordsForReturn() override { co_return true; }
    void returnEnded() override {}
    bool logged(const std::string& text) const {
        const auto texts = capture.texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
};

TEST_F(RecordsWatchTest, AnAnnouncementForTheExtensionReadsItsRecordsTwiceAndANewerOneStartsOver) {
    make();
    EXPECT_TRUE(watch->followsAnnouncements());
    EXPECT_TRUE(logged("Watching the system's announcements of extension changes"));
    host.becomeActive();
    host.announceExtension("inactive", {"com.example.Other", "1.0", "1.0"});
    vt.advance(Seconds(5));
    EXPECT_TRUE(reads.empty()) << "no read on activation, none for another extension";

    host.announceExtension("inactive", {identifier, "1.2", "1.2"});
    vt.advance(Seconds(1));
    host.announceExtension("enabled", {identifier, "1.3", "57"});
    vt.advance(Seconds(5));
    EXPECT_EQ(reads, (std::vector<double>{5.5, 6.5, 8.5})) << "the first series ends after its first read";
    EXPECT_TRUE(logged("The system announces extension 1.2 will become inactive"));
    EXPECT_TRUE(logged("The system announces extension 1.3 (57) will become enabled"));

    // A read that reports done ends its series.
    reads.clear();
    doneAt = 0;
    host.announceExtension("disabled", {identifier, "1.3", "1.3"});
    vt.advance(Seconds(5));
    EXPECT_EQ(reads.size(), 1u);
}

TEST_F(RecordsWatchTest, ARefusedWatchReadsTheRecordsAtEachActivation) {
    host.workspaceRefusal = ProviderError("OSSystemExtensionErrorDomain", 1, "no workspace here");
    make();
    EXPECT_FALSE(watch->followsAnnouncements());
    EXPECT_TRUE(logged("The system refused the extension watch (no workspace here) \u2014 reading its records on app "
                       "activation instead"));
    host.becomeActive();
    vt.advance(Seconds(1));
    host.becomeActive();
    vt.advance(Seconds(1));
    EXPECT_EQ(reads, (std::vector<double>{0, 1}));
    host.announceExtension("inactive", {identifier, "1.2", "1.2"});
    vt.advance(Seconds(5));
    EXPECT_EQ(reads.size(), 2u) << "announcements are not followed";
}

} // namespace
} // namespace muvelo::extensiontest
