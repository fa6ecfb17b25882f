// The exception recorder's records, budget and report; the extension crash harvester over records in a
// temporary folder; and the crash context's delayed sink, in virtual time.
#include "app/health/CrashContext.h"
#include "app/health/CrashServiceSink.h"
#include "app/health/ExtensionCrashHarvester.h"
#include "app/health/ObjCExceptionRecorder.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/ManualClock.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/system/CrashRecords.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::testing::ManualClock;
using platform::runtime::testing::VirtualTimeExecutor;

// What reached the crash sink, in order: "key=value" for a custom value, "log: line" for a line.
struct NotedSink final : CrashReporterSink {
    std::vector<std::string> writes;
    void setCustomValue(const std::string& value, const std::string& key) override { writes.push_back(key + "=" + value); }
    // A recorder's line can run on with stack frames and userInfo keys, so only the heading is
    // kept. When there is no newline, find gives npos and substr keeps the whole text.
    void log(const std::string& line) override { writes.push_back("log: " + line.substr(0, line.find('\n'))); }
    // Counts writes by prefix: rfind with position 0 can match at the very start only. A short
    // prefix also matches longer values, so "objc_exception_count=1" would count
    // "objc_exception_count=10" too.
    std::size_t count(const std::string& prefix) const {
        return static_cast<std::size_t>(
            std::count_if(writes.begin(), writes.end(), [&](const std::string& w) { return w.rfind(prefix, 0) == 0; }));
    }
};

ObjCExceptionRecorder::Thrown thrown(std::string name, std::optional<std::string> reason = std::nullopt,
                                     std::vector<std::string> keys = {}) {
    return {std::move(name), std::move(reason), std::move(keys)};
}

// The terminate hook records on the recorder it was given: the child prints what reached that
// recorder's sink before it ends.
TEST(ExceptionRecorderDeathTest, AnExceptionThatEndsTheProgramReachesTheInstalledRecordersSink) {
    // In this style the child starts the test binary anew instead of going on from a bare fork,
    // and the lambda runs in the child alone. The recorder and terminate hook installed there
    // never reach the other tests of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto ends = [] {
        struct PrintedSink final : CrashReporterSink {
            void setCustomValue(const std::string&, const std::string&) override {}
            // A death test matches its pattern against the child's stderr, so whatever the sink
            // receives has to be printed there to be seen by the parent.
            void log(const std::string& line) override { std::fprintf(stderr, "sink: %s\n", line.substr(0, line.find('\n')).c_str()); }
        };
        static ManualClock clock;
        auto recorder = std::make_shared<ObjCExceptionRecorder>(ObjCExceptionRecorder::Policy{}, 0, clock, "/home/anne");
        recorder->attachSink(std::make_shared<PrintedSink>());
        ObjCExceptionRecorder::install(recorder);
        try {
            throw std::runtime_error("the store went away");
        } catch (...) {
            // Called inside the handler, while the exception is still the one being handled, so a
            // terminate hook can get at it through std::current_exception and name its type and
            // text.
            std::terminate();
        }
    };
    EXPECT_DEATH(ends(), "sink: objc-exception #1 std::runtime_error on main thread: the store went away");
}

// An error a task of the app ends with, which nothing awaits, is recorded on the installed recorder and the
// program goes on: the child prints what reached the sink after the task ended, then the count, and exits
// normally. An error its awaiter catches is that awaiter's, not recorded.
TEST(ExceptionRecorderDeathTest, AnErrorOfATaskNothingAwaitsIsRecordedAndTheProgramGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto goesOn = [] {
        struct PrintedSink final : CrashReporterSink {
            void setCustomValue(const std::string&, const std::string&) override {}
            void log(const std::string& line) override { std::fprintf(stderr, "sink: %s\n", line.substr(0, line.find('\n')).c_str()); }
        };
        static ManualClock clock;
        auto recorder = std::make_shared<ObjCExceptionRecorder>(ObjCExceptionRecorder::Policy{}, 0, clock, "/home/anne");
        recorder->attachSink(std::make_shared<PrintedSink>());
        ObjCExceptionRecorder::install(recorder);
        VirtualTimeExecutor vt;
        using platform::runtime::Task;
        // The co_return that is never reached makes the lambda a coroutine. Without it the lambda
        // would be a plain function that throws when called, not an awaitable that ends with an
        // error.
        auto awaited = Task<void>::spawn(vt.executor(), []() -> asio::awaitable<void> {
            throw std::logic_error("caught by its awaiter");
            co_return;
        });
        // Holds its own copy of the task handle and catches the error, so this outer task ends
        // normally. Neither of the two should add to the recorder's count.
        Task<void>::spawn(vt.executor(), [awaited]() -> asio::awaitable<void> {
            try {
                co_await awaited.value();
            } catch (const std::logic_error&) {
            }
        });
        // The returned handle is dropped at once, so nobody can await this task and its error has
        // no other taker than the installed recorder.
        Task<void>::spawn(vt.executor(), []() -> asio::awaitable<void> {
            throw std::runtime_error("the refresh lost its store");
            co_return;
        });
        // Runs all three tasks to their end before the count is printed, which is why the sink's
        // line has to come first in the output.
        vt.runUntilIdle();
        std::fprintf(stderr, "went on with %lld recorded\n", static_cast<long long>(recorder->count()));
        std::fflush(stderr);
        // EXPECT_EXIT needs the child to exit inside the statement, as returning from it counts as
        // a failure. _Exit runs no static destructors or atexit handlers and need not flush
        // streams, hence the flush before it.
        std::_Exit(0);
    };
    // The pattern spans both lines, so it checks their order as well, and that nothing is printed
    // between them. The thread's name is left open, and "1 recorded" shows that the caught
    // logic_error was not counted.
    EXPECT_EXIT(goesOn(), ::testing::ExitedWithCode(0),
                "sink: objc-exception #1 std::runtime_error on [a-z]+ thread: the refresh lost its store\n"
                "went on with 1 recorded");
}

TEST(ExceptionRecorder, RecordsBeforeTheSinkWaitInTheRingAndOnlyTheNewestEightAreWritten) {
    ManualClock clock;
    ObjCExceptionRecorder recorder({}, 0, clock, "/home/anne");
    EXPECT_EQ(recorder.report(), "") << "nothing recorded, no section";
    // The second argument says whether the main thread threw: even numbers are on main, odd ones
    // on background. That is why #3 below reads "background" and #10 reads "main".
    for (int n = 1; n <= 10; ++n) recorder.record(thrown("NSInvalidArgumentException", "bad " + std::to_string(n)), n % 2 == 0);
    EXPECT_EQ(recorder.count(), 10);
    const auto ring = recorder.ring();
    // Ten records in a ring of eight push out #1 and #2. The ordinals of the others stay as they
    // were given, so the ring runs from 3 to 10 while count() still says 10.
    ASSERT_EQ(ring.records.size(), 8u);
    EXPECT_EQ(ring.records.front().ordinal, 3);
    EXPECT_EQ(ring.records.back().ordinal, 10);

    auto sink = std::make_shared<NotedSink>();
    recorder.attachSink(sink);
    EXPECT_EQ(sink->count("log: "), 8u);
    // Each waiting record is written oldest first, as its name, reason, thread, time and count,
    // then its log line. Indexes 0 to 5 are therefore all of record #3, and its count is its
    // ordinal, not the number of records held.
    EXPECT_EQ(sink->writes.front(), "objc_exception_name=NSInvalidArgumentException");
    EXPECT_EQ(sink->writes[1], "objc_exception_reason=bad 3");
    EXPECT_EQ(sink->writes[2], "objc_exception_thread=background");
    EXPECT_TRUE(sink->writes[3].starts_with("objc_exception_at=")) << sink->writes[3];
    EXPECT_EQ(sink->writes[4], "objc_exception_count=3");
    EXPECT_EQ(sink->writes[5], "log: objc-exception #3 NSInvalidArgumentException on background thread: bad 3");
    EXPECT_EQ(sink->writes.back(), "log: objc-exception #10 NSInvalidArgumentException on main thread: bad 10");
    // Compared as whole strings on purpose: the sink's own prefix count would take
    // "objc_exception_count=10" for "objc_exception_count=1" and fail although #1 was never
    // written.
    for (const char* never : {"objc_exception_count=1", "objc_exception_count=2"})
        EXPECT_EQ(std::count(sink->writes.begin(), sink->writes.end(), never), 0) << never;
    // A second attach writes nothing again.
    auto again = std::make_shared<NotedSink>();
    recorder.attachSink(again);
    EXPECT_TRUE(again->writes.empty());

    const std::string report = recorder.report();
    EXPECT_TRUE(report.starts_with("== Objective-C exceptions in this process: 10 (newest 8 shown) ==\n")) << report;
    EXPECT_NE(report.find("objc-exception #10 NSInvalidArgumentException on main thread: bad 10\n"), std::string::npos);
}

TEST(ExceptionRecorder, PastTheBudgetOnlyTheRateLimitedValuesAndTheHundredsMove) {
    ManualClock clock;
    ObjCExceptionRecorder recorder({}, 0, clock, "/home/anne");
    auto sink = std::make_shared<NotedSink>();
    recorder.attachSink(sink);
    // The clock stands still here, so all hundred come at the same instant and still get a log
    // line each: within the first hundred, time does not hold anything back.
    for (int n = 1; n <= 100; ++n) recorder.record(thrown("E"), true);
    EXPECT_EQ(sink->count("log: "), 100u);
    const auto keysOf = [](std::int64_t n) {
        return std::vector<std::string>{"objc_exception_name=E", "objc_exception_reason=", "objc_exception_thread=main",
                                        "objc_exception_count=" + std::to_string(n)};
    };
    // The values may move again one second after they were last written, which was at #100. This
    // half second is too short for #101; the second half second below completes it, so #201 gets
    // its values.
    clock.advance(Seconds(0.5));
    sink->writes.clear();
    recorder.record(thrown("E"), true);
    EXPECT_TRUE(sink->writes.empty()) << "101, half a second after 100: nothing";
    for (int n = 102; n <= 200; ++n) recorder.record(thrown("E"), true);
    EXPECT_EQ(sink->writes, std::vector<std::string>{"objc_exception_count=200"}) << "only the count of 200 in the burst";
    clock.advance(Seconds(0.5));
    sink->writes.clear();
    recorder.record(thrown("E"), true);
    std::vector<std::string> written = sink->writes;
    // The time value depends on the clock and is taken out before the comparison. Its presence is
    // not checked here, only the other four keys and their order.
    written.erase(std::remove_if(written.begin(), written.end(), [](const std::string& w) { return w.starts_with("objc_exception_at="); }),
                  written.end());
    EXPECT_EQ(written, keysOf(201)) << "a second after the last values: the values, no line";
    EXPECT_EQ(sink->count("log: "), 0u);
    EXPECT_EQ(recorder.ring().records.back().frames.size(), 0u);
}

TEST(ExceptionRecorder, ReasonsAreRedactedShortenedAndKeepNoHomeFolder) {
    ManualClock clock;
    struct HostRedactor final : ObjCExceptionRecorder::ReasonRedactor {
        std::string redact(const std::string& text) const override {
            std::string out = text;
            // 13 is the length of "proxy.example". The search starts over after each replacement
            // and ends because the replacement does not contain the text searched for.
            for (std::size_t at; (at = out.find("proxy.example")) != std::string::npos;) out.replace(at, 13, "‹host›");
            return out;
        }
    };
    ObjCExceptionRecorder recorder({}, 0, clock, "/home/anne");
    recorder.setRedactor(std::make_shared<HostRedactor>());
    // 400 signs of three bytes each make 1200 bytes. That is fewer than the 512 characters the row
    // of a's may keep, yet the result is cut to 333 signs, or 999 bytes, where one more would make
    // 1002. So length in bytes is bounded too, and the cut falls between whole characters.
    std::string threeBytes;
    for (int i = 0; i < 400; ++i) threeBytes += "€";
    struct Row {
        std::optional<std::string> reason;
        std::optional<std::string> recorded;
    };
    // No reason and an empty one both come out as none. The home folder is replaced only where its
    // name ends: a digit or hyphen after it continues another name, so "/home/anne2" and
    // "/home/anne-b" stay, while a slash, a dot or the end of the text lets "~" in.
    const Row rows[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {std::string(600, 'a'), std::string(512, 'a') + "…"},
        {threeBytes, threeBytes.substr(0, 333 * 3) + "…"},
        {"open /home/anne/x failed", "open ~/x failed"},
        {"/home/anne", "~"},
        {"/home/anne2/x and /home/anne-b and /home/anne.txt", "/home/anne2/x and /home/anne-b and ~.txt"},
        {"connect proxy.example:1080", "connect ‹host›:1080"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason.value_or("(none)").substr(0, 40));
        EXPECT_EQ(recorder.sanitized(row.reason, std::make_shared<HostRedactor>()), row.recorded);
    }
    // Recording also writes to the app's log, whether or not a sink is attached. An empty reason
    // reads "(no reason)" there, and this line names no thread.
    platform::log::testing::LogCapture capture{"debug"};
    recorder.record(thrown("NSRangeException", ""), false);
    const auto texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "objc-exception #1 NSRangeException: (no reason)"), texts.end());
    auto sink = std::make_shared<NotedSink>();
    recorder.attachSink(sink);
    // The reason key is written empty rather than left out. In a sink that keeps the latest value
    // of each key, the reason of an earlier exception would otherwise stand beside the new name.
    EXPECT_EQ(sink->count("objc_exception_reason="), 1u);
    EXPECT_NE(std::find(sink->writes.begin(), sink->writes.end(), "objc_exception_reason="), sink->writes.end());
}

TEST(ExceptionRecorder, TheFirstHundredCarryTheirStackAndAnExceptionIsNamedByItsType) {
    ManualClock clock;
    // This recorder is made with 48 where the others pass 0, and it is the one expected to carry
    // stack frames, at most 47 of them.
    ObjCExceptionRecorder recorder({}, 48, clock, "/home/anne");
    try {
        throw std::runtime_error("store closed");
    } catch (...) {
        // Given an exception pointer instead of a Thrown, the recorder works out the name from the
        // exception's dynamic type and takes the reason from what().
        recorder.record(std::current_exception(), true);
    }
    const auto record = recorder.ring().records.back();
    EXPECT_EQ(record.name, "std::runtime_error");
    EXPECT_EQ(record.reason, std::optional<std::string>("store closed"));
    EXPECT_FALSE(record.frames.empty());
    EXPECT_LE(record.frames.size(), 47u);
    const std::string text = record.text();
    EXPECT_TRUE(text.starts_with("objc-exception #1 std::runtime_error on main thread: store closed\n  0  ")) << text;
    // The keys are passed as b, a and come out as "a, b": the text lists them sorted, whatever
    // order they were thrown with.
    recorder.record(thrown("E", "r", {"b", "a"}), false);
    EXPECT_NE(recorder.ring().records.back().text().find("\n  userInfo keys: a, b\n"), std::string::npos);
}

TEST(ExceptionRecorder, AnExceptionRecordedWhileRecordingIsDropped) {
    ManualClock clock;
    ObjCExceptionRecorder recorder({}, 0, clock, "/home/anne");
    struct ReenteringRedactor final : ObjCExceptionRecorder::ReasonRedactor {
        // A plain pointer, filled in after construction: the recorder is handed this redactor as a
        // shared pointer, and the redactor must not in turn own the recorder.
        ObjCExceptionRecorder* recorder = nullptr;
        std::string redact(const std::string& text) const override {
            // Recording "Inner" has a reason to redact as well, so if this call were not dropped
            // it would come back here again and again without end.
            recorder->record(ObjCExceptionRecorder::Thrown{"Inner", "inside", {}}, true);
            return text;
        }
    };
    auto redactor = std::make_shared<ReenteringRedactor>();
    redactor->recorder = &recorder;
    recorder.setRedactor(redactor);
    recorder.record(thrown("Outer", "reason"), true);
    // The dropped exception takes no ordinal either: the count stays 1, and the next exception
    // recorded makes it 2.
    EXPECT_EQ(recorder.count(), 1);
    EXPECT_EQ(recorder.ring().records.back().name, "Outer");
    // The mark is cleared afterwards: the next one is recorded.
    recorder.setRedactor(nullptr);
    recorder.record(thrown("Next"), true);
    EXPECT_EQ(recorder.count(), 2);
}

// Runs each harvester test in virtual time on its own main actor. The defaults file and the crash
// records live in separate folders, so defaults.json is never among the files a scan looks at.
struct HarvesterTest : ::testing::Test {
    VirtualTimeExecutor vt;
    testsupport::TempDir dir;
    testsupport::TempDir records;
    platform::defaults::UserDefaults defaults{dir.file("defaults.json")};
    std::optional<MainActor> previous;

    // The main actor is installed for the whole process, so the one found here is kept and put
    // back in TearDown. Otherwise later tests would hold on to the executor of a fixture that is
    // gone.
    void SetUp() override {
        previous.emplace(MainActor::current());
        MainActor::install(MainActor(vt.executor(), vt.clock()));
    }
    void TearDown() override {
        // Lets delayed work, such as the five-second scan or the two-second sink delay, run out
        // while the defaults and folders still exist and before the actor changes back.
        vt.advance(Seconds(60));
        MainActor::install(*previous);
    }
    // The day is padded to two digits so that names sort as text in the order of their dates;
    // unpadded, 10 would sort before 9. This holds for n from 1 to 99.
    static std::string name(int n) {
        char text[64];
        std::snprintf(text, sizeof text, "com.ravik.Muvelo.MuveloCore-2026-01-%02d-120000-1.ips", n);
        return text;
    }
    void put(const std::string& file, const std::string& content = "Signal: SIGSEGV (11)\n") const {
        records.write(file, content);
    }
    // A missing key and an empty list look the same through this helper. A test that must know
    // whether a scan has taken place asks the defaults for the key itself.
    std::vector<std::string> seen() const { return defaults.stringArray(ExtensionCrashHarvester::seenReportsKey).value_or(std::vector<std::string>{}); }
    bool flagged() const { return defaults.boolForKey(ExtensionCrashHarvester::pendingNoticeKey); }
};

TEST_F(HarvesterTest, OnlyRecordsNotSeenBeforeRaiseTheFlag) {
    for (int n : {1, 2, 3}) put(name(n));
    // Neither this file nor the next one counts as a record: one has the right prefix but another
    // ending, the other the right ending but another prefix. The seen list below holds only the
    // three names, newest first.
    put("com.ravik.Muvelo.MuveloCore-2026-01-09-120000-1.crash");
    put("com.ravik.Muvelo.Other-2026-01-09-120000-1.ips");
    ExtensionCrashHarvester harvester(records.path(), defaults, MainActor::current());
    EXPECT_TRUE(harvester.harvest().empty()) << "the first scan only notes what is there";
    EXPECT_EQ(seen(), (std::vector<std::string>{name(3), name(2), name(1)}));
    EXPECT_FALSE(flagged());
    EXPECT_TRUE(harvester.harvest().empty());

    put(name(4));
    EXPECT_EQ(harvester.harvest(), std::vector<std::string>{name(4)});
    EXPECT_TRUE(flagged());
    EXPECT_EQ(seen().size(), 4u);
}

// The app's own record of an earlier run that ended on a fatal signal: the next launch's scan announces
// it under the app's own flag, and the report shows it under its own heading; neither harvester takes
// the other's records.
TEST_F(HarvesterTest, TheAppsOwnCrashRecordIsAnnouncedAtTheNextLaunchAndShownInTheReport) {
    const auto& app = ExtensionCrashHarvester::appRecords;
    // This empty scan is needed: a first scan only notes what it finds, so without it the scan
    // after the crash would be the first one and would announce nothing.
    EXPECT_TRUE(ExtensionCrashHarvester(records.path(), defaults, MainActor::current(), app).harvest().empty())
        << "an earlier launch found none";
    const pid_t child = ::fork();
    if (child == 0) {
        // The two exit codes tell the failures apart: 3 when the writer could not be installed, 4
        // when raise returned. _exit keeps the forked child from running the parent's exit
        // handlers and the rest of the tests.
        if (!platform::system::installCrashRecordWriter(records.path(), app.prefix, "9.9.9")) ::_exit(3);
        ::raise(SIGABRT);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The record writer has to let the signal end the process after it has written; a child that
    // exits normally fails here, and the message shows its code.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    // This MuveloCore record shares the beginning "com.ravik.Muvelo" with the app's own and
    // differs in the next character, a dot instead of a hyphen. The app's scan must still find one
    // record, not two.
    put(name(1));

    ExtensionCrashHarvester nextLaunch(records.path(), defaults, MainActor::current(), app);
    const std::vector<std::string> fresh = nextLaunch.harvest();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_TRUE(fresh[0].starts_with("com.ravik.Muvelo-20")) << fresh[0];
    EXPECT_TRUE(defaults.boolForKey(app.pendingKey));
    EXPECT_FALSE(flagged()) << "MuveloCore's flag is MuveloCore's";
    EXPECT_EQ(ExtensionCrashHarvester::reportFileNames(records.path()), std::vector<std::string>{name(1)});

    const std::string report = ExtensionCrashHarvester::report(records.path(), ExtensionCrashHarvester::reportsShown,
                                                               ExtensionCrashHarvester::reportByteLimit, app);
    EXPECT_TRUE(report.starts_with("== Muvelo crash reports (newest 1 on disk) ==\n--- " + fresh[0] + " ---\n")) << report;
    EXPECT_NE(report.find("Signal: SIGABRT (6)\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Build: 9.9.9\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("MuveloCore"), std::string::npos) << report;
}

TEST_F(HarvesterTest, TheSeenListKeepsTheFiftyNewestNames) {
    // The numbers run from 1001 to 1060, all four digits long, so sorting by name is sorting by
    // number and the fifty newest are 1060 down to 1011.
    for (int n = 1; n <= 60; ++n) put("com.ravik.Muvelo.MuveloCore-" + std::to_string(1000 + n) + ".ips");
    ExtensionCrashHarvester harvester(records.path(), defaults, MainActor::current());
    harvester.harvest();
    const auto kept = seen();
    ASSERT_EQ(kept.size(), 50u);
    EXPECT_EQ(kept.front(), "com.ravik.Muvelo.MuveloCore-1060.ips");
    EXPECT_EQ(kept.back(), "com.ravik.Muvelo.MuveloCore-1011.ips");
    // Records 1001 to 1010 are still in the folder but not in the list, so the second scan takes
    // them for new and raises the flag.
    EXPECT_EQ(harvester.harvest().size(), 10u) << "the ten oldest were never kept as seen";
    EXPECT_TRUE(flagged());
}

TEST_F(HarvesterTest, LeavingRunningForAnythingButStoppingScansFiveSecondsLater) {
    ExtensionCrashHarvester harvester(records.path(), defaults, MainActor::current());
    // Uses up the first scan, which only takes note. From here on each record added is new to the
    // next scan and can raise the flag.
    harvester.harvest();
    struct Row {
        ExtensionState to;
        bool scans;
    };
    const Row rows[] = {{ExtensionState::stopping, false}, {ExtensionState::error("gone"), true},
                        {ExtensionState::starting, true}, {ExtensionState::notInstalled, true}};
    int n = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.to.description());
        defaults.removeObject(ExtensionCrashHarvester::pendingNoticeKey);
        // Each row starts from running again, since only leaving that state schedules a scan; the
        // flag has just been cleared so that an earlier row's cannot pass for this one's.
        harvester.extensionStateChanged(ExtensionState::running);
        put(name(++n));
        harvester.extensionStateChanged(row.to);
        // 4.9 seconds and then 0.2 more make 5.1, so the two checks stand on either side of the
        // five-second delay.
        vt.advance(Seconds(4.9));
        EXPECT_FALSE(flagged());
        vt.advance(Seconds(0.2));
        EXPECT_EQ(flagged(), row.scans);
        // After stopping, the row's record is still unseen. It is scanned by hand here so that the
        // next row's flag can come only from the next row's own record; the flag this raises is
        // cleared at the top of the loop.
        if (!row.scans) harvester.harvest();
    }
    // From a state other than running nothing is scheduled.
    defaults.removeObject(ExtensionCrashHarvester::pendingNoticeKey);
    harvester.extensionStateChanged(ExtensionState::installed);
    put(name(++n));
    harvester.extensionStateChanged(ExtensionState::error("again"));
    vt.advance(Seconds(10));
    EXPECT_FALSE(flagged());
}

TEST_F(HarvesterTest, TheReportShowsTheNewestRecordsEachCutAtItsLimit) {
    EXPECT_EQ(ExtensionCrashHarvester::report(records.path(), 2, 32768), "") << "no record, no section";
    put(name(1), "old");
    put(name(2), std::string(40000, 'x'));
    // The length of 9 is two raw bytes, a space and "broken". 0xFF and 0xFE never occur in UTF-8,
    // so the record is listed under its name but its content is shown as "(unreadable)".
    put(name(3), std::string("\xff\xfe broken", 9));
    const std::string report = ExtensionCrashHarvester::report(records.path(), 2, 32768);
    // Only two are asked for, so the oldest record, "old", is left out. The 40000 characters of
    // the second are cut to 32768, and the note about it follows on a line of its own.
    const std::string expected = "== Extension crash reports (newest 2 on disk) ==\n--- " + name(3) + " ---\n(unreadable)\n--- " +
                                 name(2) + " ---\n" + std::string(32768, 'x') + "\n… [truncated at 32768 bytes]\n";
    EXPECT_EQ(report, expected);
    // A character cut at the limit becomes the replacement character.
    EXPECT_EQ(ExtensionCrashHarvester::truncated("a€", 2), "a\xEF\xBF\xBD\n… [truncated at 2 bytes]");
    EXPECT_EQ(ExtensionCrashHarvester::truncated("a€", 4), "a€");
}

TEST_F(HarvesterTest, TheCrashContextWritesThePageAndTheStateOnlyOnceItsSinkIsAttached) {
    ManualClock clock;
    ObjCExceptionRecorder recorder({}, 0, clock, "/home/anne");
    recorder.record(thrown("EarlyException", "before the sink"), true);
    ExtensionCrashHarvester harvester(records.path(), defaults, MainActor::current());
    auto sink = std::make_shared<NotedSink>();
    CrashContext context;
    // The state is given before start and is still written once the sink is attached, so the
    // context keeps what it was told in the meantime.
    context.extensionStateChanged(ExtensionState::running);
    context.start({&recorder, &harvester, nullptr, sink}, MainActor::current());
    // The harvester's first scan takes place within start itself, before virtual time moves.
    // Asking for the key shows this even though the folder is empty.
    EXPECT_TRUE(defaults.stringArray(ExtensionCrashHarvester::seenReportsKey).has_value());
    context.setPage("Dashboard");
    vt.advance(Seconds(1));
    context.setPage("Rules");
    EXPECT_TRUE(sink->writes.empty()) << "nothing before two seconds";
    // Brings the time to 2.1 seconds, past the delay. Only the page current at that moment is
    // written: Dashboard was replaced by Rules at one second and never reaches the sink.
    vt.advance(Seconds(1.1));
    EXPECT_EQ(sink->count("log: objc-exception #1 EarlyException"), 1u) << "the recorder got the sink first";
    EXPECT_NE(std::find(sink->writes.begin(), sink->writes.end(), "page=Rules"), sink->writes.end());
    EXPECT_EQ(sink->count("page=Dashboard"), 0u);
    EXPECT_NE(std::find(sink->writes.begin(), sink->writes.end(), "extension_state=running"), sink->writes.end());

    sink->writes.clear();
    context.extensionStateChanged(ExtensionState::error("the provider died"));
    context.extensionStateChanged(ExtensionState::error("the provider died"));
    context.setPage("Settings");
    // With the sink attached, changes are written at once. The same state given twice is written
    // once, and an error is written as "error" without its message.
    EXPECT_EQ(sink->writes, (std::vector<std::string>{"extension_state=error", "page=Settings"}));
}

TEST_F(HarvesterTest, ACrashContextGoneBeforeItsSinkDelayAttachesNothing) {
    ManualClock clock;
    ObjCExceptionRecorder recorder({}, 0, clock, "/home/anne");
    recorder.record(thrown("EarlyException", "before the sink"), true);
    ExtensionCrashHarvester harvester(records.path(), defaults, MainActor::current());
    auto sink = std::make_shared<NotedSink>();
    // Held by pointer so that the context can end in the middle of its delay while the recorder,
    // the harvester and the executor live on.
    auto context = std::make_unique<CrashContext>();
    context->setPage("Dashboard");
    context->start({&recorder, &harvester, nullptr, sink}, MainActor::current());
    vt.advance(Seconds(1));
    context.reset();
    vt.advance(Seconds(2));
    // The recorder still holds EarlyException, which it would write as soon as it got a sink. An
    // empty list therefore shows that the recorder was not given it either, three seconds after
    // start.
    EXPECT_TRUE(sink->writes.empty()) << "neither the recorder nor the gone context got the sink";
}

TEST_F(HarvesterTest, TheLocalSinkKeepsTheLatestValuesInAnOwnerOnlyFile) {
    // The sink writes into the folder that is scanned for crash records, so its file name must not
    // look like one; the last check below relies on that.
    CrashServiceSink sink(records.path());
    sink.setCustomValue("running", "extension_state");
    sink.setCustomValue("error", "extension_state");
    sink.setCustomValue("Rules", "page");
    // Reads the file back from disk instead of trusting values(), so the test sees what would be
    // left after the process ends.
    std::ifstream in(records.file(CrashServiceSink::fileName));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"extension_state\": \"error\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"page\": \"Rules\""), std::string::npos) << text;
    // The parentheses around the map are needed: the macro would otherwise split its arguments at
    // the commas in the type and between the braces.
    EXPECT_EQ((sink.values()), (std::map<std::string, std::string>{{"extension_state", "error"}, {"page", "Rules"}}));
    EXPECT_TRUE(ExtensionCrashHarvester::reportFileNames(records.path()).empty()) << "not taken for a crash record";
}

} // namespace
} // namespace muvelo
