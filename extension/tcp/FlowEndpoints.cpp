/*
 * Works out where an app's TCP flow is headed, decides whether its first bytes must be read for a
 * name before it is relayed, and ends flows that get no relay. Addresses in the fake range are
 * turned back into names through the FakeIPAllocator, which both destination functions consult.
 * sniProbeNeed weighs the decision already made against the port, the address and the name known
 * so far. closeBlockedTCPFlow depends on its order: open the flow, read once within a time limit,
 * log the row, then refuse.
 */
#include "extension/tcp/FlowEndpoints.h"

#include "extension/decision/PrivateNetworkReach.h"
#include "extension/dns/DNSNames.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/tcp/AppFlowIO.h"
#include "extension/tcp/FlowClose.h"
#include "extension/tcp/TCPFlowRows.h"
#include "platform/net/Endpoint.h"
#include "shared/logging/PubLog.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/runtime/ClientHelloServerName.h"
#include "shared/transport/DomainNameText.h"

#include <algorithm>
#include <cctype>
#include <variant>

namespace muvelo {

// Only the view is narrowed until something is left to copy. Blanks go before dots, so "
// Example.COM.. " becomes "example.com", while "." alone gives none.
std::optional<std::string> normalizedFlowHostname(std::string_view host) {
    while (!host.empty() && std::isspace(static_cast<unsigned char>(host.front()))) host.remove_prefix(1);
    while (!host.empty() && std::isspace(static_cast<unsigned char>(host.back()))) host.remove_suffix(1);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty()) {
        return std::nullopt;
    }
    std::string text(host);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isFakeFlowAddress(std::string_view host) {
    const auto value = ipv4AddressValue(host);
    return value && (*value >> 16) == 0xC613;
}

std::optional<std::uint16_t> parseFlowPort(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value is at most 65535 before the next multiplication and
        // cannot overflow however long the text is. "65536" passes as 6553 and is rejected at its
        // last digit.
        if (value > 65535) return std::nullopt;
    }
    if (value > 65535 || (negative && value != 0)) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> destinationHostname(const platform::provider::AppProxyFlow& flow,
                                               const std::optional<platform::provider::HostEndpoint>& endpoint,
                                               FakeIPAllocator& allocator) {
    // A name that normalizes to nothing counts as absent, and the endpoint is used instead.
    if (const auto& remote = flow.remoteHostname()) {
        if (auto name = normalizedFlowHostname(*remote)) {
            return name;
        }
    }
    if (!endpoint) {
        return std::nullopt;
    }
    auto host = normalizedFlowHostname(endpoint->hostname);
    // A host outside the fake range is returned as it stands, so the result can be a real IP
    // literal and not only a DNS name.
    if (!host || !isFakeFlowAddress(*host)) {
        return host;
    }
    if (auto mapped = allocator.domainForIP(*host, Date::now())) {
        return normalizedFlowHostname(*mapped);
    }
    return std::nullopt;
}

std::string destinationDescription(const platform::provider::AppProxyTCPFlow& flow, FakeIPAllocator& allocator) {
    const auto& endpoint = flow.remoteEndpoint();
    std::string host = endpoint.hostname;
    if (isFakeFlowAddress(host)) {
        if (auto mapped = allocator.domainForIP(host, Date::now())) {
            host = *mapped;
        }
    }
    return host + ":" + endpoint.port;
}

SNIProbeNeed sniProbeNeed(const FlowDecision& decision, const platform::provider::AppProxyTCPFlow& flow,
                          DNSResolutionMode dnsResolutionMode) {
    const auto port = parseFlowPort(flow.remoteEndpoint().port);
    if (!port) {
        return SNIProbeNeed::none;
    }
    const std::string& host = flow.remoteEndpoint().hostname;
    const bool filterMiss = decision.matchLevel == MatchLevel::filterMissFallback;
    const bool noUsableName = !flow.remoteHostname() || !validatedDomainName(*flow.remoteHostname());
    // Fake addresses are settled here and do not reach the literal rules below. Port 80 counts
    // only in this branch; a real address is probed on 443 or 8443 alone.
    if (isFakeFlowAddress(host)) {
        const bool webPort = *port == 80 || *port == 443 || *port == 8443;
        return filterMiss && webPort && noUsableName ? SNIProbeNeed::reDecide : SNIProbeNeed::none;
    }
    if ((*port == 443 || *port == 8443) && isIPAddressLiteral(host)) {
        // A name the flow already carries does not prevent this probe, unlike in the other two
        // cases: a direct flow to 443 that missed the filter is decided again either way.
        if ((decision.route.isDirect() || decision.route.isDirectEntry()) && filterMiss) {
            return SNIProbeNeed::reDecide;
        }
        // The route stays as decided here; the probe only looks for a name to use as the target,
        // which is wanted when names are resolved remotely and the flow has no valid one.
        if (decision.route.isProxy()) {
            return dnsResolutionMode == DNSResolutionMode::remote && noUsableName ? SNIProbeNeed::target
                                                                                 : SNIProbeNeed::none;
        }
    }
    return SNIProbeNeed::none;
}

void closeRefused(platform::provider::AppProxyFlow& flow) {
    closeFlow(flow, FlowCloseReason::refused());
}

namespace {

// What the single read gave: `failed` holds the error's text, and otherwise `bytes` holds the
// data. Absent or empty bytes without a failure leave the server name unchanged.
struct BlockedFlowRead {
    std::optional<Bytes> bytes;
    std::optional<std::string> failed;
};

} // namespace

asio::awaitable<void> closeBlockedTCPFlow(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                          FlowDecision decision, std::optional<std::string> sniHostname,
                                          bool flowAlreadyOpen, FakeIPAllocator& allocator, ConnectionLogger& rows,
                                          platform::runtime::Seconds readBudget, platform::runtime::Clock& clock) {
    const auto label = decision.bundleID;
    // `app` is a view into `label`, which is kept in the coroutine for its whole run, so the view
    // stays valid across each co_await.
    const std::optional<std::string_view> app = label ? std::optional<std::string_view>(*label) : std::nullopt;
    const std::string destination = destinationDescription(*flow, allocator);
    std::optional<std::string> serverName = sniHostname;
    if (!flowAlreadyOpen) {
        bool opened = false;
        // A failed open costs only the chance to read a name: the flow is still logged and refused
        // below.
        try {
            co_await openAppFlow(flow);
            opened = true;
        } catch (const std::exception& error) {
            PubLog::flow().debugNoSNIForBlockedFlowError(app, error);
        }
        // A client waiting for its proxy's answer sends no first bytes: nothing to wait for.
        if (opened && !flow->appWaitsForAnswer()) {
            std::function<void(std::function<void(BlockedFlowRead)>)> start =
                [flow](std::function<void(BlockedFlowRead)> deliver) {
                    flow->readData([deliver](std::optional<Bytes> data,
                                             std::optional<platform::provider::ProviderError> error) {
                        if (error) deliver(BlockedFlowRead{std::nullopt, std::string(error->what())});
                        else deliver(BlockedFlowRead{std::move(data), std::nullopt});
                    });
                };
            // The wait ends with no value once `readBudget` has passed, so an app that stays
            // silent delays its refusal by about that long and no more.
            auto read = co_await firstValue<BlockedFlowRead>(readBudget, std::move(start), clock);
            if (!read) {
                PubLog::flow().debugBlockedFlowSentNothing(app);
            } else if (read->failed) {
                PubLog::flow().debugNoSNIForBlockedFlow(app, *read->failed);
            } else if (read->bytes && !read->bytes->empty()) {
                // What the app actually sent wins over a name given from elsewhere.
                serverName = sniServerNameFromClientHello(*read->bytes);
            }
        }
    }
    // The row is built and appended only while logging is on; the refusal that follows does not
    // depend on it.
    if (connectionLoggingEnabled(rows)) {
        auto row = tcpFlowRow(decision, ConnectionLogDTO::ConnectionAction::block, destination);
        row.sniHostname = serverName;
        co_await appendConnectionRow(rows, std::move(row));
    }
    closeFlowExplaining(*flow, FlowCloseReason::refused(),
                        "Muvelo's rules block " + label.value_or("this program") + " from reaching " +
                            (serverName ? *serverName + " (" + destination + ")" : destination));
    if (serverName) {
        PubLog::flow().infoTCPFlowBlocked(app, *serverName, destination);
    } else {
        PubLog::flow().infoTCPFlowBlockedShort(app, destination);
    }
}

bool isDirectEntryEgressAllowed(std::string_view host, const DirectEntryDTO& entry, bool bypassPrivateNetworks,
                                const LocalInterfaceAddressStore& addresses) {
    return routeCarries(host, PrivateNetworkReach::ofDirectEntry(entry), bypassPrivateNetworks, addresses);
}

} // namespace muvelo
