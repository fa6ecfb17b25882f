#pragma once

// The tester's own measurement: the proxy the entry names, reached from this process by the URL test
// exchange of its kind, timed against the clock it is handed; a proxy behind a front proxy is tested
// by MuveloCore instead. Kinds the exchanges do not speak give an empty result ("not measured"), as
// an entry that is gone does.

#include "app/testing/ProxyLatencyTester.h"
#include "app/testing/latency/LatencyExchange.h"
#include "shared/ipc/ProxyTest.h"
#include "shared/model/ProxyProfileDTO.h"

#include <memory>

#include <optional>

namespace muvelo {

class ExtensionManager;

// The proxies a test may name, their passwords read.
class ProxyLatencySubjects {
public:
    virtual ~ProxyLatencySubjects() = default;
    virtual std::optional<ProxyProfileDTO> profile(const UUID& entry) = 0;
};

// The test of a proxy reached through a front proxy: MuveloCore's own, which builds the chain.
class FrontProxiedLatencyTests {
public:
    virtual ~FrontProxiedLatencyTests() = default;
    // Whether MuveloCore serves now; a test is not asked of one that does not.
    virtual bool isServing() = 0;
    virtual asio::awaitable<ProxyTestOutcome> testProxy(ProxyTestRequest request) = 0;
    // The app's extension manager and its client.
    static std::unique_ptr<FrontProxiedLatencyTests> over(ExtensionManager& manager);
};

class ExchangeLatencyProbe final : public ProxyLatencyTester::Probe {
public:
    ExchangeLatencyProbe(ProxyLatencySubjects& subjects, latency::ExchangeDialer& dialer, FrontProxiedLatencyTests& extension,
                         platform::runtime::Clock& clock)
        : subjects_(subjects), dialer_(dialer), extension_(extension), clock_(clock) {}

    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID& entry, const std::string& testURL) override;

    // Whole milliseconds, halves away from zero.
    static std::int64_t milliseconds(std::chrono::nanoseconds duration);

private:
    ProxyLatencySubjects& subjects_;
    asio::awaitable<ProxyLatencyTester::LatencyResult> measureThroughExtension(const ProxyProfileDTO& profile,
                                                                               const std::string& testURL);

    latency::ExchangeDialer& dialer_;
    FrontProxiedLatencyTests& extension_;
    platform::runtime::Clock& clock_;
};

} // namespace muvelo
