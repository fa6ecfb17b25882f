/*
 * Decides whether a UDP flow that would be declined is taken instead and relayed direct by a
 * pass-through session. systemResolver settles the system resolver's flows by system version
 * alone, while passThroughOrDecline asks reasonFor for the first reason that fits and then either
 * starts a session or counts the decline. True means the flow was taken and a session started,
 * false that it is left to the system. The hooks in the environment may be unset, so each is
 * tested before use, and without a session hook nothing is taken.
 */
#include "extension/flowrouting/UDPPassThroughPolicy.h"

#include "shared/logging/PubLog.h"
#include "shared/network/AddressClasses.h"
#include "shared/runtime/UnsetHooks.h"

namespace muvelo {

namespace {

constexpr std::string_view udpPolicySystemResolver = "com.apple.mDNSResponder";

// Words are four bytes, lowest byte first: F5 01 00 00 reads as 501. A token too short for the
// word gives none, so word 5 needs 24 bytes; callers that dereference the result check the size
// beforehand.
std::optional<std::uint32_t> udpPolicyTokenWord(std::span<const std::uint8_t> token, std::size_t index) {
    if (token.size() < (index + 1) * 4) return std::nullopt;
    const auto* p = token.data() + index * 4;
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Turns "fe80::1%en0" into "fe80::1", so that a zone does not keep an address from being parsed.
std::string_view udpPolicyCutAtZone(std::string_view text) {
    const auto percent = text.find('%');
    return percent == std::string_view::npos ? text : text.substr(0, percent);
}

} // namespace

// Only UDP from the exact resolver identifier is judged. Versions 26.0 to 26.4 and 15.4 onwards
// within 15 pass through; 26.5, 15.3 and other major versions are handed back.
SystemDNSPassThroughPolicy::Verdict SystemDNSPassThroughPolicy::decide(std::string_view signingIdentifier, bool isUDP,
                                                                       int major, int minor) {
    if (!isUDP || signingIdentifier != udpPolicySystemResolver) return Verdict::notApplicable;
    if (major == 26) return minor < 5 ? Verdict::passThrough : Verdict::handBack;
    if (major == 15) return minor >= 4 ? Verdict::passThrough : Verdict::handBack;
    return Verdict::handBack;
}

// The prefix is joined with the app's label to form the throttle key, so each reason is throttled
// apart from the others for the same app.
const char* throttleKeyPrefix(UDPPassThroughReason reason) {
    switch (reason) {
    case UDPPassThroughReason::declinedDNS: return "declined-dns-pass-through-";
    case UDPPassThroughReason::wakeWindow: return "wake-window-pass-through-";
    case UDPPassThroughReason::ipv6Socket: return "ipv6-socket-pass-through-";
    case UDPPassThroughReason::declinedNTP: return "declined-ntp-pass-through-";
    case UDPPassThroughReason::exitedSender: return "exited-sender-pass-through-";
    }
    return "";
}

const char* sessionLabel(UDPPassThroughReason reason) {
    switch (reason) {
    case UDPPassThroughReason::declinedDNS: return "Declined DNS pass-through";
    case UDPPassThroughReason::wakeWindow: return "Wake-window UDP pass-through";
    case UDPPassThroughReason::ipv6Socket: return "IPv6 socket to IPv4 pass-through";
    case UDPPassThroughReason::declinedNTP: return "Declined NTP pass-through";
    case UDPPassThroughReason::exitedSender: return "Exited sender UDP pass-through";
    }
    return "";
}

// The words read here end at byte 12, but a token under 32 bytes is treated as unreadable as a
// whole. That check is also what makes both dereferences valid.
std::string auditTokenSenderText(std::span<const std::uint8_t> token) {
    if (token.size() < 32) return "uid and gid unreadable";
    return "uid " + std::to_string(*udpPolicyTokenWord(token, 1)) + ", gid " + std::to_string(*udpPolicyTokenWord(token, 2));
}

bool isHostName(std::string_view text) {
    const auto bare = udpPolicyCutAtZone(text);
    if (bare.empty()) return false;
    return !ipv4AddressValue(bare) && !ipv6AddressBytes(bare);
}

bool isNativeIPv6Address(std::string_view text) {
    const auto bytes = ipv6AddressBytes(udpPolicyCutAtZone(text));
    return bytes && !ipv6MappedIPv4(*bytes);
}

// A hook is reported only if it is listed here, so one added to the environment needs its own
// entry.
std::vector<std::string> UDPPassThroughPolicy::Environment::unsetHooks() const {
    using namespace hooks;
    return unset<Environment>("UDPPassThroughPolicy::Environment",
                              std::array{setting("version"), hook("inWakeWindow", inWakeWindow),
                                         hook("connectedSocketNearWake", connectedSocketNearWake),
                                         hook("findUDPSocketOwner", findUDPSocketOwner), hook("processGone", processGone),
                                         hook("startPassThroughSession", startPassThroughSession),
                                         hook("startSystemResolverSession", startSystemResolverSession),
                                         hook("recordDecline", recordDecline), hook("declineCensusLine", declineCensusLine),
                                         hook("wakeWindowRelayed", wakeWindowRelayed),
                                         hook("wakeWindowDeclined", wakeWindowDeclined),
                                         hook("shouldLogNoisy", shouldLogNoisy)});
}

UDPPassThroughPolicy::UDPPassThroughPolicy(Environment environment) : environment_(std::move(environment)) {}

bool UDPPassThroughPolicy::isLate15() const {
    return environment_.version.major == 15 && environment_.version.minor >= 4;
}

// The answer has three values: none leaves the flow to the other rules, false hands it back, and
// true means its session has been started.
std::optional<bool> UDPPassThroughPolicy::systemResolver(const UDPFlow& flow, std::string_view signing) {
    using SystemDNSPassThroughPolicy::Verdict;
    const auto verdict =
        SystemDNSPassThroughPolicy::decide(signing, true, environment_.version.major, environment_.version.minor);
    if (verdict == Verdict::notApplicable) return std::nullopt;
    // Without a session to carry it, a taken flow would be lost: hand it back instead.
    const bool canCarry = static_cast<bool>(environment_.startSystemResolverSession);
    const auto& log = PubLog::flow();
    if (verdict == Verdict::handBack || !canCarry) {
        // With no throttle hook the line is logged each time. The hook is asked before the log
        // level, so it is called even while info logging is off. The line also appears when only
        // the session hook is missing.
        if ((!environment_.shouldLogNoisy || environment_.shouldLogNoisy("system-dns-handed-back")) &&
            log.isEnabled(LogLevel::info)) {
            log.info("System resolver UDP declined: this kernel holds the socket's use count on a decline "
                     "(SystemDNSPassThroughPolicy)");
        }
        return false;
    }
    if ((!environment_.shouldLogNoisy || environment_.shouldLogNoisy("system-dns-pass-through")) &&
        log.isEnabled(LogLevel::info)) {
        log.info("System resolver UDP accepted and relayed direct rather than declined (SystemDNSPassThroughPolicy)");
    }
    environment_.startSystemResolverSession(flow);
    return true;
}

// The tests run in order and the first that fits names the reason. On 15.4, port 53 inside a wake
// window is therefore declinedDNS, and port 123 from a socket that meets the IPv6 test is
// ipv6Socket. An absent or unreadable port equals neither number, so both port tests simply fail.
std::optional<UDPPassThroughReason> UDPPassThroughPolicy::reasonFor(const UDPFlow& flow, Token token,
                                                                    std::string_view signing, const Endpoint& initial,
                                                                    bool inWakeWindow) const {
    std::optional<std::int64_t> port;
    if (initial) port = NewFlowIntake::parsePort(initial->port);
    const auto remoteHostname = flow ? flow->remoteHostname() : std::nullopt;
    const auto& version = environment_.version;

    if (port == 53 && isLate15()) return UDPPassThroughReason::declinedDNS;
    if (inWakeWindow && token.size() >= 24 && environment_.connectedSocketNearWake) {
        const auto finding = environment_.connectedSocketNearWake(flow, token, signing, initial);
        // A search that was cut short counts like a found socket, so an unfinished answer leads to
        // relaying and not to a decline.
        if (finding == ConnectedSocketFinding::owns || finding == ConnectedSocketFinding::cutShort) {
            return UDPPassThroughReason::wakeWindow;
        }
    }
    const bool hostIsName = remoteHostname && isHostName(*remoteHostname);
    const bool nativeIPv6 = initial && isNativeIPv6Address(initial->hostname);
    // Holds for 26.6.1 and for 27.0.0, but not for 26.6.2 or 27.0.1.
    const bool ipv6TestApplies = version < SystemVersion{26, 6, 2} || version == SystemVersion{27, 0, 0};
    // The owner search comes last in the condition, so it runs only once the destination and the
    // version have let the flow through.
    if (!hostIsName && !nativeIPv6 && ipv6TestApplies && environment_.findUDPSocketOwner &&
        environment_.findUDPSocketOwner(flow, token, signing)) {
        return UDPPassThroughReason::ipv6Socket;
    }
    if (port == 123 && isLate15()) return UDPPassThroughReason::declinedNTP;
    if (token.size() >= 24 && environment_.processGone) {
        // The word is unsigned but the pid is signed: FFFFFFFF becomes -1. Zero and negative
        // values are dropped before the hook is asked.
        const auto pid = static_cast<std::int32_t>(*udpPolicyTokenWord(token, 5));
        if (pid > 0 && environment_.processGone(pid)) return UDPPassThroughReason::exitedSender;
    }
    return std::nullopt;
}

bool UDPPassThroughPolicy::passThroughOrDecline(const UDPFlow& flow, Token token, std::string_view signing,
                                                std::string_view label, const Endpoint& initial) {
    // Asked once, so the reason and the wake-window counters below rest on the same answer.
    const bool inWake = environment_.inWakeWindow && environment_.inWakeWindow();
    auto reason = reasonFor(flow, token, signing, initial, inWake);
    // Dropping the reason sends the flow down the decline path, where it is counted like any other
    // decline. It also guarantees that the session hook is set when it is called at the end.
    if (!environment_.startPassThroughSession) reason.reset();
    const auto& log = PubLog::flow();
    if (!reason) {
        // The level is tested first, so the census line is built only when debug logging will take
        // it.
        if (log.isEnabled(LogLevel::debug) && environment_.declineCensusLine) {
            log.debug(environment_.declineCensusLine(flow, token, signing, initial));
        }
        if (environment_.recordDecline) {
            // An unsigned sender's empty identifier is counted as a source of its own.
            const auto summary = environment_.recordDecline(std::optional<std::string_view>(signing));
            if (summary) log.info(*summary);
        }
        // Counts declines of any cause within the window. On the relayed side only the wakeWindow
        // reason is counted, so a DNS flow relayed during a wake adds to neither counter.
        if (inWake && environment_.wakeWindowDeclined) environment_.wakeWindowDeclined();
        return false;
    }

    if (*reason == UDPPassThroughReason::wakeWindow && environment_.wakeWindowRelayed) environment_.wakeWindowRelayed();
    const std::string key = throttleKeyPrefix(*reason) + std::string(label);
    if ((!environment_.shouldLogNoisy || environment_.shouldLogNoisy(key)) && log.isEnabled(LogLevel::info)) {
        const std::string sender = auditTokenSenderText(token);
        const std::string endpoint = initial ? initial->hostname + ":" + initial->port : std::string("?");
        const std::string app(label);
        std::string text;
        switch (*reason) {
        case UDPPassThroughReason::declinedDNS:
            text = "UDP to port 53 from " + app +
                   " accepted and relayed direct rather than declined (SystemDNSPassThroughPolicy, #54); sender " + sender;
            break;
        case UDPPassThroughReason::declinedNTP:
            text = "UDP to port 123 from " + app +
                   " accepted and relayed direct rather than declined (DeclinedUDPRelay, #54); sender " + sender;
            break;
        case UDPPassThroughReason::wakeWindow:
            text = "UDP to " + endpoint + " from a connected socket of " + app +
                   " accepted and relayed direct rather than declined (WakeWindow, #54: a decline near a wake "
                   "reconnects it); sender " +
                   sender;
            break;
        case UDPPassThroughReason::ipv6Socket:
            text = "UDP to " + endpoint + " from an unconnected IPv6 socket of " + app +
                   " accepted and relayed direct rather than declined (DeclinedUDPRelay: a decline loses it); sender " +
                   sender;
            break;
        case UDPPassThroughReason::exitedSender: {
            // Reads the same word that reasonFor tested. That reason arises only with at least 24
            // bytes, so the zero merely keeps the expression valid for shorter tokens.
            const auto pid = token.size() >= 24 ? static_cast<std::int32_t>(*udpPolicyTokenWord(token, 5)) : 0;
            text = "UDP to " + endpoint + " from pid " + std::to_string(pid) + " (" + app +
                   "), which has exited, accepted and relayed direct rather than declined (DeclinedUDPRelay: a "
                   "decline loses it); sender " +
                   sender;
            break;
        }
        }
        log.info(text);
    }
    std::optional<std::uint32_t> group;
    if (token.size() >= 32) {
        const auto gid = *udpPolicyTokenWord(token, 2);
        // Only group ids from 501 up are passed on: 501 is given to the session, 20 is not. A
        // token under 32 bytes gives no group either.
        if (gid >= 501) group = gid;
    }
    // The identifier and the token are views of the caller's memory, so the session is handed
    // copies that own their bytes.
    environment_.startPassThroughSession(flow, std::string(signing), sessionLabel(*reason),
                                         Bytes(token.begin(), token.end()), initial, group);
    return true;
}

} // namespace muvelo
