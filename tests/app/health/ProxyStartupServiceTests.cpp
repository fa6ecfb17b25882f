// The proxy startup service in virtual time over recorded sources: one run for concurrent starts, the
// unissued starts and their reasons, the settings it reads and stores, and the process-list parser.
#include "app/health/ProxySettingsDefaults.h"
#include "app/health/ProxyStartupService.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/json/Coding.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::Task;
using platform::runtime::testing::VirtualTimeExecutor;

// What the service read and asked, and how its sources answer.
struct RecordedStartupSources final : ProxyStartupService::Sources {
    // The executor is held by reference and has to outlive the sources, which take their waiting
    // time from its clock.
    VirtualTimeExecutor& vt;
    explicit RecordedStartupSources(VirtualTimeExecutor& vt) : vt(vt) {}

    // Stands in for the read of the store and can give a routing, give none or throw; the tests
    // replace it to reach each case. The default is a routing without proxies.
    std::function<std::optional<RoutingConfiguration>()> answer = [] { return RoutingConfiguration{}; };
    std::vector<std::string> paths{"/usr/bin/microsocks"};
    // When set, the start still takes its full time and throws this text at the end.
    std::optional<std::string> startError;
    // In virtual seconds. The tests look in at 0.5 s, while a start is under way, and wait 5 s to
    // be past its end.
    double startTakes = 1;

    int routingReads = 0;
    // One entry for each detection, holding the proxies it was given.
    std::vector<std::vector<ProxyProfileDTO>> detections;
    std::vector<ExtensionStartFailure> unissued;
    std::vector<StartupConfiguration> started;
    int rechecks = 0;

    std::optional<RoutingConfiguration> routing() override {
        ++routingReads;
        return answer();
    }
    asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO> proxies) override {
        detections.push_back(proxies);
        co_return paths;
    }
    void recordUnissuedStart(ExtensionStartFailure failure) override { unissued.push_back(std::move(failure)); }
    asio::awaitable<void> startTunnel(StartupConfiguration configuration) override {
        // Noted before the wait, so this counts the starts that were issued, whether or not they
        // have ended or will fail.
        started.push_back(configuration);
        co_await platform::runtime::sleepFor(Seconds(startTakes), platform::runtime::ClockKind::continuous, vt.clock());
        // Thrown after the wait, which leaves a second caller time to join a run that is going to
        // fail.
        if (startError) throw Error(*startError);
    }
    void scheduleCoexistenceRecheck() override { ++rechecks; }
};

struct StartupServiceTest : ::testing::Test {
    // Declared first and so destroyed last: the sources and the service below refer to it directly
    // or through one another.
    VirtualTimeExecutor vt;
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults{dir.file("defaults.json")};
    std::shared_ptr<RecordedStartupSources> sources = std::make_shared<RecordedStartupSources>(vt);
    ProxyStartupService service{defaults, sources};
    platform::log::testing::LogCapture capture{"debug"};
    std::optional<MainActor> previous;

    void SetUp() override {
        // The current main actor is global, so it is kept here before the virtual one replaces it
        // and put back in TearDown for the tests that follow.
        previous.emplace(MainActor::current());
        MainActor::install(MainActor(vt.executor(), vt.clock()));
    }
    void TearDown() override {
        // Lets a start that is still waiting run to its end while the service and its sources
        // exist. This has to happen before the earlier main actor is put back.
        vt.advance(Seconds(60));
        MainActor::install(*previous);
    }

    // The outcome of one start: empty when it succeeded; none while it runs.
    std::shared_ptr<std::optional<std::string>> start() {
        // Shared between the caller and the coroutine, so a start that ends as late as TearDown
        // still has a place to write its outcome, although the test's own variables are gone by
        // then.
        auto outcome = std::make_shared<std::optional<std::string>>();
        ProxyStartupService* s = &service;
        Task<void>::spawn(vt.executor(), [outcome, s]() -> asio::awaitable<void> {
            try {
                co_await s->startThroughFlight();
                *outcome = "";
            } catch (const std::exception& e) {
                *outcome = e.what();
            }
        });
        return outcome;
    }
    // An empty text leaves the defaults as they are; it does not remove what an earlier call
    // stored. Otherwise the bytes go in directly, past the bounds that saving applies.
    StartupConfiguration startedWith(const std::string& storedSettings) {
        if (!storedSettings.empty()) defaults.set(ProxySettingsDefaults::key, Bytes(storedSettings.begin(), storedSettings.end()));
        sources->started.clear();
        auto outcome = start();
        vt.advance(Seconds(5));
        // A start that has not ended reads as "running", which keeps it apart from the empty text
        // of a success.
        EXPECT_EQ(outcome->value_or("running"), "");
        EXPECT_EQ(sources->started.size(), 1u);
        // The expectations above do not end the function when they fail, so an empty list has to
        // be caught before back() is called on it.
        return sources->started.empty() ? StartupConfiguration{} : sources->started.back();
    }
};

TEST_F(StartupServiceTest, ConcurrentStartsShareOneRunAndItsOutcome) {
    RoutingConfiguration routing;
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "office";
    proxy.host = "127.0.0.1";
    proxy.port = 1080;
    routing.proxies.wrappedValue.push_back(proxy);
    sources->answer = [routing] { return routing; };

    // Both passes use the same service, so the second also shows that a finished run is let go and
    // a new start issues a new one.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the start fails" : "the start succeeds");
        sources->startError = fails ? std::optional<std::string>("The tunnel did not start") : std::nullopt;
        // The sources count across both passes, so each pass compares with the numbers it began
        // with.
        const int reads = sources->routingReads;
        const std::size_t starts = sources->started.size();
        const int rechecks = sources->rechecks;
        auto dashboard = start();
        vt.advance(Seconds(0.5));
        EXPECT_TRUE(service.isStarting());
        // The first start is halfway through its second when this one begins, so it joins the run
        // instead of opening another.
        auto automatic = start();
        vt.advance(Seconds(5));
        ASSERT_TRUE(dashboard->has_value() && automatic->has_value());
        EXPECT_EQ(**dashboard, fails ? "The tunnel did not start" : "");
        EXPECT_EQ(**automatic, **dashboard);
        EXPECT_EQ(sources->routingReads, reads + 1);
        EXPECT_EQ(sources->started.size(), starts + 1);
        EXPECT_EQ(sources->rechecks, rechecks + (fails ? 0 : 1)) << "no re-check after a failed start";
        // Cleared after a failure as well as after a success; a flag left set would make later
        // starts wait for a run that is over.
        EXPECT_FALSE(service.isStarting());
    }
    // The detection looked at the routing's proxies, and its paths went into the start.
    ASSERT_FALSE(sources->detections.empty());
    EXPECT_EQ(sources->detections.back().at(0).name, "office");
    EXPECT_EQ(sources->started.back().proxyServerPaths, std::vector<std::string>{"/usr/bin/microsocks"});
    // The second pass failed after its start had been issued, and such a failure does not go into
    // the record of unissued starts.
    EXPECT_TRUE(sources->unissued.empty());
}

TEST_F(StartupServiceTest, AServiceFreedWhileItsStartWaitsTellsItsCallerAndAsksItsSourcesNothingMore) {
    // Owned by the test so that it can be freed in mid-start. The sources are shared with the
    // fixture and outlive it, so a call made after the service is gone would still be counted.
    auto owned = std::make_unique<ProxyStartupService>(defaults, sources);
    auto outcome = std::make_shared<std::optional<std::string>>();
    ProxyStartupService* s = owned.get();
    Task<void>::spawn(vt.executor(), [outcome, s]() -> asio::awaitable<void> {
        try {
            co_await s->startThroughFlight();
            *outcome = "";
        } catch (const std::exception& e) {
            *outcome = e.what();
        }
    });
    vt.advance(Seconds(0.5));
    ASSERT_TRUE(owned->isStarting());
    ASSERT_EQ(sources->started.size(), 1u);
    owned.reset();
    vt.advance(Seconds(5));
    // Whether the caller gets an error or an empty text is left open; what matters is that its
    // wait ends.
    EXPECT_TRUE(outcome->has_value()) << "the caller is not left waiting";
    EXPECT_EQ(sources->rechecks, 0) << "nothing is scheduled for an owner that is gone";
}

TEST_F(StartupServiceTest, AnUnreadableRoutingIsRecordedAndNoStartIsIssued) {
    struct Row {
        const char* name;
        std::function<std::optional<RoutingConfiguration>()> answer;
        std::string reason;
    };
    // The rows cover the three ways a read can go wrong: the service's own error, a read that
    // gives nothing, and any other exception, whose text is passed on unchanged.
    const Row rows[] = {
        {"the store is not open", []() -> std::optional<RoutingConfiguration> {
             throw ProxyStartupError(ProxyStartupError::Case::notConfigured);
         }, "ProxyStartupService not configured with ModelContainer"},
        {"no active configuration", [] { return std::optional<RoutingConfiguration>(); },
         "No active configuration could be read from the configuration store"},
        {"the store cannot be read", []() -> std::optional<RoutingConfiguration> { throw Error("disk I/O error"); },
         "disk I/O error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sources->unissued.clear();
        sources->answer = row.answer;
        auto outcome = start();
        vt.advance(Seconds(1));
        EXPECT_EQ(outcome->value_or("running"), row.reason);
        ASSERT_EQ(sources->unissued.size(), 1u);
        const auto* kind = std::get_if<ExtensionStartFailure::ConfigurationUnreadable>(&sources->unissued[0].kind);
        ASSERT_NE(kind, nullptr);
        // The caller's error and the recorded failure carry the same text.
        EXPECT_EQ(kind->reason, row.reason);
        // No start was issued, so there is no time to report and nothing that could have been
        // disconnected or replaced.
        EXPECT_EQ(sources->unissued[0].elapsed, 0);
        EXPECT_FALSE(sources->unissued[0].disconnectError);
        EXPECT_FALSE(sources->unissued[0].isReplacementPendingReboot);
        EXPECT_FALSE(sources->unissued[0].followsFailedStart);
    }
    // The routing is read first, so when that fails neither the detection nor the start is
    // reached.
    EXPECT_TRUE(sources->started.empty());
    EXPECT_TRUE(sources->detections.empty());
    EXPECT_EQ(sources->rechecks, 0);
}

TEST_F(StartupServiceTest, TheStartReadsTheStoredSettingsWithinTheirBounds) {
    const ProxySettings defaultSettings = ProxySettings::defaultSettings();
    EXPECT_EQ(startedWith("").proxySettings, defaultSettings) << "nothing stored";

    // One value below its range and one above: 0 is raised to 1 and 900 is lowered to 300. Because
    // the text is stored past the saving code, the bounds seen here are the ones applied on
    // reading.
    ProxySettings extreme = defaultSettings;
    extreme.timeouts.tcpConnectTimeout = 0;
    extreme.timeouts.dnsTimeout = 900;
    const std::string extremeText = json::encodeJSON(extreme);
    const StartupConfiguration bounded = startedWith(extremeText);
    EXPECT_EQ(bounded.proxySettings.timeouts.tcpConnectTimeout, 1);
    EXPECT_EQ(bounded.proxySettings.timeouts.dnsTimeout, 300);

    // Earlier starts have already logged, so the count below begins at this position and sees just
    // the lines of the start with unreadable data.
    const std::size_t before = capture.texts().size();
    EXPECT_EQ(startedWith("{not json").proxySettings, defaultSettings);
    const auto texts = capture.texts();
    const auto errors = std::count_if(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end(), [](const std::string& t) {
        return t.rfind("Failed to decode proxy settings from UserDefaults: ", 0) == 0;
    });
    EXPECT_EQ(errors, 1);
    const std::string unreadable = "{not json";
    EXPECT_EQ(defaults.data(ProxySettingsDefaults::key), Bytes(unreadable.begin(), unreadable.end()))
        << "the unreadable data stays as it was";
}

TEST_F(StartupServiceTest, SavingStoresBoundedSettingsThenAnnouncesThemOnce) {
    std::vector<std::optional<Bytes>> seenAtNotice;
    auto observation = platform::runtime::NotificationCenter::defaultCenter().addObserver(
        ProxySettingsDefaults::didChangeNotification, vt.executor(),
        [this, &seenAtNotice](const platform::runtime::Notification&) {
            // Reads the stored bytes when the notice is handled, so an empty value here would mean
            // that a listener can be told of settings it cannot yet load.
            seenAtNotice.push_back(defaults.data(ProxySettingsDefaults::key));
        });
    ProxySettings settings = ProxySettings::defaultSettings();
    settings.timeouts.udpIdleTimeout = 900;
    ProxySettingsDefaults::save(settings, defaults);
    // The observer runs on the virtual executor, so nothing is certain to be delivered until its
    // queue has been run.
    vt.runUntilIdle();
    ASSERT_EQ(seenAtNotice.size(), 1u);
    ASSERT_TRUE(seenAtNotice[0]) << "the data is stored before the notice";
    EXPECT_EQ(ProxySettingsDefaults::load(defaults).timeouts.udpIdleTimeout, 300);
    // Loading applies bounds of its own and would hide a stored 900, so the raw bytes are decoded
    // here instead.
    EXPECT_EQ(json::decodeJSON<ProxySettings>(*seenAtNotice[0]).timeouts.udpIdleTimeout, 300) << "stored within bounds";
}

TEST(ProcessIdentifiers, OnlyPositiveDecimalNumbersOfOneLineEachCount) {
    struct Row {
        const char* text;
        std::vector<std::int32_t> identifiers;
    };
    // Blanks around a number are ignored and a single plus sign is allowed. A line with anything
    // else in it is dropped whole: "12 34" gives neither number and "5x" does not give 5. The
    // largest accepted value is 2147483647; one more is dropped, not cut down to fit. The last
    // line needs no line break.
    const Row rows[] = {
        {"123\n  456 \n\nabc\n-7\n0", {123, 456}},
        {"\t+42\t\n", {42}},
        {"2147483647\n2147483648\n99999999999", {2147483647}},
        {"12 34\n5x\n+\n+-3\n--4\n7", {7}},
        {"", {}},
        {"\n\n", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseProcessIdentifiers(row.text), row.identifiers);
    }
}

} // namespace
} // namespace muvelo
