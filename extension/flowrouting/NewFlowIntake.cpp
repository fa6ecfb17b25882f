#include "extension/flowrouting/NewFlowIntake.h"

#include "extension/decision/PrivateNetworkReach.h"
#include "extension/flowrouting/UDPPassThroughPolicy.h"
#include "extension/identity/FilterFlowSenders.h"
#include "shared/logging/PubLog.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/runtime/UnsetHooks.h"

#include <charconv>
#include <variant>

namespace muvelo {

namespace {

bool intakeIsFakeAddressText(std::string_view host) {
    const auto value = ipv4AddressValue(host);
    return value && (*value & 0xFFFF0000u) == FakeIPAllocator::rangeBase;
}

} // namespace

NewFlowIntake::NewFlowIntake(Seams seams) : seams_(std::move(seams)) {}

std::vector<std::string> NewFlowIntake::unsetHooks() const {
    std::vector<std::string> empty;
    const auto seam = [&empty](std::string_view name, bool given) {
        if (!given) empty.push_back("NewFlowIntake::Seams." + std::string(name));
    };
    seam("host", seams_.host != nullptr);
    seam("plans", seams_.plans != nullptr);
    seam("senders", seams_.senders != nullptr);
    seam("starts", seams_.starts != nullptr);
    seam("udpPolicy", seams_.udpPolicy != nullptr);
    if (seams_.udpPolicy) hooks::append(empty, seams_.udpPolicy->unsetHooks());
    return empty;
}

bool NewFlowIntake::handleTCP(const TCPFlow& flow) {
    if (!flow) return false;
    return handle(*flow, flow, nullptr, std::nullopt);
}

bool NewFlowIntake::handleUDP(const UDPFlow& flow, const std::optional<platform::provider::HostEndpoint>& initial) {
    if (!flow) return false;
    return handle(*flow, nullptr, flow, initial);
}

std::string NewFlowIntake::appLabel(std::string_view signing, const std::optional<std::string>& executablePath) {
    if (!signing.empty()) return std::string(signing);
    if (executablePath && !executablePath->empty()) return *executablePath;
    return "unknown";
}

std::string NewFlowIntake::destinationText(std::string_view host, std::optional<std::int64_t> port) {
    std::string text(host);
    if (port) text += ":" + std::to_string(*port);
    return text;
}

std::optional<std::int64_t> NewFlowIntake::parsePort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t start = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        start = 1;
    }
    std::int64_t value = 0;
    const auto digits = text.substr(start);
    if (digits.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

void NewFlowIntake::logNoisy(const std::string& key, const std::function<std::string()>& text) const {
    if (!seams_.host->shouldLogNoisy(key)) return;
    if (!PubLog::flow().isEnabled(LogLevel::info)) return;
    PubLog::flow().info(text());
}

bool NewFlowIntake::handle(platform::provider::AppProxyFlow& flow, const TCPFlow& tcp, const UDPFlow& udp,
                           const std::optional<platform::provider::HostEndpoint>& initial) {
    const bool isUDP = udp != nullptr;

    // Who sent it: the content filter's record of the sender wins over the flow's own metadata.
    const auto filtered = filteredSender(flow);
    Bytes token;
    if (filtered) {
        token = filtered->auditToken;
    } else if (flow.metaData().sourceAppAuditToken) {
        token = *flow.metaData().sourceAppAuditToken;
    } else {
        // A captured connection whose process could not be found (gone already, or the search ran out
        // of time) belongs to no app: it follows the default route, as an app without a rule of its
        // own does, and is never passed on unsaid.
        std::string target = "?";
        if (tcp) target = tcp->remoteEndpoint().hostname + ":" + tcp->remoteEndpoint().port;
        else if (initial) target = initial->hostname + ":" + initial->port;
        logNoisy("unattributed-" + target, [&] {
            return std::string(isUDP ? "UDP" : "TCP") + " flow to " + target +
                   " from an unattributed source (its process could not be found): it follows the default route";
        });
    }
    const std::string signing = filtered ? std::string() : flow.metaData().sourceAppSigningIdentifier;
    const ProxySettings settings = seams_.host->settings();
    const bool redirectsDNS = settings.dnsRedirectMode != DNSRedirectMode::off;
    const std::optional<std::string_view> signingView =
        signing.empty() ? std::nullopt : std::optional<std::string_view>(signing);

    std::optional<std::string> labelStore;
    const auto label = [&]() -> const std::string& {
        if (!labelStore) {
            labelStore = appLabel(signing, seams_.senders->executablePath(token));
        }
        return *labelStore;
    };

    // The app's own measurement of a proxy over UDP leaves as it is, whatever the rules say; a flow the
    // content filter attributed to another sender is never one.
    if (isUDP && !filtered) {
        const auto port = initial ? parsePort(initial->port) : std::nullopt;
        const auto& remoteHostname = udp->remoteHostname();
        const std::optional<std::string_view> endpointHost =
            initial ? std::optional<std::string_view>(initial->hostname) : std::nullopt;
        if (port && seams_.senders->isOwnApp(token) &&
            seams_.plans->udpOwnMeasurement(MeasurementFlowSource::installedApp, remoteHostname, endpointHost, port)) {
            const std::string target = initial->hostname + ":" + std::to_string(*port);
            logNoisy("own-measurement-udp " + target, [&] {
                return "Relaying the app's own UDP to " + target + " directly (dialled name: " +
                       remoteHostname.value_or("none") + ")";
            });
            seams_.starts->startUDPFlow({udp, initial, false, true});
            return true;
        }
    }

    // A flow is planned once: the early take's plan is the one the flow follows further on.
    std::optional<FlowPlan> early;
    if (isUDP && redirectsDNS) {
        early = seams_.plans->plan(token, signingView, true);
        if (early->shouldHandle) {
            seams_.starts->startUDPFlow({udp, initial, false});
            return true;
        }
    }
    if (isUDP && seams_.udpPolicy) {
        const auto resolver = seams_.udpPolicy->systemResolver(udp, signing);
        if (resolver) return *resolver;
    }

    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    std::optional<std::string> remoteHostname;
    if (tcp) {
        host = tcp->remoteEndpoint().hostname;
        port = parsePort(tcp->remoteEndpoint().port);
        remoteHostname = tcp->remoteHostname();
    }

    OwnMeasurementClass ownClass = OwnMeasurementClass::none;
    if (tcp) {
        const auto source = seams_.senders->isOwnApp(token) ? MeasurementFlowSource::installedApp
                                                            : MeasurementFlowSource::other;
        const auto match = seams_.plans->ownMeasurement(source, remoteHostname, host, port);
        if (match == OwnMeasurementMatch::measurement) ownClass = OwnMeasurementClass::endpoint;
        if (match == OwnMeasurementMatch::measurementViaFakeAddress) ownClass = OwnMeasurementClass::fakeAddress;
    }
    if (ownClass == OwnMeasurementClass::endpoint) {
        const std::string target =
            (remoteHostname ? *remoteHostname : host ? *host : std::string("?")) + ":" + std::to_string(port.value_or(0));
        logNoisy("own-measurement-pass " + target,
                 [&] { return "Passing the app's own measurement to " + target + " back to the kernel"; });
        return false;
    }

    if (host) {
        const bool onThisMachine = NonProxyableNetworks::isLocalhostName(*host) ||
                                   seams_.localAddresses.holdsAddress(*host);
        if (onThisMachine) {
            if (tcp && port && seams_.plans->systemProxyEndpoints().matches(*host, *port)) {
                return takeSystemProxyFlow(tcp, token, signing, label());
            }
            logNoisy("local-destination-bypass-" + *host,
                     [&] { return "Bypassing local destination " + destinationText(*host, port); });
            return false;
        }
        if (isLoopbackOrLinkLocalAddress(*host)) {
            logNoisy("non-routable-bypass-" + *host,
                     [&] { return "Bypassing non-routable destination " + destinationText(*host, port); });
            return false;
        }
    }

    const FlowPlan plan = early ? std::move(*early) : seams_.plans->plan(token, signingView, isUDP);

    if (host && settings.bypassPrivateNetworks && isPrivateNetworkAddress(*host)) {
        const auto miss = privateDestinationMiss(*host, plan.privateReach, seams_.localAddresses);
        if (miss == PrivateDestinationMiss::bypassed) {
            logNoisy("private-network-bypass-" + label() + "-" + *host, [&] {
                return "Bypassing private network destination " + destinationText(*host, port) + " from " + label() +
                       " \u2014 no proxy declares it can reach private networks";
            });
            return false;
        }
        if (miss == PrivateDestinationMiss::onLocalLink) {
            logNoisy("local-link-bypass-" + label() + "-" + *host, [&] {
                return "Bypassing local-link destination " + destinationText(*host, port) + " from " + label() +
                       " \u2014 this computer is directly attached to that network";
            });
            return false;
        }
        if (miss == PrivateDestinationMiss::outsideRoutes) {
            logNoisy("private-route-bypass-" + label() + "-" + *host, [&] {
                return "Bypassing private destination " + destinationText(*host, port) + " from " + label() +
                       " \u2014 outside the networks this proxy declares it can reach";
            });
            return false;
        }
    }

    if (tcp && host && intakeIsFakeAddressText(*host)) {
        const bool ownToFake = ownClass == OwnMeasurementClass::fakeAddress;
        auto& fakeIPs = seams_.fakeIPs;
        const Date now = seams_.now();
        if (redirectsDNS && plan.servesDNS) {
            auto domain = fakeIPs.domainForIP(*host, now);
            seams_.starts->startRelay({tcp,
                                       domain ? FakeIPFlowDisposition::handleMapped(std::move(*domain))
                                              : FakeIPFlowDisposition::handleRecoverableUnmapped(),
                                       ownToFake});
            return true;
        }
        if (const auto handoff = fakeIPs.localProxyHandoff(*host, now);
            handoff && seams_.senders->isLocalProxySender(handoff->proxyPort, token)) {
            logNoisy("fake-ip-handed-back-" + label(), [&] {
                return "Taking fake-IP-range destination " + destinationText(*host, port) + " from " + label() +
                       " \u2014 a proxy server on this computer dialling the address Muvelo routed into it moments ago as " +
                       handoff->name + "; carrying it to " + handoff->name;
            });
            seams_.starts->startRelay({tcp, FakeIPFlowDisposition::handleHandedBack(handoff->name), false});
            return true;
        }
        const auto systemName = tcp->remoteHostname();
        if (systemName) {
            auto domain = fakeIPs.domainForIP(*host, now);
            if (domain && fakeNameAgreement(*systemName, *domain).kind == FakeNameAgreement::Kind::same) {
                seams_.starts->startRelay({tcp, FakeIPFlowDisposition::handleMapped(std::move(*domain)), ownToFake});
                return true;
            }
        }
        if (const auto keys = seams_.plans->holderKeys(token); keys && !keys->empty() && fakeIPs.isHeld(*host, *keys, now)) {
            auto domain = fakeIPs.domainForIP(*host, now);
            if (domain) {
                seams_.starts->startRelay({tcp, FakeIPFlowDisposition::handleMapped(std::move(*domain)), ownToFake});
                return true;
            }
        }
        logNoisy("fake-ip-unowned-" + label(), [&] {
            return "Passing through fake-IP-range destination " + destinationText(*host, port) + " from " + label() +
                   " \u2014 Muvelo does not answer this app's DNS, so the address is not ours to claim";
        });
        return false;
    }

    if (plan.shouldHandle) {
        if (isUDP) {
            seams_.starts->startUDPFlow({udp, initial, true});
        } else {
            seams_.starts->startRelay({tcp, FakeIPFlowDisposition::notCandidate(), false});
        }
        return true;
    }
    if (seams_.starts->recordsDirectFlows()) {
        std::string endpointText = "?";
        if (tcp) {
            endpointText = tcp->remoteEndpoint().hostname + ":" + tcp->remoteEndpoint().port;
        } else if (initial) {
            endpointText = initial->hostname + ":" + initial->port;
        }
        seams_.starts->recordDirectFlow({token, signing, isUDP ? "UDP" : "TCP", std::move(endpointText)});
    }
    if (!isUDP) {
        if (host && seams_.host->servesLocalProxy()) {
            const bool v6 = host->find(':') != std::string::npos;
            PubLog::flow().noticeFlowDecision(label(), "", destinationText(v6 ? "[" + *host + "]" : *host, port), "Direct");
        }
        return false;
    }
    if (!seams_.udpPolicy) return false;
    return seams_.udpPolicy->passThroughOrDecline(udp, token, signing, label(), initial);
}

bool NewFlowIntake::takeSystemProxyFlow(const TCPFlow& flow, Token token, std::string_view signing,
                                        std::string_view label) {
    // Our own app's connections to the system proxy stay with the system; judged by its executable.
    if (seams_.senders->isOwnApp(token)) return false;
    const FlowPlan plan = seams_.plans->plan(token, signing.empty() ? std::nullopt : std::optional(signing), false);
    if (plan.takesSystemProxyRequests.value_or(true)) {
        seams_.starts->startSystemProxyHandOn(flow);
        return true;
    }
    // Built by appending: a literal before a temporary string trips g++ 12's -Wrestrict at -O3.
    logNoisy(std::string("system-proxy-handed-back-").append(signing), [&] {
        return std::string("[").append(label).append(
            "] Connection to the system proxy handed back: no rule is written for this app and its default is direct");
    });
    return false;
}

} // namespace muvelo
