/*
 * Defines the data of one logged connection together with the functions that turn its parts into
 * text and JSON. The row is a plain struct: it checks nothing itself, so agreement between fields,
 * such as an action and its failure reason, is up to whoever fills it. Details that may not apply
 * are optionals. The DNS record nests inside the row, and its answer is a variant holding one of
 * three cases.
 */
#pragma once

// One row of the connection log, and the enumerations and DNS record it carries.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

// Each enumerator needs a text in the table of the source file, because rawValue dereferences the
// lookup result.
enum class DNSResolutionType { remote, local };

std::string_view rawValue(DNSResolutionType value);
std::optional<DNSResolutionType> dnsResolutionTypeFromRawValue(std::string_view text);

struct DNSLookupRecord {
    // The three cases are separate types, so the two without data still differ: the variant
    // compares which alternative is held before it compares contents.
    struct Answer {
        struct FakeAddress {
            std::string _0;
            friend bool operator==(const FakeAddress&, const FakeAddress&) = default;
        };
        struct NoData {
            friend bool operator==(const NoData&, const NoData&) = default;
        };
        struct NoSuchName {
            friend bool operator==(const NoSuchName&, const NoSuchName&) = default;
        };

        // A default-constructed Answer means noData. The initialiser matters, since the variant
        // would otherwise start as a FakeAddress with an empty string.
        std::variant<FakeAddress, NoData, NoSuchName> value = NoData{};

        // The outer braces fill the Answer and the inner ones build the alternative. The string is
        // taken by value and moved in, so a caller passing a temporary pays for no copy.
        static Answer fakeAddress(std::string address) { return {FakeAddress{std::move(address)}}; }
        static Answer noData() { return {NoData{}}; }
        static Answer noSuchName() { return {NoSuchName{}}; }

        friend bool operator==(const Answer&, const Answer&) = default;
    };

    std::string name;
    std::string type;  // the record type asked for, as the writer names it
    // Empty means no answer was recorded, which differs from an answer of NoData.
    std::optional<Answer> answer;

    friend bool operator==(const DNSLookupRecord&, const DNSLookupRecord&) = default;
};

struct ConnectionLogDTO {
    // It is nested in the row, so code outside has to qualify the name or use an alias, as the
    // source file does.
    enum class ConnectionAction { proxy, direct, block, failed, answeredLocally };

    // The text of each reason is its case name.
    enum class FailureReason {
        proxyConnectFailed,
        proxyTimedOut,
        proxyMalformedReply,
        proxyAuthenticationFailed,
        proxyAuthenticationRequired,
        proxyPasswordUnreadable,
        outboundInterfaceUnavailable,
        directEntryInterfaceUnavailable,
        proxyRefusedDestination,
        httpsProxyTLSHandshakeFailed,
        proxyTLSHandshakeFailed,
        proxyCertificateMismatch,
        proxyClientCertificateRejected,
        proxyClientCertificateOrCredentialsRejected,
        proxyWebSocketRefused,
        proxyRealityNotAuthenticated,
        proxyShadowTLSNotAuthenticated,
        proxySSHHostKeyMismatch,
        proxySSHAlgorithmsUnsupported,
        frontProxyFailed,
        frontProxyUnusable,
        upstreamClosedWithoutData,
        danglingFakeIP,
        fakeIPNotHeld,
        udpRelayFailed,
        udpRelayFailedWithoutFallback,
    };

    UUID id;
    Date timestamp;
    std::string bundleID;  // "unknown" when the app could not be identified
    std::optional<std::string> parentBundleID;
    std::optional<std::string> appPath;
    std::string protocolType;  // "TCP" or "UDP"
    std::string destination;   // host ":" port
    std::optional<std::string> sniHostname;
    std::optional<std::string> proxyName;
    // A row that is never given an action counts as proxy, so code that builds one should set this
    // for the other outcomes.
    ConnectionAction action = ConnectionAction::proxy;
    std::optional<DNSResolutionType> dnsResolution;
    std::optional<UUID> matchedRuleID;
    std::optional<std::string> matchLevel;  // the text form of a MatchLevel
    std::optional<std::string> matchedVia;
    // Kept apart from directFallbackReason, so a row can carry either, both or neither.
    std::optional<FailureReason> failureReason;
    std::optional<FailureReason> directFallbackReason;
    std::optional<std::string> directEntryName;
    std::optional<std::string> outboundInterfaceName;
    std::optional<std::string> proxyGroups;   // names joined with " → "
    std::optional<std::string> frontProxies;  // names joined with " → "
    // Holds the whole record or nothing; inside it the answer may still be absent.
    std::optional<DNSLookupRecord> dnsLookup;
};

// The enumerations are nested, but these functions sit in the namespace. rawValue is overloaded on
// the enumeration, while the lookups from text need different names because they all take the same
// argument.
std::string_view rawValue(ConnectionLogDTO::ConnectionAction value);
std::optional<ConnectionLogDTO::ConnectionAction> connectionActionFromRawValue(std::string_view text);
const std::vector<ConnectionLogDTO::ConnectionAction>& connectionActionAllCases();

std::string_view rawValue(ConnectionLogDTO::FailureReason value);
std::optional<ConnectionLogDTO::FailureReason> failureReasonFromRawValue(std::string_view text);
const std::vector<ConnectionLogDTO::FailureReason>& failureReasonAllCases();

// These have to stay in the namespace of the types, since nlohmann::json finds converters by
// argument-dependent lookup.
void to_json(nlohmann::json& json, const DNSResolutionType& value);
void from_json(const nlohmann::json& json, DNSResolutionType& value);
void to_json(nlohmann::json& json, const DNSLookupRecord::Answer& value);
void from_json(const nlohmann::json& json, DNSLookupRecord::Answer& value);
void to_json(nlohmann::json& json, const DNSLookupRecord& value);
void from_json(const nlohmann::json& json, DNSLookupRecord& value);
void to_json(nlohmann::json& json, const ConnectionLogDTO::ConnectionAction& value);
void from_json(const nlohmann::json& json, ConnectionLogDTO::ConnectionAction& value);
void to_json(nlohmann::json& json, const ConnectionLogDTO::FailureReason& value);
void from_json(const nlohmann::json& json, ConnectionLogDTO::FailureReason& value);
void to_json(nlohmann::json& json, const ConnectionLogDTO& value);
void from_json(const nlohmann::json& json, ConnectionLogDTO& value);

} // namespace muvelo
