#pragma once

// The tester's own measurement: the proxy the entry names, reached from this process by the URL test
// exchange of its kind, timed against the clock it is handed; a proxy behind a front proxy is tested
// by MuveloCore instead. A direct entry fetches the fixed page of the endpoints over its interface,
// whatever the test URL. Kinds the exchanges do not speak give an empty result ("not measured"), as
// an entry that is gone does.

#include "app/testing/ProxyLatencyTester.h"
#include "app/testing/latency/LatencyExchange.h"
#include "shared/ipc/ProxyTest.h"
#include "app/reachability/ReachabilityEndpoints.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/ProxyProfileDTO.h"

#include <memory>

#include <optional>

namespace muvelo {

class ExtensionManager;

// The proxies and direct entries a test may name, the proxies' passwords read.
class ProxyLatencySubjects {
public:
    // A stored direct entry; without a record when it has no interface chosen.
    struct DirectEntry {
        std::optional<DirectEntryDTO> record;
    };
    virtual ~ProxyLatencySubjects() = default;
    virtual std::optional<ProxyProfileDTO> profile(const UUID& entry) = 0;
    // None for an entry that is not a stored direct entry.
    virtual std::optional<DirectEntry> directEntry(const UUID& entry) = 0;
    // While the returned hold lives, lookups may come from one reading of the store; none holds nothing.
    virtual std::shared_ptr<void> beginBatch() { return nullptr; }
};

// The test of a proxy reached through a front proxy: MuveloCore's own, which builds the chain.
class FrontProxiedLatencyTests {
public:
    // Outdated: it runs, but an update of it waits (or its version is unknown), and it is not asked.
    enum class Readiness { ready, notRunning, outdated };
    virtual ~FrontProxiedLatencyTests() = default;
    // Whether MuveloCore serves now; a test is not asked of one that does not.
    virtual bool isServing() = 0;
    virtual Readiness readiness() { return isServing() ? Readiness::ready : Readiness::notRunning; }
    virtual asio::awaitable<ProxyTestOutcome> testProxy(ProxyTestRequest request) = 0;
    // The app's extension manager and its client.
    static std::unique_ptr<FrontProxiedLatencyTests> over(ExtensionManager& manager);
};

class ExchangeLatencyProbe final : public ProxyLatencyTester::Probe {
public:
    // A VLESS proxy's encryption keeps its tickets in `vlessSessions`, which the app's other own
    // connections to proxies share.
    ExchangeLatencyProbe(ProxyLatencySubjects& subjects, latency::ExchangeDialer& dialer, FrontProxiedLatencyTests& extension,
                         std::shared_ptr<VLESSEncryptionSessions> vlessSessions, platform::runtime::Clock& clock,
                         ReachabilityEndpoints endpoints = ReachabilityEndpoints::defaults())
        : subjects_(subjects), dialer_(dialer), extension_(extension), vlessSessions_(std::move(vlessSessions)),
          clock_(clock), endpoints_(std::move(endpoints)) {}

    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID& entry, const std::string& testURL) override;
    // What can be told without a connection (a test URL that is none, a password that could not be
    // read, a direct entry without an interface, MuveloCore not ready) is the result at once: `begins`
    // is called only when an exchange starts.
    asio::awaitable<ProxyLatencyTester::LatencyResult> measureTellingBeginning(const UUID& entry, const std::string& testURL,
                                                                               const std::function<void()>& begins) override;
    std::shared_ptr<void> beginBatch() override { return subjects_.beginBatch(); }

    // Whole milliseconds, halves away from zero.
    static std::int64_t milliseconds(std::chrono::nanoseconds duration);

private:
    ProxyLatencySubjects& subjects_;
    asio::awaitable<ProxyLatencyTester::LatencyResult> measureThroughExtension(const ProxyProfileDTO& profile,
                                                                               const std::string& testURL,
                                                                               const std::function<void()>& begins);
    asio::awaitable<ProxyLatencyTester::LatencyResult> measureDirectEntry(ProxyLatencySubjects::DirectEntry entry,
                                                                          const std::function<void()>& begins);
    // Both rounds, or the classified failure.
    ProxyLatencyTester::LatencyResult resultOf(const std::optional<latency::ExchangeRounds>& rounds,
                                               const std::exception_ptr& failure, platform::runtime::ContinuousInstant start,
                                               std::string_view farEnd) const;

    latency::ExchangeDialer& dialer_;
    FrontProxiedLatencyTests& extension_;
    std::shared_ptr<VLESSEncryptionSessions> vlessSessions_;
    platform::runtime::Clock& clock_;
    ReachabilityEndpoints endpoints_;
};

} // namespace muvelo
