/*
 * Sorts the error of a transport check into an outcome, words test outcomes as one line, and
 * converts requests and outcomes to and from JSON. Each variant is written under the name of its
 * current case, and the reader picks the alternative from that name. For
 * ProxyTransportCheckOutcome, the summary, the list of names and the reader all depend on the
 * order of the variant's alternatives.
 */
#include "shared/ipc/ProxyTest.h"

#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/ipc/ReadableErrorText.h"
#include "shared/json/Coding.h"

namespace muvelo {

// ---- ProxyTestRequest ----

void to_json(nlohmann::json& json, const ProxyTestRequest::Check& value) {
    json::Writer w(json);
    if (auto* latency = std::get_if<ProxyTestRequest::Check::Latency>(&value.value))
        w.singleCase("latency").set("testURL", latency->testURL);
    else
        w.singleCase("transport");
}

void from_json(const nlohmann::json& json, ProxyTestRequest::Check& value) {
    json::Reader r(json);
    // The index is the position in this list, so "latency" has to stay first for the test below to
    // hold.
    auto c = r.singleCase({"latency", "transport"});
    if (c.index == 0)
        value = ProxyTestRequest::Check::latency(c.payload.required<std::string>("testURL"));
    else
        value = ProxyTestRequest::Check::transport();
}

void to_json(nlohmann::json& json, const ProxyTestRequest& value) {
    json::Writer w(json);
    w.set("proxy", value.proxy);
    w.set("check", value.check);
    w.set("timeout", value.timeout);
}

void from_json(const nlohmann::json& json, ProxyTestRequest& value) {
    json::Reader r(json);
    value.proxy = r.required<ProxyProfileDTO>("proxy");
    value.check = r.required<ProxyTestRequest::Check>("check");
    value.timeout = r.required<double>("timeout");
}

// ---- ProxyTransportCheckOutcome ----

namespace {
using Outcome = ProxyTransportCheckOutcome;
// In the order of the variant's alternatives, since to_json uses the variant index as the position
// here and from_json switches on the position found. CertificateRejected is alternative 2, so it
// is written as "certificateRejected" and read back by case 2. A new case has to take the same
// place in the variant, this list and both switches.
const std::initializer_list<std::string_view> outcomeCases = {
    "passed", "tlsHandshakeFailed", "certificateRejected", "clientCertificateRejected", "clientIdentityUnusable",
    "notReached"};
} // namespace

ProxyTransportCheckOutcome ProxyTransportCheckOutcome::classify(const std::exception_ptr& error) {
    // Has to come first, because rethrowing a null exception pointer is undefined behaviour.
    if (!error) return {Passed{}};
    try {
        // An exception_ptr does not reveal its type, so the error is thrown again and sorted by
        // the handlers below.
        std::rethrow_exception(error);
    } catch (const ProxyTransportConnectionError& e) {
        using E = ProxyTransportConnectionError;
        const auto& c = e.errorCase();
        if (auto* tls = std::get_if<E::TLSHandshakeFailed>(&c)) return {TLSHandshakeFailed{tls->text}};
        if (auto* cert = std::get_if<E::CertificateRejected>(&c)) return {CertificateRejected{cert->rejection}};
        if (auto* client = std::get_if<E::ClientCertificateRejected>(&c))
            return {ClientCertificateRejected{client->text}};
        if (std::holds_alternative<E::ClientIdentityUnusable>(c)) return {ClientIdentityUnusable{}};
        // The remaining cases of the transport error end up here, with their text kept but their
        // case lost.
        return {NotReached{readableErrorText(e)}};
    } catch (...) {
        // Takes errors of every other type, including those not derived from std::exception.
        return {NotReached{readableErrorText(std::current_exception())}};
    }
}

std::string ProxyTransportCheckOutcome::summary() const {
    switch (value.index()) {
    case 0: return "passed";
    case 1: return "TLS handshake failed";
    case 2:
        // Untrusted is the only rejection told apart; any other one is worded as a pin mismatch.
        return std::holds_alternative<TLSPeerRejection::Untrusted>(std::get<CertificateRejected>(value)._0.value)
                   ? "certificate untrusted"
                   : "pin mismatch";
    case 3: return "client certificate refused";
    case 4: return "client identity unusable";
    default: return "did not reach the server's TLS";
    }
}

void to_json(nlohmann::json& json, const ProxyTransportCheckOutcome& value) {
    json::Writer w(json);
    std::string_view name = *(outcomeCases.begin() + value.value.index());
    json::Writer payload = w.singleCase(name);
    std::visit(
        [&](const auto& c) {
            // Alternatives without a _0 member, Passed and ClientIdentityUnusable, write no value,
            // and from_json accordingly reads none for cases 0 and 4.
            if constexpr (requires { c._0; }) payload.set("_0", c._0);
        },
        value.value);
}

void from_json(const nlohmann::json& json, ProxyTransportCheckOutcome& value) {
    json::Reader r(json);
    auto c = r.singleCase(outcomeCases);
    switch (c.index) {
    case 0: value = {Outcome::Passed{}}; break;
    case 1: value = {Outcome::TLSHandshakeFailed{c.payload.required<std::string>("_0")}}; break;
    case 2: value = {Outcome::CertificateRejected{c.payload.required<TLSPeerRejection>("_0")}}; break;
    case 3: value = {Outcome::ClientCertificateRejected{c.payload.required<std::string>("_0")}}; break;
    case 4: value = {Outcome::ClientIdentityUnusable{}}; break;
    default: value = {Outcome::NotReached{c.payload.required<std::string>("_0")}}; break;
    }
}

// ---- ProxyTestOutcome ----

std::string ProxyTestOutcome::summary() const {
    if (auto* transport = std::get_if<Transport>(&value)) return transport->_0.summary();
    const ProxyGroupTestResult& result = std::get<Latency>(value)._0;
    // A measured time decides the text alone: when it is present, any failure in the result is not
    // mentioned.
    if (result.milliseconds) return std::to_string(*result.milliseconds) + " ms";
    std::string text = "failed, ";
    // A result with neither a time nor a failure is worded as the failure "other", so a reason
    // always follows "failed, ".
    text += result.failure ? rawValue(*result.failure) : rawValue(ProxyGroupTestFailure::other);
    // Added after the main reason and not in its place, so the line can name both failures.
    if (result.frontProxyFailure) {
        text += ", front proxy ";
        text += rawValue(*result.frontProxyFailure);
    }
    return text;
}

void to_json(nlohmann::json& json, const ProxyTestOutcome& value) {
    json::Writer w(json);
    if (auto* latency = std::get_if<ProxyTestOutcome::Latency>(&value.value))
        w.singleCase("latency").set("_0", latency->_0);
    else
        w.singleCase("transport").set("_0", std::get<ProxyTestOutcome::Transport>(value.value)._0);
}

void from_json(const nlohmann::json& json, ProxyTestOutcome& value) {
    json::Reader r(json);
    auto c = r.singleCase({"latency", "transport"});
    if (c.index == 0)
        value = ProxyTestOutcome::latency(c.payload.required<ProxyGroupTestResult>("_0"));
    else
        value = ProxyTestOutcome::transport(c.payload.required<ProxyTransportCheckOutcome>("_0"));
}

} // namespace muvelo
