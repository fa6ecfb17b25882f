#include "app/testing/latency/ExchangeLatencyProbe.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/testing/LatencyReading.h"
#include "shared/ipc/IPCError.h"
#include "app/testing/latency/LatencyError.h"
#include "shared/ipc/ReadableErrorText.h"
#include "shared/model/ProxyCredentialError.h"
#include "shared/transport/ProxyTransportConnectionError.h"

namespace muvelo {

std::int64_t ExchangeLatencyProbe::milliseconds(std::chrono::nanoseconds duration) {
    const std::int64_t ns = duration.count();
    return ns >= 0 ? (ns + 500'000) / 1'000'000 : -((-ns + 500'000) / 1'000'000);
}

asio::awaitable<ProxyLatencyTester::LatencyResult> ExchangeLatencyProbe::measure(const UUID& entry, const std::string& testURL) {
    co_return co_await measureTellingBeginning(entry, testURL, [] {});
}

asio::awaitable<ProxyLatencyTester::LatencyResult> ExchangeLatencyProbe::measureTellingBeginning(
    const UUID& entry, const std::string& testURL, const std::function<void()>& begins) {
    ProxyLatencyTester::LatencyResult result;
    std::optional<ProxyProfileDTO> profile = subjects_.profile(entry);
    if (!profile) {
        if (auto direct = subjects_.directEntry(entry)) co_return co_await measureDirectEntry(std::move(*direct), begins);
        co_return result;
    }
    // A password that could not be read would be tested as none: refused before any connection.
    if (profile->storedPasswordUnreadable) {
        result.failure = LatencyFailure::classify(std::make_exception_ptr(ProxyCredentialError::storedPasswordUnreadable()), "the proxy");
        result.failure->proxyType = profile->type;
        co_return result;
    }
    if (profile->frontProxyID) co_return co_await measureThroughExtension(*profile, testURL, begins);
    // A test URL the exchange cannot fetch is every proxy's failure, told before any connection.
    try {
        (void)latency::testTarget(testURL);
    } catch (const LatencyError&) {
        result.failure = LatencyFailure::classify(std::current_exception(), "the proxy");
        co_return result;
    }
    const ProxyTransportEndpoint endpoint(*profile);
    if (!latency::measures(endpoint)) co_return result;
    begins();
    const auto start = clock_.continuousNow();
    std::exception_ptr failure;
    std::optional<latency::ExchangeRounds> rounds;
    try {
        rounds = co_await latency::exchange(dialer_, testURL, endpoint, profile->username, profile->password,
                                            vlessSessions_, clock_);
    } catch (...) {
        failure = std::current_exception();
    }
    result = resultOf(rounds, failure, start, "the proxy");
    if (result.failure) {
        // With a client identity presented, a server's alert or an authentication refusal is about it.
        switch (credentialRejectionVerdict(failure, endpoint.presentsClientIdentity())) {
        case 0:
            result.failure = LatencyFailure{};
            result.failure->reason = LatencyFailure::Reason::clientCertificateRejected;
            result.failure->technicalDetail = readableErrorText(failure);
            break;
        case 1:
            result.failure = LatencyFailure{};
            result.failure->reason = LatencyFailure::Reason::clientCertificateOrCredentialsRejected;
            result.failure->technicalDetail = readableErrorText(failure);
            break;
        default: break;
        }
        result.failure->proxyType = profile->type;
    }
    co_return result;
}

asio::awaitable<ProxyLatencyTester::LatencyResult> ExchangeLatencyProbe::measureDirectEntry(ProxyLatencySubjects::DirectEntry entry,
                                                                                            const std::function<void()>& begins) {
    ProxyLatencyTester::LatencyResult result;
    // Without an interface there is nothing to send the page over; the result names the test URL
    // setting, as no page was fetched.
    if (!entry.record) {
        result.failure = LatencyFailure{};
        result.failure->subject = LatencyFailure::Subject::directEntry;
        co_return result;
    }
    result.testURL = endpoints_.directEntryTestURL();
    begins();
    const auto start = clock_.continuousNow();
    std::exception_ptr failure;
    std::optional<latency::ExchangeRounds> rounds;
    try {
        rounds = co_await latency::directExchange(dialer_, result.testURL, entry.record->outboundInterface, clock_);
    } catch (...) {
        failure = std::current_exception();
    }
    std::string url = std::move(result.testURL);
    result = resultOf(rounds, failure, start, "the test server");
    result.testURL = std::move(url);
    if (result.failure) result.failure->subject = LatencyFailure::Subject::directEntry;
    co_return result;
}

ProxyLatencyTester::LatencyResult ExchangeLatencyProbe::resultOf(const std::optional<latency::ExchangeRounds>& rounds,
                                                                 const std::exception_ptr& failure,
                                                                 platform::runtime::ContinuousInstant start,
                                                                 std::string_view farEnd) const {
    ProxyLatencyTester::LatencyResult result;
    if (failure || !rounds) {
        result.failure = LatencyFailure::classify(failure, std::string(farEnd));
        return result;
    }
    const std::int64_t withHandshake = milliseconds(rounds->firstRepliedAt - start);
    if (rounds->reused) {
        result.latency = milliseconds(*rounds->reused);
        result.latencyWithHandshake = withHandshake;
    } else {
        result.latency = withHandshake;
    }
    return result;
}

} // namespace muvelo

namespace muvelo {

namespace {

class ManagerProxyTests final : public FrontProxiedLatencyTests {
public:
    explicit ManagerProxyTests(ExtensionManager& manager) : manager_(manager) {}
    bool isServing() override { return manager_.state() == ExtensionState::running; }
    Readiness readiness() override {
        if (!isServing()) return Readiness::notRunning;
        return manager_.installedVersion() && !manager_.needsUpgrade() ? Readiness::ready : Readiness::outdated;
    }
    asio::awaitable<ProxyTestOutcome> testProxy(ProxyTestRequest request) override {
        co_return co_await manager_.ipc().testProxy(std::move(request));
    }

private:
    ExtensionManager& manager_;
};

} // namespace

std::unique_ptr<FrontProxiedLatencyTests> FrontProxiedLatencyTests::over(ExtensionManager& manager) {
    return std::make_unique<ManagerProxyTests>(manager);
}

asio::awaitable<ProxyLatencyTester::LatencyResult> ExchangeLatencyProbe::measureThroughExtension(const ProxyProfileDTO& profile,
                                                                                                 const std::string& testURL,
                                                                                                 const std::function<void()>& begins) {
    ProxyLatencyTester::LatencyResult result;
    // MuveloCore takes only a URL it can test.
    if (!URLTestExchange::Target::fromURL(testURL)) {
        result.failure = LatencyFailure::classify(std::make_exception_ptr(LatencyError::of(LatencyError::Case::invalidTestURL)),
                                                  "the proxy");
        co_return result;
    }
    // The app never dials a proxy behind a front proxy: without MuveloCore there is no test.
    switch (extension_.readiness()) {
    case FrontProxiedLatencyTests::Readiness::ready: break;
    case FrontProxiedLatencyTests::Readiness::notRunning:
        result.failure = LatencyFailure{};
        result.failure->reason = LatencyFailure::Reason::proxyNotRunning;
        co_return result;
    case FrontProxiedLatencyTests::Readiness::outdated:
        result.failure = LatencyFailure{};
        result.failure->reason = LatencyFailure::Reason::extensionOutdated;
        co_return result;
    }
    begins();
    ProxyTestRequest request;
    request.proxy = profile;
    request.check = ProxyTestRequest::Check::latency(testURL);
    request.timeout = 10.0;
    std::optional<ProxyTestOutcome> outcome;
    std::exception_ptr error;
    try {
        outcome = co_await extension_.testProxy(std::move(request));
    } catch (...) {
        error = std::current_exception();
    }
    const auto* latency = outcome ? std::get_if<ProxyTestOutcome::Latency>(&outcome->value) : nullptr;
    if (outcome && !latency) error = std::make_exception_ptr(IPCError(IPCError::Case::unexpectedResponse));
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            result.failure = LatencyFailure::forExtensionTestError(e);
        } catch (...) {
            result.failure = LatencyFailure{};
        }
        co_return result;
    }
    const ProxyGroupTestResult& measured = latency->_0;
    result.latency = measured.milliseconds;
    result.latencyWithHandshake = measured.withHandshakeMilliseconds;
    if (!measured.milliseconds) {
        result.failure = LatencyFailure{};
        result.failure->reason = LatencyReading::reasonOfGroupTest(measured);
        result.failure->technicalDetail = measured.detail;
    }
    co_return result;
}

} // namespace muvelo
