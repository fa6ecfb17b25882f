#pragma once

// The planners' sources and the entry's starts as a test scripts them: fixed answers, and a record
// of what was asked.

#include "extension/udp/UDPFlowEntry.h"
#include "extension/udp/UDPRoutePlanner.h"

#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace muvelo::testing {

class FakeUDPPlanningSources final : public UDPPlanningSources {
public:
    // Answers; set before planning.
    ProxySettings settings;
    std::uint64_t generation = 0;
    // The engine's decision; none: deciding fails.
    std::optional<FlowDecision> decision;
    bool appUDPTaken = false;
    // The identifier's answer; none: the app cannot be identified.
    std::optional<AppIdentity> identity;
    // The store's match of an identified app.
    FlowDecision matched;
    bool servesProxy = false;
    UDPRouteContexts contexts;
    PrivateNetworkReach reach = PrivateNetworkReach::bypass();

    // What was asked, in order.
    struct Asked {
        std::vector<std::optional<FlowDecision>> decides;  // each decision's previous one
        std::vector<std::pair<Bytes, std::optional<std::string>>> identities;
        std::vector<std::string> matchedLabels;
        std::vector<std::int32_t> loopTests;  // the pid of each
        std::vector<UUID> counted;
        int contexts = 0;
        int reaches = 0;
    };
    Asked asked() const {
        std::lock_guard lock(lock_);
        return asked_;
    }

    ProxySettings currentSettings() override { return settings; }
    std::uint64_t routingGeneration() override { return generation; }
    asio::awaitable<FlowDecision> decide(FlowPtr, std::optional<FlowDecision> previous) override {
        note([&](Asked& a) { a.decides.push_back(previous); });
        if (!decision) throw std::runtime_error("no decision");
        co_return *decision;
    }
    bool takesAppUDP(const platform::provider::AppProxyUDPFlow&) override { return appUDPTaken; }
    asio::awaitable<std::optional<AppIdentity>> identify(Bytes auditToken, std::optional<std::string> signing) override {
        note([&](Asked& a) { a.identities.emplace_back(std::move(auditToken), std::move(signing)); });
        co_return identity;
    }
    asio::awaitable<FlowDecision> matchRule(std::string label, AppIdentity) override {
        note([&](Asked& a) { a.matchedLabels.push_back(std::move(label)); });
        co_return matched;
    }
    asio::awaitable<bool> servesLocalProxy(FlowDecision, std::int32_t pid, std::string) override {
        note([&](Asked& a) { a.loopTests.push_back(pid); });
        co_return servesProxy;
    }
    asio::awaitable<void> countMatch(UUID ruleID) override {
        note([&](Asked& a) { a.counted.push_back(ruleID); });
        co_return;
    }
    asio::awaitable<UDPRouteContexts> ruleContexts(FlowDecision) override {
        note([](Asked& a) { ++a.contexts; });
        co_return contexts;
    }
    asio::awaitable<PrivateNetworkReach> privateReach(FlowDecision) override {
        note([](Asked& a) { ++a.reaches; });
        co_return reach;
    }

private:
    template <class F>
    void note(F&& f) {
        std::lock_guard lock(lock_);
        f(asked_);
    }
    mutable std::mutex lock_;
    Asked asked_;
};

// Keeps what the entry hands on: the refusals it counts, the rows it writes, the sessions it starts.
class RecordingUDPFlowStarts final : public UDPFlowStarts {
public:
    std::vector<std::pair<TrafficAttribution, std::optional<std::string>>> refused;
    std::vector<ConnectionLogDTO> rows;
    std::vector<UDPFlowSession::Options> sessions;

    void countRefused(const TrafficAttribution& attribution, std::optional<std::string> host) override {
        refused.emplace_back(attribution, std::move(host));
    }
    void logRow(ConnectionLogDTO row) override { rows.push_back(std::move(row)); }
    std::shared_ptr<FlowTrafficMeter> meter(const FlowDecision&, std::optional<std::string>) override { return nullptr; }
    void startSession(UDPFlowSession::Options options) override { sessions.push_back(std::move(options)); }
};

} // namespace muvelo::testing
