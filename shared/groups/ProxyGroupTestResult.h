#pragma once

// The result of one latency test of a proxy or policy-group member, and the status of a policy group that
// the statistics reply carries.

#include "platform/foundation/Date.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
