#pragma once

// The result of one latency test of a proxy or policy-group member, and the status of a policy group that
// the statistics reply carries.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace muvelo {

enum class ProxyGroupTestFailure { timedOut, unreachable, credentials, badReply, interfaceUnavailable, other };

// The test failed at the member's front proxy.
enum class FrontProxyTestFailure { failed, unusable };

std::string_view rawValue(ProxyGroupTestFailure value);
std::optional<ProxyGroupTestFailure> proxyGroupTestFailureFromRawValue(std::string_view text);
const std::vector<ProxyGroupTestFailure>& proxyGroupTestFailureAllCases();

std::string_view rawValue(FrontProxyTestFailure value);
std::optional<FrontProxyTestFailure> frontProxyTestFailureFromRawValue(std::string_view text);
const std::vector<FrontProxyTestFailure>& frontProxyTestFailureAllCases();

struct ProxyGroupTestResult {
    std::optional<int64_t> milliseconds;  // set when the test succeeded
    // The first round, connection set-up included; set only when `milliseconds` is the second round.
    std::optional<int64_t> withHandshakeMilliseconds;
    std::optional<ProxyGroupTestFailure> failure;
    std::optional<FrontProxyTestFailure> frontProxyFailure;
    std::optional<std::string> detail;
    Date testedAt;

    friend bool operator==(const ProxyGroupTestResult&, const ProxyGroupTestResult&) = default;
};

struct ProxyGroupStatus {
    // The member in use, in the text form of an OutboundReference.
    std::optional<std::string> current;
    // Keyed by the member's reference text.
    std::map<std::string, ProxyGroupTestResult> results;
    bool isTesting = false;

    friend bool operator==(const ProxyGroupStatus&, const ProxyGroupStatus&) = default;
};

// The verdict on a connection through a proxy that failed on live traffic.
enum class ProxyFailureWeight {
    hard,     // the proxy clearly failed
    soft,     // it may pass (a time-out)
    ignored,  // it says nothing about the proxy
};

// A proxy's recent soft failures: the third within a sliding minute counts as a hard one.
struct ProxyGroupRetestCounter {
    static constexpr double window = 60;

    std::unordered_map<UUID, std::vector<Date>> recent;  // oldest first, at most two

    // Whether the proxy is to be tested again now; a hard failure says so at once and forgets the
    // soft ones.
    bool noteFailure(const UUID& proxyID, ProxyFailureWeight weight, Date at);
};

void to_json(nlohmann::json& json, const ProxyGroupTestFailure& value);
void from_json(const nlohmann::json& json, ProxyGroupTestFailure& value);
void to_json(nlohmann::json& json, const FrontProxyTestFailure& value);
void from_json(const nlohmann::json& json, FrontProxyTestFailure& value);
// An unreadable "frontProxyFailure" reads as absent; an unknown "failure" fails the result.
void to_json(nlohmann::json& json, const ProxyGroupTestResult& value);
void from_json(const nlohmann::json& json, ProxyGroupTestResult& value);
void to_json(nlohmann::json& json, const ProxyGroupStatus& value);
void from_json(const nlohmann::json& json, ProxyGroupStatus& value);

} // namespace muvelo
