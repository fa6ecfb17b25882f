#pragma once

// The tester's own measurement: the proxy the entry names, reached from this process by the URL test
// exchange of its kind, timed against the clock it is handed. Kinds the exchanges do not speak give
// an empty result ("not measured"), as an entry that is gone does.

#include "app/testing/ProxyLatencyTester.h"
#include "app/testing/latency/LatencyExchange.h"
#include "shared/model/ProxyProfileDTO.h"

#include <optional>

namespace muvelo {

// The proxies a test may name, their passwords read.
class ProxyLatencySubjects {
public:
    virtual ~ProxyLatencySubjects() = default;
    virtual std::optional<ProxyProfileDTO> profile(const UUID& entry) = 0;
};

class ExchangeLatencyProbe final : public ProxyLatencyTester::Probe {
public:
    ExchangeLatencyProbe(ProxyLatencySubjects& subjects, latency::ExchangeDialer& dialer, platform::runtime::Clock& clock)
        : subjects_(subjects), dialer_(dialer), clock_(clock) {}

    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID& entry, const std::string& testURL) override;

    // Whole milliseconds, halves away from zero.
    static std::int64_t milliseconds(std::chrono::nanoseconds duration);

private:
    ProxyLatencySubjects& subjects_;
    latency::ExchangeDialer& dialer_;
    platform::runtime::Clock& clock_;
};

} // namespace muvelo
