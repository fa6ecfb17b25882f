/*
 * Decides for each new TCP or UDP flow whether the extension takes it, returned as true, or leaves
 * it to the system. handleTCP and handleUDP first settle the sender, then go through special cases
 * in a fixed order in which the first match ends the work, and ask the app's plan for what is
 * left. Flows taken here are started through seams_.starts before true is returned. Nothing of a
 * flow is kept between calls; the Sender made for each one carries its token, signing identifier
 * and label through the helpers.
 */
#include "extension/flowrouting/NewFlowIntake.h"

#include "extension/decision/PrivateNetworkReach.h"
#include "extension/flowrouting/UDPPassThroughPolicy.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/FilterFlowSenders.h"
#include "platform/system/ProcessInfo.h"
#include "shared/logging/PubLog.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/runtime/UnsetHooks.h"

#include <charconv>
#include <variant>

namespace muvelo {

NewFlowIntake::NewFlowIntake(Seams seams) : seams_(std::move(seams)) {}

// Lists the required seams that were not given, such as "NewFlowIntake::Seams.plans", followed by
// what the UDP policy itself lacks. A missing policy is reported here, yet handleUDP also runs
// without one.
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

// The signing identifier wins over the path; an empty path counts as none.
std::string NewFlowIntake::appLabel(std::string_view signing, const std::optional<std::string>& executablePath) {
    if (!signing.empty()) return std::string(signing);
    if (executablePath && !executablePath->empty()) return *executablePath;
    return "unknown";
}

// An IPv6 host gets no brackets here; a caller that wants them adds them first, as the end of
// handleTCP does.
std::string NewFlowIntake::destinationText(std::string_view host, std::optional<std::int64_t> port) {
    std::string text(host);
    if (port) text += ":" + std::to_string(*port);
    return text;
}

// Reads the whole text as a number with an optional sign: "443" and "+443" give 443, while "", "+"
// and "80x" give nothing. The result is not held to the port range, so "70000" comes back as
// 70000.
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
    // from_chars stops without an error at the first character it cannot use, so the end must be
    // checked too. A number too large for 64 bits fails by the error code.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

// The text comes as a function so that its strings are built just when the line will be written.
// The throttle is asked before the log level.
void NewFlowIntake::logNoisy(const std::string& key, const std::function<std::string()>& text) const {
    if (!seams_.host->shouldLogNoisy(key)) return;
    if (!PubLog::flow().isEnabled(LogLevel::info)) return;
    PubLog::flow().info(text());
}

NewFlowIntake::Sender NewFlowIntake::senderOf(const platform::provider::AppProxyFlow& flow, bool isUDP,
                                              const std::string& target) const {
    // The content filter's record of the sender wins over the flow's own metadata.
    Sender sender;
    const auto filtered = filteredSender(flow);
    if (filtered) {
        // The signing identifier is left empty, since the flow's metadata may describe another
        // sender. The plan is then asked by token alone, and the label falls back to the
        // executable path.
        sender.token = filtered->auditToken;
        sender.filtered = true;
        return sender;
    }
    // The identifier is kept even when there is no token; an empty token is what marks the flow as
    // unattributed further on.
    sender.signing = flow.metaData().sourceAppSigningIdentifier;
    if (flow.metaData().sourceAppAuditToken) {
        sender.token = *flow.metaData().sourceAppAuditToken;
    } else {
        // A captured connection whose process could not be found (gone already, or the search ran out
        // of time) belongs to no app: it follows the default route, as an app without a rule of its
        // own does, and is never passed on unsaid.
        logNoisy("unattributed-" + target, [&] {
            return std::string(isUDP ? "UDP" : "TCP") + " flow to " + target +
                   " from an unattributed source (its process could not be found): it follows the default route";
        });
    }
    return sender;
}

// Turns an empty identifier into no value. The view borrows from this Sender, which must outlive
// it.
std::optional<std::string_view> NewFlowIntake::Sender::signingView() const {
    return signing.empty() ? std::nullopt : std::optional<std::string_view>(signing);
}

// Works the label out on first use and keeps it in the Sender, so the executable path is looked up
// at most once per flow. The reference lasts as long as the Sender does.
const std::string& NewFlowIntake::labelOf(const Sender& sender) const {
    if (!sender.label) sender.label = appLabel(sender.signing, seams_.senders->executablePath(sender.token));
    return *sender.label;
}

// The tests run from the app's own traffic, through destinations on this machine or link, to
// private and fake addresses, and end with the plan. Moving one changes which flows the later ones
// see.
bool NewFlowIntake::handleTCP(const TCPFlow& tcp) {
    if (!tcp) return false;
    const std::string target = tcp->remoteEndpoint().hostname + ":" + tcp->remoteEndpoint().port;
    const Sender sender = senderOf(*tcp, false, target);
    // Done before any start, so that a relay begins with the identity already attached. An empty
    // token has no process to identify.
    if (!sender.token.empty()) seams_.senders->identifyAtOnce(*tcp, sender.token, sender.signingView());
    const ProxySettings settings = seams_.host->settings();
    const std::string host = tcp->remoteEndpoint().hostname;
    const std::optional<std::int64_t> port = parsePort(tcp->remoteEndpoint().port);
    const std::optional<std::string> remoteHostname = tcp->remoteHostname();

    OwnMeasurementClass ownClass = OwnMeasurementClass::none;
    const auto source = seams_.senders->isOwnApp(sender.token) ? MeasurementFlowSource::installedApp
                                                               : MeasurementFlowSource::other;
    // The app's probe of the captured path must pass this extension, or a capture that loses
    // connections before they reach it would go unseen; every other flow of the app is handed back.
    // Only the installed app's own flows (judged by its executable) to the probe's own addresses are
    // taken so: another program's flow there is as any, and the probe is carried directly, under no
    // rule, so that taking it changes nothing of where traffic goes.
    if (OwnMeasurementDestinations::isCapturedPathProbe(source, host, port)) {
        logNoisy("captured-path-probe " + target, [&] { return "Carrying the app's probe of the captured path to " + target; });
        // The last field marks the flow as the app's own, as ownToFake does in
        // takeFakeAddressFlow; the ordinary start below passes false.
        seams_.starts->startRelay({tcp, FakeIPFlowDisposition::notCandidate(), true});
        return true;
    }
    const auto match = seams_.plans->ownMeasurement(source, remoteHostname, host, port);
    if (match == OwnMeasurementMatch::measurement) ownClass = OwnMeasurementClass::endpoint;
    // A match through a fake address does not end here as an endpoint match does: the class is
    // carried down to takeFakeAddressFlow, which passes it on to the relay.
    if (match == OwnMeasurementMatch::measurementViaFakeAddress) ownClass = OwnMeasurementClass::fakeAddress;
    if (ownClass == OwnMeasurementClass::endpoint) {
        const std::string measured = (remoteHostname ? *remoteHostname : host) + ":" + std::to_string(port.value_or(0));
        logNoisy("own-measurement-pass " + measured,
                 [&] { return "Passing the app's own measurement to " + measured + " back to the kernel"; });
        return false;
    }

    const bool onThisMachine = NonProxyableNetworks::isLocalhostName(host) || seams_.localAddresses.holdsAddress(host);
    if (onThisMachine) {
        // The system proxy may itself be on this machine, so its endpoints are tested before the
        // local bypass, which would hand those connections back. A port that could not be parsed
        // matches no endpoint.
        if (port && seams_.plans->systemProxyEndpoints().matches(host, *port)) {
            return takeSystemProxyFlow(tcp, sender.token, sender.signing, labelOf(sender));
        }
        logNoisy("local-destination-bypass-" + host,
                 [&] { return "Bypassing local destination " + destinationText(host, port); });
        return false;
    }
    // Catches what the machine does not hold itself, such as a neighbour's link-local address
    // 169.254.10.20.
    if (isLoopbackOrLinkLocalAddress(host)) {
        logNoisy("non-routable-bypass-" + host,
                 [&] { return "Bypassing non-routable destination " + destinationText(host, port); });
        return false;
    }

    // Asked after the exits above, which do not need it, and then shared by the private,
    // fake-address and ordinary cases.
    const FlowPlan plan = seams_.plans->plan(sender.token, sender.signingView(), false);
    // A private address is handed back just when the setting is on and the plan's reach does not
    // cover it. Otherwise it goes on and is judged by the plan like any other.
    if (settings.bypassPrivateNetworks && isPrivateNetworkAddress(host) &&
        bypassesPrivateDestination(host, port, plan, sender)) {
        return false;
    }
    if (FakeIPAllocator::inRange(host)) {
        const bool redirectsDNS = settings.dnsRedirectMode != DNSRedirectMode::off;
        // The answer for a fake address is final, even when it is false: plan.shouldHandle is not
        // asked. The app counts as served by our DNS when redirection is on and its plan says so.
        return takeFakeAddressFlow(tcp, host, port, redirectsDNS && plan.servesDNS,
                                   ownClass == OwnMeasurementClass::fakeAddress, sender);
    }

    if (plan.shouldHandle) {
        seams_.starts->startRelay({tcp, FakeIPFlowDisposition::notCandidate(), false});
        return true;
    }
    // Reached when the plan declines the flow. The bypasses above return earlier and leave no
    // record.
    if (seams_.starts->recordsDirectFlows()) {
        seams_.starts->recordDirectFlow({sender.token, sender.signing, "TCP", target});
    }
    if (seams_.host->servesLocalProxy()) {
        // A colon marks an IPv6 address, which is bracketed to keep the port apart: 2001:db8::1
        // and 443 become [2001:db8::1]:443.
        const bool v6 = host.find(':') != std::string::npos;
        PubLog::flow().noticeFlowDecision(labelOf(sender), "", destinationText(v6 ? "[" + host + "]" : host, port),
                                          "Direct");
    }
    return false;
}

// Attaches the content filter's record of the sender to a UDP flow, and so must run before
// senderOf looks for it. Without a record, a line is logged just for a flow whose token names this
// very process.
void NewFlowIntake::resolveFilteredSender(platform::provider::AppProxyUDPFlow& flow, const std::string& target) const {
    if (const auto recorded = attachFilteredSender(seams_.filterSenders, flow)) {
        const std::int32_t pid = auditTokenPID(*recorded);
        // Throttled by pid, so one sender's many flows do not each write a line.
        if (seams_.host->shouldLogNoisy("filtered-sender-" + std::to_string(pid)))
            PubLog::flow().infoOwnNamedUDPSenderGone([&] { return target; }, pid);
        return;
    }
    const auto& meta = flow.metaData();
    if (!meta.sourceAppAuditToken || auditTokenPID(*meta.sourceAppAuditToken) != platform::system::ownProcessID()) return;
    const std::string filterFlow = meta.filterFlowIdentifier ? meta.filterFlowIdentifier->uuidString() : "none";
    PubLog::flow().debugOwnNamedUDPNoOtherSender([&] { return target; }, filterFlow);
}

// The first destination may be unknown: the target then reads "?", and the own-measurement test is
// skipped for want of a port.
bool NewFlowIntake::handleUDP(const UDPFlow& udp, const std::optional<platform::provider::HostEndpoint>& initial) {
    if (!udp) return false;
    const std::string target = initial ? initial->hostname + ":" + initial->port : std::string("?");
    resolveFilteredSender(*udp, target);
    const Sender sender = senderOf(*udp, true, target);
    if (!sender.token.empty()) seams_.senders->identifyAtOnce(*udp, sender.token, sender.signingView());
    const ProxySettings settings = seams_.host->settings();
    const bool redirectsDNS = settings.dnsRedirectMode != DNSRedirectMode::off;

    // The app's own measurement of a proxy over UDP leaves as it is, whatever the rules say; a flow the
    // content filter attributed to another sender is never one.
    if (!sender.filtered) {
        const auto port = initial ? parsePort(initial->port) : std::nullopt;
        const auto& remoteHostname = udp->remoteHostname();
        const std::optional<std::string_view> endpointHost =
            initial ? std::optional<std::string_view>(initial->hostname) : std::nullopt;
        // The port is parsed from `initial`, so having one means `initial` is present and can be
        // dereferenced below.
        if (port && seams_.senders->isOwnApp(sender.token) &&
            seams_.plans->udpOwnMeasurement(MeasurementFlowSource::installedApp, remoteHostname, endpointHost, port)) {
            const std::string measured = initial->hostname + ":" + std::to_string(*port);
            logNoisy("own-measurement-udp " + measured, [&] {
                return "Relaying the app's own UDP to " + measured + " directly (dialled name: " +
                       remoteHostname.value_or("none") + ")";
            });
            seams_.starts->startUDPFlow({udp, initial, false, true});
            return true;
        }
    }

    // A flow is planned once: the early take's plan is the one the flow follows further on.
    std::optional<FlowPlan> early;
    // With DNS redirection on, a flow the plan takes is started before the policy's resolver test;
    // with it off, that test comes first.
    if (redirectsDNS) {
        early = seams_.plans->plan(sender.token, sender.signingView(), true);
        if (early->shouldHandle) {
            seams_.starts->startUDPFlow({udp, initial, false});
            return true;
        }
    }
    if (seams_.udpPolicy) {
        const auto resolver = seams_.udpPolicy->systemResolver(udp, sender.signing);
        // Either answer ends the matter; just the absence of one lets the flow go on to its plan.
        if (resolver) return *resolver;
    }

    // An early plan that gets this far has already declined the flow, so the start below is
    // reached just when DNS redirection is off.
    const FlowPlan plan = early ? std::move(*early) : seams_.plans->plan(sender.token, sender.signingView(), true);
    if (plan.shouldHandle) {
        seams_.starts->startUDPFlow({udp, initial, true});
        return true;
    }
    // Recorded before the policy is asked, so the record is made whether the policy passes the
    // flow through or declines it.
    if (seams_.starts->recordsDirectFlows()) {
        seams_.starts->recordDirectFlow({sender.token, sender.signing, "UDP", target});
    }
    if (!seams_.udpPolicy) return false;
    return seams_.udpPolicy->passThroughOrDecline(udp, sender.token, sender.signing, labelOf(sender), initial);
}

// Returns true when a private destination should be handed back, with a log line for each of the
// three reasons; false sends the flow on to the remaining tests. The plan's reach is weighed
// against this computer's own networks in privateDestinationMiss.
bool NewFlowIntake::bypassesPrivateDestination(const std::string& host, std::optional<std::int64_t> port,
                                               const FlowPlan& plan, const Sender& sender) const {
    const auto miss = privateDestinationMiss(host, plan.privateReach, seams_.localAddresses);
    if (miss == PrivateDestinationMiss::bypassed) {
        // The key joins app and host, so each pair is throttled apart from the others.
        logNoisy("private-network-bypass-" + labelOf(sender) + "-" + host, [&] {
            return "Bypassing private network destination " + destinationText(host, port) + " from " +
                   labelOf(sender) + " \u2014 no proxy declares it can reach private networks";
        });
        return true;
    }
    if (miss == PrivateDestinationMiss::onLocalLink) {
        logNoisy("local-link-bypass-" + labelOf(sender) + "-" + host, [&] {
            return "Bypassing local-link destination " + destinationText(host, port) + " from " + labelOf(sender) +
                   " \u2014 this computer is directly attached to that network";
        });
        return true;
    }
    if (miss == PrivateDestinationMiss::outsideRoutes) {
        logNoisy("private-route-bypass-" + labelOf(sender) + "-" + host, [&] {
            return "Bypassing private destination " + destinationText(host, port) + " from " + labelOf(sender) +
                   " \u2014 outside the networks this proxy declares it can reach";
        });
        return true;
    }
    return false;
}

// Tries four claims to a fake address in turn: the app's DNS is served here, a local proxy server
// is dialling back an address routed into it, the system's name for the flow agrees with the
// mapping, or the address is held under one of the app's keys. With no claim proved the flow is
// handed back.
bool NewFlowIntake::takeFakeAddressFlow(const TCPFlow& tcp, const std::string& host, std::optional<std::int64_t> port,
                                        bool servesDNS, bool ownToFake, const Sender& sender) {
    auto& fakeIPs = seams_.fakeIPs;
    // One time serves all the lookups below, so an entry cannot expire between two of them.
    const Date now = seams_.now();
    if (servesDNS) {
        auto domain = fakeIPs.domainForIP(host, now);
        // An app whose DNS is served is taken even when the mapping is gone; the disposition tells
        // the relay that no name was found.
        seams_.starts->startRelay({tcp,
                                   domain ? FakeIPFlowDisposition::handleMapped(std::move(*domain))
                                          : FakeIPFlowDisposition::handleRecoverableUnmapped(),
                                   ownToFake});
        return true;
    }
    // The hand-off record is looked up first, so the sender check, which may search a process's
    // sockets, runs just for addresses that have one.
    if (const auto handoff = fakeIPs.localProxyHandoff(host, now);
        handoff && seams_.senders->isLocalProxySender(handoff->proxyPort, sender.token)) {
        logNoisy("fake-ip-handed-back-" + labelOf(sender), [&] {
            return "Taking fake-IP-range destination " + destinationText(host, port) + " from " + labelOf(sender) +
                   " \u2014 a proxy server on this computer dialling the address Muvelo routed into it moments ago as " +
                   handoff->name + "; carrying it to " + handoff->name;
        });
        seams_.starts->startRelay({tcp, FakeIPFlowDisposition::handleHandedBack(handoff->name), false});
        return true;
    }
    const auto systemName = tcp->remoteHostname();
    if (systemName) {
        auto domain = fakeIPs.domainForIP(host, now);
        // Neither name is enough alone: the one the system gives must agree with the one mapped to
        // the address, or the next claim is tried.
        if (domain && fakeNameAgreement(*systemName, *domain).kind == FakeNameAgreement::Kind::same) {
            seams_.starts->startRelay({tcp, FakeIPFlowDisposition::handleMapped(std::move(*domain)), ownToFake});
            return true;
        }
    }
    // No keys and an empty set both mean the app holds nothing. A held address still needs its
    // name, and without one the flow falls through to the refusal.
    if (const auto keys = seams_.plans->holderKeys(sender.token); keys && !keys->empty() && fakeIPs.isHeld(host, *keys, now)) {
        auto domain = fakeIPs.domainForIP(host, now);
        if (domain) {
            seams_.starts->startRelay({tcp, FakeIPFlowDisposition::handleMapped(std::move(*domain)), ownToFake});
            return true;
        }
    }
    logNoisy("fake-ip-unowned-" + labelOf(sender), [&] {
        return "Passing through fake-IP-range destination " + destinationText(host, port) + " from " + labelOf(sender) +
               " \u2014 Muvelo does not answer this app's DNS, so the address is not ours to claim";
    });
    return false;
}

// Takes a connection made to the system proxy unless it is our own app's or the plan says no. It
// asks for its own plan because handleTCP gets here before asking for one.
bool NewFlowIntake::takeSystemProxyFlow(const TCPFlow& flow, Token token, std::string_view signing,
                                        std::string_view label) {
    // Our own app's connections to the system proxy stay with the system; judged by its executable.
    if (seams_.senders->isOwnApp(token)) return false;
    const FlowPlan plan = seams_.plans->plan(token, signing.empty() ? std::nullopt : std::optional(signing), false);
    // A plan that says nothing on this counts as yes; just an explicit false hands the connection
    // back.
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
