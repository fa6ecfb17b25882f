#pragma once

// A test of one proxy that the app asks the extension to run, and its outcome.

#include "shared/groups/ProxyGroupTestResult.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/options/TLSPeerRejection.h"

#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <string>
#include <variant>

namespace muvelo {

struct ProxyTestRequest {
    struct Check {
        // Fetch the test URL through the proxy.
        struct Latency {
            std::string testURL;
            friend bool operator==(const Latency&, const Latency&) = default;
        };
        // Only open the transport connection to the proxy server, TLS included.
        struct Transport {
            friend bool operator==(const Transport&, const Transport&) = default;
        };

        std::variant<Latency, Transport> value = Transport{};

        static Check latency(std::string testURL) { return {Latency{std::move(testURL)}}; }
        static Check transport() { return {Transport{}}; }

        friend bool operator==(const Check&, const Check&) = default;
    };

    ProxyProfileDTO proxy;
    Check check;
    double timeout = 0;  // seconds

    friend bool operator==(const ProxyTestRequest&, const ProxyTestRequest&) = default;
};

// How far a transport check got.
struct ProxyTransportCheckOutcome {
    struct Passed {
        friend bool operator==(const Passed&, const Passed&) = default;
    };
    struct TLSHandshakeFailed {
        std::string _0;
        friend bool operator==(const TLSHandshakeFailed&, const TLSHandshakeFailed&) = default;
    };
    struct CertificateRejected {
        TLSPeerRejection _0;
        friend bool operator==(const CertificateRejected&, const CertificateRejected&) = default;
    };
    struct ClientCertificateRejected {
        std::string _0;
        friend bool operator==(const ClientCertificateRejected&, const ClientCertificateRejected&) = default;
    };
    struct ClientIdentityUnusable {
        friend bool operator==(const ClientIdentityUnusable&, const ClientIdentityUnusable&) = default;
    };
    // Failed before the server's TLS was reached, or in any other way.
    struct NotReached {
        std::string _0;
        friend bool operator==(const NotReached&, const NotReached&) = default;
    };

    std::variant<Passed, TLSHandshakeFailed, CertificateRejected, ClientCertificateRejected, ClientIdentityUnusable,
                 NotReached>
        value;

    // No error is `passed`; the TLS cases of ProxyTransportConnectionError keep their case; anything else is
    // `notReached` with the error's readable text.
    static ProxyTransportCheckOutcome classify(const std::exception_ptr& error);

    // "passed", "TLS handshake failed", "certificate untrusted", "pin mismatch", ...; the carried texts are
    // not shown.
    std::string summary() const;

    friend bool operator==(const ProxyTransportCheckOutcome&, const ProxyTransportCheckOutcome&) = default;
};

struct ProxyTestOutcome {
    struct Latency {
        ProxyGroupTestResult _0;
        friend bool operator==(const Latency&, const Latency&) = default;
    };
    struct Transport {
        ProxyTransportCheckOutcome _0;
        friend bool operator==(const Transport&, const Transport&) = default;
    };

    std::variant<Latency, Transport> value;

    // Built in place: g++ 12 at -O2 takes the move of a nested variant out of a temporary for a read of
    // an uninitialised index and warns.
    static ProxyTestOutcome latency(ProxyGroupTestResult result) {
        ProxyTestOutcome outcome;
        outcome.value.emplace<Latency>(Latency{std::move(result)});
        return outcome;
    }
    static ProxyTestOutcome transport(ProxyTransportCheckOutcome check) {
        ProxyTestOutcome outcome;
        outcome.value.emplace<Transport>()._0 = std::move(check);
        return outcome;
    }

    // The one-line text the extension logs: "42 ms", "failed, timedOut, front proxy unusable", "pin mismatch".
    std::string summary() const;

    friend bool operator==(const ProxyTestOutcome&, const ProxyTestOutcome&) = default;
};

void to_json(nlohmann::json& json, const ProxyTestRequest::Check& value);
void from_json(const nlohmann::json& json, ProxyTestRequest::Check& value);
void to_json(nlohmann::json& json, const ProxyTestRequest& value);
void from_json(const nlohmann::json& json, ProxyTestRequest& value);
void to_json(nlohmann::json& json, const ProxyTransportCheckOutcome& value);
void from_json(const nlohmann::json& json, ProxyTransportCheckOutcome& value);
void to_json(nlohmann::json& json, const ProxyTestOutcome& value);
void from_json(const nlohmann::json& json, ProxyTestOutcome& value);

} // namespace muvelo
