#include "app/testing/latency/ExchangeLatencyProbe.h"

#include "shared/model/ProxyCredentialError.h"

namespace muvelo {

std::int64_t ExchangeLatencyProbe::milliseconds(std::chrono::nanoseconds duration) {
    const std::int64_t ns = duration.count();
    return ns >= 0 ? (ns + 500'000) / 1'000'000 : -((-ns + 500'000) / 1'000'000);
}

asio::awaitable<ProxyLatencyTester::LatencyResult> ExchangeLatencyProbe::measure(const UUID& entry, const std::string& testURL) {
    ProxyLatencyTester::LatencyResult result;
    std::optional<ProxyProfileDTO> profile = subjects_.profile(entry);
    if (!profile) co_return result;
    // A password that could not be read would be tested as none: refused before any connection.
    if (profile->storedPasswordUnreadable) {
        result.failure = LatencyFailure::classify(std::make_exception_ptr(ProxyCredentialError::storedPasswordUnreadable()), "the proxy");
        result.failure->proxyType = profile->type;
        co_return result;
    }
    const ProxyTransportEndpoint endpoint(*profile);
    if (!latency::measures(endpoint)) co_return result;
    const auto start = clock_.continuousNow();
    std::exception_ptr failure;
    std::optional<latency::ExchangeRounds> rounds;
    try {
        rounds = co_await latency::exchange(dialer_, testURL, endpoint, profile->username, profile->password, clock_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        result.failure = LatencyFailure::classify(failure, "the proxy");
        result.failure->proxyType = profile->type;
        co_return result;
    }
    const std::int64_t withHandshake = milliseconds(rounds->firstRepliedAt - start);
    if (rounds->reused) {
        result.latency = milliseconds(*rounds->reused);
        result.latencyWithHandshake = withHandshake;
    } else {
        result.latency = withHandshake;
    }
    co_return result;
}

} // namespace muvelo
