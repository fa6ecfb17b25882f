/*
 * Turns test results, group statuses and the two failure enums into JSON and back, and counts soft
 * proxy failures. One table of texts per enum serves its raw values, its list of cases and its
 * JSON form, so these cannot drift apart. The retest counter stands apart from the coding: it
 * keeps its dates between calls and tells its caller when a proxy is due for a new test.
 */
#include "shared/groups/ProxyGroupTestResult.h"

#include "shared/json/Coding.h"

namespace muvelo {
namespace {

// Built on first use and kept for the life of the program, so references to it stay valid. A new
// enumerator needs a line here, because rawValue dereferences the lookup without a check.
const json::EnumTexts<ProxyGroupTestFailure>& failureTexts() {
    using F = ProxyGroupTestFailure;
    static const json::EnumTexts<F> texts("ProxyGroupTestFailure", {{F::timedOut, "timedOut"},
                                                                    {F::unreachable, "unreachable"},
                                                                    {F::credentials, "credentials"},
                                                                    {F::badReply, "badReply"},
                                                                    {F::interfaceUnavailable, "interfaceUnavailable"},
                                                                    {F::other, "other"}});
    return texts;
}

const json::EnumTexts<FrontProxyTestFailure>& frontFailureTexts() {
    using F = FrontProxyTestFailure;
    static const json::EnumTexts<F> texts("FrontProxyTestFailure", {{F::failed, "failed"}, {F::unusable, "unusable"}});
    return texts;
}

} // namespace

std::string_view rawValue(ProxyGroupTestFailure value) { return *failureTexts().text(value); }
std::optional<ProxyGroupTestFailure> proxyGroupTestFailureFromRawValue(std::string_view text) {
    return failureTexts().value(text);
}
const std::vector<ProxyGroupTestFailure>& proxyGroupTestFailureAllCases() {
    // Held in a static so that the returned reference outlives the call.
    static const std::vector<ProxyGroupTestFailure> cases = failureTexts().allCases();
    return cases;
}

std::string_view rawValue(FrontProxyTestFailure value) { return *frontFailureTexts().text(value); }
std::optional<FrontProxyTestFailure> frontProxyTestFailureFromRawValue(std::string_view text) {
    return frontFailureTexts().value(text);
}
const std::vector<FrontProxyTestFailure>& frontProxyTestFailureAllCases() {
    static const std::vector<FrontProxyTestFailure> cases = frontFailureTexts().allCases();
    return cases;
}

void to_json(nlohmann::json& json, const ProxyGroupTestFailure& value) { failureTexts().encode(json, value); }
void from_json(const nlohmann::json& json, ProxyGroupTestFailure& value) { value = failureTexts().decode(json); }
void to_json(nlohmann::json& json, const FrontProxyTestFailure& value) { frontFailureTexts().encode(json, value); }
void from_json(const nlohmann::json& json, FrontProxyTestFailure& value) { value = frontFailureTexts().decode(json); }

void to_json(nlohmann::json& json, const ProxyGroupTestResult& value) {
    json::Writer w(json);
    w.set("milliseconds", value.milliseconds);
    w.set("withHandshakeMilliseconds", value.withHandshakeMilliseconds);
    w.set("failure", value.failure);
    w.set("frontProxyFailure", value.frontProxyFailure);
    w.set("detail", value.detail);
    w.set("testedAt", value.testedAt);
}

void from_json(const nlohmann::json& json, ProxyGroupTestResult& value) {
    json::Reader r(json);
    value.milliseconds = r.optional<int64_t>("milliseconds");
    value.withHandshakeMilliseconds = r.optional<int64_t>("withHandshakeMilliseconds");
    value.failure = r.optional<ProxyGroupTestFailure>("failure");
    // The target may already hold a value; it is cleared first because the branch below assigns
    // only when it finds a string.
    value.frontProxyFailure.reset();
    // Looked up by hand instead of through r.optional, so a number or an unknown text leaves this
    // field empty and the remaining fields are still read.
    if (const nlohmann::json* front = r.find("frontProxyFailure"); front && front->is_string())
        value.frontProxyFailure = frontProxyTestFailureFromRawValue(front->get_ref<const std::string&>());
    value.detail = r.optional<std::string>("detail");
    value.testedAt = r.required<Date>("testedAt");
}

void to_json(nlohmann::json& json, const ProxyGroupStatus& value) {
    json::Writer w(json);
    w.set("current", value.current);
    w.set("results", value.results);
    w.set("isTesting", value.isTesting);
}

void from_json(const nlohmann::json& json, ProxyGroupStatus& value) {
    json::Reader r(json);
    value.current = r.optional<std::string>("current");
    value.results = r.required<std::map<std::string, ProxyGroupTestResult>>("results");
    value.isTesting = r.required<bool>("isTesting");
}

// Soft failures at 0, 20 and 59 seconds return true on the third. At 0, 20 and 65 seconds the
// first date has left the window, so 20 and 65 are kept and the answer is false. Dates are
// compared with the caller's `at`, not with a clock read here.
bool ProxyGroupRetestCounter::noteFailure(const UUID& proxyID, ProxyFailureWeight weight, Date at) {
    switch (weight) {
    case ProxyFailureWeight::hard:
        // Earlier soft failures must not add up with those that follow the retest.
        recent.erase(proxyID);
        return true;
    case ProxyFailureWeight::ignored: return false;
    case ProxyFailureWeight::soft: break;
    }
    auto found = recent.find(proxyID);
    // Works on a copy, which is stored back only when the new date joins it.
    std::vector<Date> dates = found == recent.end() ? std::vector<Date>{} : found->second;
    // A date later than `at` stays: only dates a whole window old are let go.
    std::erase_if(dates, [at](Date d) { return at.timeIntervalSince(d) >= window; });
    // Fewer than two dates left means this is at most the second soft failure in the window. The
    // check also keeps the stored list at two dates or fewer.
    if (dates.size() < 2) {
        dates.push_back(at);
        recent.insert_or_assign(proxyID, std::move(dates));
        return false;
    }
    // Counting starts over, so the next retest for soft failures again needs three of them.
    recent.erase(proxyID);
    return true;
}

} // namespace muvelo
