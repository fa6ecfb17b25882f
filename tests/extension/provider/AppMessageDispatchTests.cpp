#include "extension/provider/AppMessageDispatch.h"
#include "extension/provider/ProviderRecords.h"
#include "shared/ipc/IPCPayload.h"

#include <gtest/gtest.h>

#include <string>

namespace muvelo {
namespace {

IPCMessage dispatchTestAsk(const AppMessageSources& sources, const Bytes& data) {
    std::optional<Bytes> answer;
    int replies = 0;
    dispatchAppMessage(sources, data, [&](std::optional<Bytes> reply) {
        ++replies;
        answer = std::move(reply);
    });
    EXPECT_EQ(replies, 1);
    EXPECT_TRUE(answer);
    return answer ? IPCMessage::decode(*answer) : IPCMessage{};
}

TEST(AppMessageDispatch, AnswersStatsStopRecordsSettingsAndSaysWhatIsNotSupported) {
    ProviderRecords records;
    AppMessageSources sources;
    sources.records = &records;
    sources.connectionCounts = [](std::function<void(std::int64_t, std::int64_t)> answer) { answer(5, 2); };

    records.setTunnelStartedAt(Date::now());
    auto stats = dispatchTestAsk(sources, IPCMessage::make(IPCMessageType::getStats).encoded());
    ASSERT_EQ(stats.type, IPCMessageType::statsResponse);
    EXPECT_EQ(std::get<StatsPayload>(readPayload(stats)).activeConnections, 5);
    EXPECT_EQ(std::get<StatsPayload>(readPayload(stats)).activeAppsCount, 2);

    records.setPendingStopRecord(ExtensionStopRecord{"user initiated", Date::now()});
    records.movePendingStopRecord();
    auto stop = dispatchTestAsk(sources, IPCMessage::make(IPCMessageType::getLastStopReason).encoded());
    ASSERT_EQ(stop.type, IPCMessageType::lastStopReasonResponse);
    ASSERT_TRUE(std::get<LastStopReasonPayload>(readPayload(stop)).record);
    EXPECT_EQ(std::get<LastStopReasonPayload>(readPayload(stop)).record->reason, "user initiated");

    std::optional<ProxySettings> delivered;
    records.setHooks([&](ProxySettings settings) { delivered = settings; }, {});
    ProxySettings settings = ProxySettings::defaultSettings();
    settings.remoteDNSServer = "9.9.9.9";
    auto ack = dispatchTestAsk(sources, IPCMessage::make(IPCMessageType::syncProxySettings,
                                                         encodePayload(ProxySettingsPayload{settings}))
                                            .encoded());
    EXPECT_EQ(ack.type, IPCMessageType::ack);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->remoteDNSServer, "9.9.9.9");

    const auto request = IPCMessage::make(IPCMessageType::getLogs);
    auto unsupported = dispatchTestAsk(sources, request.encoded());
    ASSERT_EQ(unsupported.type, IPCMessageType::error);
    const auto error = std::get<ErrorPayload>(readPayload(unsupported));
    EXPECT_EQ(error.message, "getLogs: not supported yet");
    EXPECT_EQ(error.originalMessageID, request.messageID);

    const std::string junk = "{\"type\":";
    auto bad = dispatchTestAsk(sources, Bytes(junk.begin(), junk.end()));
    ASSERT_EQ(bad.type, IPCMessageType::error);
    EXPECT_EQ(std::get<ErrorPayload>(readPayload(bad)).code, ErrorPayload::badRequest);
}

TEST(AppMessageDispatch, GroupStatusesTestRequestsAndTheOwnConnectionProbe) {
    ProviderRecords records;
    AppMessageSources sources;
    sources.records = &records;
    sources.connectionCounts = [](std::function<void(std::int64_t, std::int64_t)> answer) { answer(0, 0); };
    ProxyGroupStatus status;
    status.current = "DIRECT";
    status.isTesting = true;
    sources.groupStatuses = [&](std::function<void(std::map<std::string, ProxyGroupStatus>)> give) { give({{"G", status}}); };
    std::vector<UUID> tested;
    sources.startGroupTest = [&](UUID id) { tested.push_back(id); };
    const OwnConnectionProbeResult own{"cloudflare", "1.1.1.1", 443, true, 12};
    sources.probeOwnConnections = [&](std::function<void(std::vector<OwnConnectionProbeResult>)> give) { give({own}); };

    auto stats = dispatchTestAsk(sources, IPCMessage::make(IPCMessageType::getStats).encoded());
    ASSERT_EQ(stats.type, IPCMessageType::statsResponse);
    EXPECT_EQ(std::get<StatsPayload>(readPayload(stats)).proxyGroups, (std::map<std::string, ProxyGroupStatus>{{"G", status}}));

    const UUID group = UUID::random();
    auto ack = dispatchTestAsk(sources, IPCMessage::make(IPCMessageType::testProxyGroup,
                                                         encodePayload(TestProxyGroupPayload{group}))
                                            .encoded());
    EXPECT_EQ(ack.type, IPCMessageType::ack);
    EXPECT_EQ(tested, std::vector<UUID>{group});

    auto probed = dispatchTestAsk(sources, IPCMessage::make(IPCMessageType::probeOwnConnections).encoded());
    ASSERT_EQ(probed.type, IPCMessageType::ownConnectionsProbeResponse);
    EXPECT_EQ(std::get<OwnConnectionsProbePayload>(readPayload(probed)).results, std::vector<OwnConnectionProbeResult>{own});
}

} // namespace
} // namespace muvelo
