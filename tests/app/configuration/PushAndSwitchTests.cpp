// The push of the active configuration and the switch service, with a fake extension client, on a
// main actor in virtual time: what is sent, in which order, and what the user is told.
#include "app/configuration/ActiveConfigurationPush.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/store/LaunchRecoveryHold.h"
#include "tests/support/ConfigurationTestSupport.h"

namespace muvelo {
namespace {

using namespace configtest;
using platform::runtime::Seconds;

struct Pushes : StoreFixture {
    std::shared_ptr<FakePushClient> client = std::make_shared<FakePushClient>();
    FakeRoutingSources sources{vt, &client->calls};

    // Every re-check asked for is written on the client's calls.
    struct RecordedFollowUp : ConfigurationSwitchService::FollowUp {
        std::vector<std::string>& calls;
        explicit RecordedFollowUp(std::vector<std::string>& calls) : calls(calls) {}
        void scheduleCoexistenceRecheck() override { calls.push_back("scheduleRecheck"); }
    } followUp{client->calls};

    ActiveConfigurationPush push() { return {*client, sources}; }

    std::unique_ptr<ConfigurationSwitchService> service() {
        return std::make_unique<ConfigurationSwitchService>(push(), followUp, logger, recoveryHold,
                                                            MainActor(vt.executor(), vt.clock()));
    }
};

TEST_F(Pushes, APushSendsTheConfigurationThenTheSettingsAndCountsEveryRule) {
    const UUID work = uuid(1);
    configuration("Work", true, 0, OutboundReference::direct(), work);
    auto parent = rule(work, "com.a");
    rule(work, "com.a.child", parent->id());
    rule(work, "com.off", std::nullopt, false);
    context.save();
    EXPECT_EQ(run(push().push(context)), std::optional<std::int64_t>(3));
    EXPECT_EQ(client->calls, (std::vector<std::string>{"detect 0 proxies", "syncConfiguration 2 rules", "syncProxySettings"}));
    ASSERT_EQ(client->configurations.size(), 1u);
    EXPECT_TRUE(client->configurations[0].proxyServerPaths.empty());
}

TEST_F(Pushes, NothingIsSentWhileTheExtensionCannotTakeItNorWithoutAnActiveConfiguration) {
    struct Case {
        const char* name;
        ExtensionPushClient::Status status;
    };
    configuration("Work", true, 0);
    context.save();
    for (const Case& c : {Case{"stopped", {false, "1.0", false}}, Case{"no version yet", {true, std::nullopt, false}},
                          Case{"awaiting an upgrade", {true, "1.0", true}}}) {
        SCOPED_TRACE(c.name);
        client->current = c.status;
        client->calls.clear();
        EXPECT_EQ(run(push().push(context)), std::nullopt);
        EXPECT_TRUE(client->calls.empty());
    }

    client->current = {true, "1.0", false};
    AppConfiguration::fetchAll(context).front().setActive(false);
    context.save();
    platform::log::testing::LogCapture capture;
    EXPECT_EQ(run(push().push(context)), std::nullopt);
    EXPECT_TRUE(client->calls.empty());
    EXPECT_EQ(countOf(capture.texts(), "No active configuration to push to the extension"), 1u);
}

TEST_F(Pushes, AFailedConfigurationSyncFailsThePushAndSendsNoSettings) {
    configuration("Work", true, 0);
    context.save();
    client->failures.emplace("syncConfiguration", IPCError(IPCError::Case::timeout));
    EXPECT_THROW(run(push().push(context)), IPCError);
    EXPECT_EQ(client->calls, (std::vector<std::string>{"detect 0 proxies", "syncConfiguration 0 rules"}));
}

TEST_F(Pushes, ASwitchSavesPublishesPushesAndTellsTheUser) {
    auto switcher = service();
    const UUID home = uuid(2);
    configuration("Work", true, 0, OutboundReference::direct(), uuid(1));
    configuration("Home", false, 1, OutboundReference::block(), home);
    rule(home, "com.a");
    context.save();

    EXPECT_FALSE(run(switcher->switchTo(home))) << "before configure";
    switcher->configure(container);
    EXPECT_EQ(switcher->activeConfigurationName(), "Work");
    platform::log::testing::LogCapture capture;
    EXPECT_TRUE(run(switcher->switchTo(home)));
    EXPECT_FALSE(switcher->isSwitching());
    EXPECT_EQ(switcher->activeConfigurationID(), home);
    EXPECT_EQ(switcher->activeConfigurationName(), "Home");
    EXPECT_EQ(AppConfiguration::fetchActive(context).size(), 1u);
    EXPECT_EQ(AppConfiguration::fetchActive(context).front().id(), home);
    EXPECT_EQ(client->calls, (std::vector<std::string>{"detect 0 proxies", "syncConfiguration 1 rules", "syncProxySettings",
                                                       "refreshFilterRouting", "scheduleRecheck"}));
    EXPECT_TRUE(contains(capture.texts(), "Configuration switch complete: \"Home\" with 1 rules"));
    EXPECT_EQ(activityLines(), std::vector<std::string>{"info Configuration Switched: Switched to \"Home\" (1 rules)"});

    client->calls.clear();
    EXPECT_TRUE(run(switcher->switchTo(home))) << "already on it";
    EXPECT_TRUE(client->calls.empty());
    EXPECT_FALSE(run(switcher->switchTo(uuid(50))));
    EXPECT_TRUE(contains(capture.texts(), "Configuration " + uuid(50).uuidString() + " not found"));
    EXPECT_EQ(AppConfiguration::fetchActive(context).front().id(), home) << "no flag changed";
}

TEST_F(Pushes, ASwitchThatCannotReachTheExtensionIsAFailureAndIsMadeAgainWhenAskedAgain) {
    auto switcher = service();
    const UUID home = uuid(2);
    configuration("Work", true, 0, OutboundReference::direct(), uuid(1));
    configuration("Home", false, 1, OutboundReference::direct(), home);
    context.save();
    switcher->configure(container);

    client->failures.emplace("syncConfiguration", IPCError(IPCError::Case::noReply));
    EXPECT_FALSE(run(switcher->switchTo(home)));
    EXPECT_EQ(switcher->activeConfigurationID(), home) << "the switch is made in the store";
    EXPECT_EQ(activityLines(), std::vector<std::string>{"error Configuration Switch Failed: The extension did not answer"});

    client->calls.clear();
    EXPECT_FALSE(run(switcher->switchTo(home))) << "asked again while the extension still has the old routing";
    EXPECT_FALSE(client->calls.empty()) << "the push is tried again, not skipped as done";

    client->failures.clear();
    client->calls.clear();
    EXPECT_TRUE(run(switcher->switchTo(home)));
    EXPECT_EQ(client->calls.front(), "detect 0 proxies");
    client->calls.clear();
    EXPECT_TRUE(run(switcher->switchTo(home)));
    EXPECT_TRUE(client->calls.empty()) << "once pushed, a switch to it is done";
}

TEST_F(Pushes, AFailedSwitchsErrorReachesNeitherLogWithTheSecretsItCarries) {
    auto switcher = service();
    configuration("Work", true, 0, OutboundReference::direct(), uuid(1));
    configuration("Home", false, 1, OutboundReference::direct(), uuid(2));
    context.save();
    switcher->configure(container);
    client->failures.emplace("syncConfiguration",
                             IPCError::extensionError(500, "dial socks5://me:hunter2@tokyo.example:1080: password=hunter2 refused"));
    platform::log::testing::LogCapture capture;
    EXPECT_FALSE(run(switcher->switchTo(uuid(2)))) << "a switch the extension refused is a failure";
    const auto lines = activityLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("socks5://<redacted>@tokyo.example"), std::string::npos) << lines[0];
    bool logged = false;
    for (const std::string& line : capture.texts()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        logged = logged || line.starts_with("Configuration switch failed: ");
    }
    EXPECT_TRUE(logged);
}

TEST_F(Pushes, WithTheExtensionStoppedASwitchIsMadeAndSaysNothingWasSent) {
    auto switcher = service();
    client->current.running = false;
    configuration("Work", true, 0, OutboundReference::direct(), uuid(1));
    configuration("Home", false, 1, OutboundReference::direct(), uuid(2));
    context.save();
    switcher->configure(container);
    EXPECT_TRUE(run(switcher->switchTo(uuid(2))));
    EXPECT_EQ(client->calls, std::vector<std::string>{"refreshFilterRouting"}) << "no re-check, nothing sent";
    EXPECT_EQ(activityLines(), std::vector<std::string>{"info Configuration Switched: Switched to \"Home\""});
}

TEST_F(Pushes, TwoSwitchesInQuickSuccessionPushInOrderAndTheSecondRoutingStays) {
    auto switcher = service();
    sources.detectionSeconds = 2;
    configuration("A", true, 0, OutboundReference::direct(), uuid(1));
    configuration("B", false, 1, OutboundReference::block(), uuid(2));
    configuration("C", false, 2, OutboundReference::direct(), uuid(3));
    context.save();
    switcher->configure(container);
    bool first = false, second = false;
    auto one = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        first = co_await switcher->switchTo(uuid(2));
    });
    auto two = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        second = co_await switcher->switchTo(uuid(3));
    });
    vt.runUntilIdle();
    EXPECT_EQ(switcher->activeConfigurationID(), uuid(3)) << "both switches are made at once; the pushes wait";
    vt.advance(Seconds(5));
    EXPECT_TRUE(first && second);
    ASSERT_EQ(client->configurations.size(), 2u);
    EXPECT_EQ(client->configurations[0].configurationID, uuid(2));
    EXPECT_EQ(client->configurations[1].configurationID, uuid(3)) << "the extension ends with the second routing";
    EXPECT_EQ(client->calls, (std::vector<std::string>{"detect 0 proxies", "syncConfiguration 0 rules", "syncProxySettings",
                                                       "refreshFilterRouting", "scheduleRecheck", "detect 0 proxies",
                                                       "syncConfiguration 0 rules", "syncProxySettings",
                                                       "refreshFilterRouting", "scheduleRecheck"}));
}

TEST_F(Pushes, ATunnelNobodyStartedGetsTheRoutingOnceTheRecoveryQuestionIsAnswered) {
    auto switcher = service();
    configuration("Work", true, 0);
    context.save();
    switcher->configure(container);
    ASSERT_TRUE(client->adopted);
    recoveryHold.hold([] {});
    client->adopted();
    vt.runUntilIdle();
    EXPECT_TRUE(client->calls.empty()) << "held back while the question is open";
    recoveryHold.release("dismissed");
    vt.runUntilIdle();
    EXPECT_EQ(client->calls, (std::vector<std::string>{"detect 0 proxies", "syncConfiguration 0 rules", "syncProxySettings",
                                                       "refreshFilterRouting"}));
}

TEST_F(Pushes, RefreshKeepsThePublishedValuesWhenNothingIsActive) {
    auto switcher = service();
    configuration("Idle", false, 0);
    context.save();
    switcher->configure(container);
    EXPECT_EQ(switcher->activeConfigurationName(), "Default");
    EXPECT_EQ(switcher->activeConfigurationIcon(), "network");
    EXPECT_EQ(switcher->activeConfigurationID(), std::nullopt);
}

} // namespace
} // namespace muvelo
