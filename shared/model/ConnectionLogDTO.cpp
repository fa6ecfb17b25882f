/*
 * Converts connection log rows, and the enumerations and DNS record inside them, to and from JSON.
 * Each enumeration has a table of texts, read by its rawValue function and by the lookup from
 * text. A row is written field by field, and its nested values go through their own converters:
 * the row holds a lookup record, which may hold an answer. Writers and readers must agree on key
 * names and on which fields may be missing.
 */
#include "shared/model/ConnectionLogDTO.h"

#include "shared/json/Coding.h"

namespace muvelo {

using ConnectionAction = ConnectionLogDTO::ConnectionAction;
using FailureReason = ConnectionLogDTO::FailureReason;

// These tables also stand behind the JSON converters that the header declares for the three
// enumerations, which have no hand-written bodies here. Changing a text therefore changes what is
// written and what can be read back.
MUVELO_JSON_ENUM(DNSResolutionType, {DNSResolutionType::remote, "remote"}, {DNSResolutionType::local, "local"})

MUVELO_JSON_ENUM(ConnectionAction, {ConnectionAction::proxy, "proxy"}, {ConnectionAction::direct, "direct"},
                 {ConnectionAction::block, "block"}, {ConnectionAction::failed, "failed"},
                 {ConnectionAction::answeredLocally, "answeredLocally"})

MUVELO_JSON_ENUM(FailureReason, {FailureReason::proxyConnectFailed, "proxyConnectFailed"},
                 {FailureReason::proxyTimedOut, "proxyTimedOut"},
                 {FailureReason::proxyMalformedReply, "proxyMalformedReply"},
                 {FailureReason::proxyAuthenticationFailed, "proxyAuthenticationFailed"},
                 {FailureReason::proxyAuthenticationRequired, "proxyAuthenticationRequired"},
                 {FailureReason::proxyPasswordUnreadable, "proxyPasswordUnreadable"},
                 {FailureReason::outboundInterfaceUnavailable, "outboundInterfaceUnavailable"},
                 {FailureReason::directEntryInterfaceUnavailable, "directEntryInterfaceUnavailable"},
                 {FailureReason::proxyRefusedDestination, "proxyRefusedDestination"},
                 {FailureReason::httpsProxyTLSHandshakeFailed, "httpsProxyTLSHandshakeFailed"},
                 {FailureReason::proxyTLSHandshakeFailed, "proxyTLSHandshakeFailed"},
                 {FailureReason::proxyCertificateMismatch, "proxyCertificateMismatch"},
                 {FailureReason::proxyClientCertificateRejected, "proxyClientCertificateRejected"},
                 {FailureReason::proxyClientCertificateOrCredentialsRejected,
                  "proxyClientCertificateOrCredentialsRejected"},
                 {FailureReason::proxyWebSocketRefused, "proxyWebSocketRefused"},
                 {FailureReason::proxyRealityNotAuthenticated, "proxyRealityNotAuthenticated"},
                 {FailureReason::proxyShadowTLSNotAuthenticated, "proxyShadowTLSNotAuthenticated"},
                 {FailureReason::proxySSHHostKeyMismatch, "proxySSHHostKeyMismatch"},
                 {FailureReason::proxySSHAlgorithmsUnsupported, "proxySSHAlgorithmsUnsupported"},
                 {FailureReason::frontProxyFailed, "frontProxyFailed"},
                 {FailureReason::frontProxyUnusable, "frontProxyUnusable"},
                 {FailureReason::upstreamClosedWithoutData, "upstreamClosedWithoutData"},
                 {FailureReason::danglingFakeIP, "danglingFakeIP"}, {FailureReason::fakeIPNotHeld, "fakeIPNotHeld"},
                 {FailureReason::udpRelayFailed, "udpRelayFailed"},
                 {FailureReason::udpRelayFailedWithoutFallback, "udpRelayFailedWithoutFallback"})

namespace {
// The typed null pointer serves only to choose the overload for E. The call depends on E, so it is
// resolved by argument-dependent lookup, which also finds the tables of enumerations nested in
// ConnectionLogDTO, because their associated namespace is muvelo.
template <class E>
const json::EnumTexts<E>& connectionLogTexts() {
    return muveloJSONEnumTexts(static_cast<const E*>(nullptr));
}
} // namespace

// As in the other rawValue functions here, the lookup result is dereferenced without a test, which
// relies on the table listing each enumerator.
std::string_view rawValue(DNSResolutionType value) { return *connectionLogTexts<DNSResolutionType>().text(value); }
// Text that may not match a case is looked up this way, and the caller has to handle an empty
// optional.
std::optional<DNSResolutionType> dnsResolutionTypeFromRawValue(std::string_view text) {
    return connectionLogTexts<DNSResolutionType>().value(text);
}

std::string_view rawValue(ConnectionAction value) { return *connectionLogTexts<ConnectionAction>().text(value); }
std::optional<ConnectionAction> connectionActionFromRawValue(std::string_view text) {
    return connectionLogTexts<ConnectionAction>().value(text);
}
// Built from the table on the first call and kept for the life of the program; initialising a
// function-local static is thread-safe in C++.
const std::vector<ConnectionAction>& connectionActionAllCases() {
    static const std::vector<ConnectionAction> cases = connectionLogTexts<ConnectionAction>().allCases();
    return cases;
}

// The texts equal the case names, but they come from the table, so renaming an enumerator alone
// leaves the text as it was.
std::string_view rawValue(FailureReason value) { return *connectionLogTexts<FailureReason>().text(value); }
std::optional<FailureReason> failureReasonFromRawValue(std::string_view text) {
    return connectionLogTexts<FailureReason>().value(text);
}
// A reason added to the enumeration shows up here only once the table has an entry for it.
const std::vector<FailureReason>& failureReasonAllCases() {
    static const std::vector<FailureReason> cases = connectionLogTexts<FailureReason>().allCases();
    return cases;
}

// The answer is written under the name of its case. Only fakeAddress carries data, stored under
// "_0"; for the other two the case name is the whole message, so nothing is set beneath it.
void to_json(nlohmann::json& j, const DNSLookupRecord::Answer& v) {
    json::Writer w(j);
    // get_if gives null when another alternative is held, so this tests the case and fetches its
    // data in one step.
    if (auto* fake = std::get_if<DNSLookupRecord::Answer::FakeAddress>(&v.value))
        w.singleCase("fakeAddress").set("_0", fake->_0);
    else if (std::holds_alternative<DNSLookupRecord::Answer::NoData>(v.value))
        w.singleCase("noData");
    else
        w.singleCase("noSuchName");
}

void from_json(const nlohmann::json& j, DNSLookupRecord::Answer& v) {
    json::Reader r(j);
    // The index counts positions in this list, so its order has to stay in step with the switch
    // below: 0 is fakeAddress, 1 is noData and 2 is noSuchName. The names have to be those used by
    // the writer.
    auto c = r.singleCase({"fakeAddress", "noData", "noSuchName"});
    switch (c.index) {
    case 0: v = DNSLookupRecord::Answer::fakeAddress(c.payload.required<std::string>("_0")); break;
    case 1: v = DNSLookupRecord::Answer::noData(); break;
    // Only index 2 is left for this branch. A fourth name added to the list would land here too
    // unless it gets a case of its own.
    default: v = DNSLookupRecord::Answer::noSuchName(); break;
    }
}

void to_json(nlohmann::json& j, const DNSLookupRecord& v) {
    json::Writer w(j);
    w.set("name", v.name);
    w.set("type", v.type);
    w.set("answer", v.answer);
}

void from_json(const nlohmann::json& j, DNSLookupRecord& v) {
    json::Reader r(j);
    v.name = r.required<std::string>("name");
    v.type = r.required<std::string>("type");
    // A missing answer stays an empty optional. It is not turned into noData, which is an answer
    // in its own right.
    v.answer = r.optional<DNSLookupRecord::Answer>("answer");
}

// The optional fields are handed over as they are, with no test for presence here. Enumerations go
// out as text, and dnsLookup passes through the record's converter above.
void to_json(nlohmann::json& j, const ConnectionLogDTO& v) {
    json::Writer w(j);
    w.set("id", v.id);
    w.set("timestamp", v.timestamp);
    w.set("bundleID", v.bundleID);
    w.set("parentBundleID", v.parentBundleID);
    w.set("appPath", v.appPath);
    w.set("protocolType", v.protocolType);
    w.set("destination", v.destination);
    w.set("sniHostname", v.sniHostname);
    w.set("proxyName", v.proxyName);
    w.set("action", v.action);
    w.set("dnsResolution", v.dnsResolution);
    w.set("matchedRuleID", v.matchedRuleID);
    w.set("matchLevel", v.matchLevel);
    w.set("matchedVia", v.matchedVia);
    // The two reasons share one type and so one set of texts; only the key tells them apart.
    w.set("failureReason", v.failureReason);
    w.set("directFallbackReason", v.directFallbackReason);
    w.set("directEntryName", v.directEntryName);
    w.set("outboundInterfaceName", v.outboundInterfaceName);
    w.set("proxyGroups", v.proxyGroups);
    w.set("frontProxies", v.frontProxies);
    w.set("dnsLookup", v.dnsLookup);
}

// Fields are assigned one at a time, so if a read throws, v is left with new values in the fields
// above that point and old ones below it.
void from_json(const nlohmann::json& j, ConnectionLogDTO& v) {
    json::Reader r(j);
    v.id = r.required<UUID>("id");
    v.timestamp = r.required<Date>("timestamp");
    v.bundleID = r.required<std::string>("bundleID");
    v.parentBundleID = r.optional<std::string>("parentBundleID");
    v.appPath = r.optional<std::string>("appPath");
    v.protocolType = r.required<std::string>("protocolType");
    v.destination = r.required<std::string>("destination");
    v.sniHostname = r.optional<std::string>("sniHostname");
    v.proxyName = r.optional<std::string>("proxyName");
    // The action is required, so the default in the struct does not stand in for a missing key.
    v.action = r.required<ConnectionAction>("action");
    v.dnsResolution = r.optional<DNSResolutionType>("dnsResolution");
    v.matchedRuleID = r.optional<UUID>("matchedRuleID");
    v.matchLevel = r.optional<std::string>("matchLevel");
    v.matchedVia = r.optional<std::string>("matchedVia");
    v.failureReason = r.optional<FailureReason>("failureReason");
    v.directFallbackReason = r.optional<FailureReason>("directFallbackReason");
    v.directEntryName = r.optional<std::string>("directEntryName");
    v.outboundInterfaceName = r.optional<std::string>("outboundInterfaceName");
    // Read as one joined text; it is not split back into names here.
    v.proxyGroups = r.optional<std::string>("proxyGroups");
    v.frontProxies = r.optional<std::string>("frontProxies");
    // The record is optional as a whole, but once present it must have its name and type.
    v.dnsLookup = r.optional<DNSLookupRecord>("dnsLookup");
}

} // namespace muvelo
