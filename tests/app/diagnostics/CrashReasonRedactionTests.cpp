// The exception reasons the crash records keep, redacted against the proxies stored at the start and
// again at each change of the extension's state, as far as the crash sink and the report see them.
#include "app/diagnostics/CrashReasonRedaction.h"
#include "app/health/CrashContext.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::runtime::Seconds;

struct WrittenValues final : CrashReporterSink {
    std::vector<std::string> values;
    std::vector<std::string> lines;
    void setCustomValue(const std::string& value, const std::string& key) override { values.push_back(key + "=" + value); }
    void log(const std::string& line) override { lines.push_back(line); }
};

TEST(CrashReasonRedaction, ReasonsLoseTheStoredProxiesBeforeAnyRecordKeepsThem) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    const MainActor previous = MainActor::current();
    MainActor::install(MainActor(vt.executor(), vt.clock()));
    {
        ObjCExceptionRecorder recorder({}, 0, vt.clock(), "/home/nobody");
        std::vector<ProxyRedactionInput> stored = {{"relay.example", 8388, std::string("carol"), std::string("Hunter2x")}};
        auto redaction = std::make_shared<StoredProxyReasonRedaction>([&stored] { return stored; });
        auto sink = std::make_shared<WrittenValues>();
        CrashContext context;
        context.start({&recorder, nullptr, redaction, sink}, MainActor::current());

        recorder.record(ObjCExceptionRecorder::Thrown{"std::runtime_error", std::string("dial relay.example:8388 user=carol pass=Hunter2x"), {}},
                        true);
        EXPECT_EQ(recorder.ring().records.back().reason, "dial <proxy-host-1>:<port> user=<proxy-user-1> pass=<redacted>");

        // A proxy stored later is taken out once the extension's state moves.
        stored.push_back({"second.example", 443, std::nullopt, std::nullopt});
        recorder.record(ObjCExceptionRecorder::Thrown{"E", std::string("second.example:443 timed out"), {}}, true);
        EXPECT_EQ(recorder.ring().records.back().reason, "second.example:443 timed out") << "the rules of the start";
        context.extensionStateChanged(ExtensionState::error("gone"));
        recorder.record(ObjCExceptionRecorder::Thrown{"E", std::string("second.example:443 timed out"), {}}, true);
        EXPECT_EQ(recorder.ring().records.back().reason, "<proxy-host-2>:<port> timed out");

        vt.advance(Seconds(CrashContext::sinkDelaySeconds + 0.1));
        ASSERT_FALSE(sink->lines.empty());
        std::string written;
        for (const std::string& value : sink->values) written += value + "\n";
        for (const std::string& line : sink->lines) written += line + "\n";
        for (const char* secret : {"relay.example", "8388", "carol", "Hunter2x"})
            EXPECT_EQ(written.find(secret), std::string::npos) << secret << "\n" << written;

        // With no proxy stored there is nothing to take out, and a reason stays as it was.
        stored.clear();
        context.extensionStateChanged(ExtensionState::running);
        recorder.record(ObjCExceptionRecorder::Thrown{"E", std::string("relay.example:8388"), {}}, true);
        EXPECT_EQ(recorder.ring().records.back().reason, "relay.example:8388");
        EXPECT_EQ(redaction->currentRedactor(), nullptr);
    }
    vt.runUntilIdle();
    MainActor::install(previous);
}

// An error a task of the app ends with, which nothing awaits, reaches the installed recorder redacted
// as any record is, and the program goes on: later tasks run, nothing ends.
TEST(CrashReasonRedaction, AnErrorOfATaskNothingAwaitsIsRecordedRedactedAndTheProgramGoesOn) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    const MainActor previous = MainActor::current();
    MainActor::install(MainActor(vt.executor(), vt.clock()));
    {
        auto recorder = std::make_shared<ObjCExceptionRecorder>(ObjCExceptionRecorder::Policy{}, 0, vt.clock(), "/home/nobody");
        ObjCExceptionRecorder::install(recorder);
        std::vector<ProxyRedactionInput> stored = {{"relay.example", 8388, std::string("carol"), std::string("Hunter2x")}};
        auto redaction = std::make_shared<StoredProxyReasonRedaction>([&stored] { return stored; });
        auto sink = std::make_shared<WrittenValues>();
        CrashContext context;
        context.start({recorder.get(), nullptr, redaction, sink}, MainActor::current());

        platform::runtime::Task<void>::spawn(vt.executor(), []() -> asio::awaitable<void> {
            throw std::runtime_error("dial relay.example:8388 user=carol pass=Hunter2x");
            co_return;
        });
        bool ranAfter = false;
        platform::runtime::Task<void>::spawn(vt.executor(), [&ranAfter]() -> asio::awaitable<void> {
            ranAfter = true;
            co_return;
        });
        vt.runUntilIdle();
        EXPECT_TRUE(ranAfter);
        ASSERT_EQ(recorder->count(), 1);
        const ObjCExceptionRecord record = recorder->ring().records.back();
        EXPECT_EQ(record.name, "std::runtime_error");
        EXPECT_EQ(record.reason, "dial <proxy-host-1>:<port> user=<proxy-user-1> pass=<redacted>");

        vt.advance(Seconds(CrashContext::sinkDelaySeconds + 0.1));
        std::string written;
        for (const std::string& line : sink->lines) written += line + "\n";
        EXPECT_NE(written.find("std::runtime_error"), std::string::npos) << written;
        for (const char* secret : {"relay.example", "8388", "carol", "Hunter2x"})
            EXPECT_EQ(written.find(secret), std::string::npos) << secret << "\n" << written;
        EXPECT_NE(recorder->report().find("<proxy-host-1>"), std::string::npos) << recorder->report();
    }
    vt.runUntilIdle();
    MainActor::install(previous);
}

} // namespace
} // namespace muvelo
