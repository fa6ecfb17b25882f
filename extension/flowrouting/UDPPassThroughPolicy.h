#pragma once

// Which UDP flows the provider takes and relays directly, unchanged, instead of handing them back:
// on some kernels a declined UDP socket loses its datagrams or reconnects. What passes none of the
// tests is declined and counted.

#include "extension/flowrouting/NewFlowIntake.h"
#include "extension/udp/UDPHandBackChecks.h"
#include "platform/foundation/Bytes.h"
#include "platform/provider/AppProxyFlow.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

namespace SystemDNSPassThroughPolicy {
enum class Verdict { handBack, passThrough, notApplicable };
Verdict decide(std::string_view signingIdentifier, bool isUDP, int major, int minor);
} // namespace SystemDNSPassThroughPolicy

enum class UDPPassThroughReason { declinedDNS, wakeWindow, ipv6Socket, declinedNTP, exitedSender };
const char* throttleKeyPrefix(UDPPassThroughReason reason);
const char* sessionLabel(UDPPassThroughReason reason);

// "uid <euid>, gid <egid>", or "uid and gid unreadable" for a token under 32 bytes.
std::string auditTokenSenderText(std::span<const std::uint8_t> token);
// The text, cut at its first "%", is not empty and is no address literal.
bool isHostName(std::string_view text);
// The text, cut at its first "%", is an IPv6 literal that is not IPv4-mapped.
bool isNativeIPv6Address(std::string_view text);

class UDPPassThroughPolicy {
public:
    using Token = std::span<const std::uint8_t>;
    using UDPFlow = std::shared_ptr<platform::provider::AppProxyUDPFlow>;
    using Endpoint = std::optional<platform::provider::HostEndpoint>;

    struct Environment {
        SystemVersion version;
        // The window after a wake is open (and the system is one that needs it).
        std::function<bool()> inWakeWindow;
        std::function<ConnectedSocketFinding(const UDPFlow& flow, Token token, std::string_view signing,
                                             const Endpoint& initial)>
            connectedSocketNearWake;
        // The sender's socket is an unconnected IPv6 socket sending to IPv4.
        std::function<bool(const UDPFlow& flow, Token token, std::string_view signing)> findUDPSocketOwner;
        // The process is gone (no such process); empty: the lookup is not available here.
        std::function<bool(std::int32_t pid)> processGone;
        std::function<void(UDPFlow flow, std::string bundleID, std::string label, Bytes token, Endpoint initial,
                           std::optional<std::uint32_t> senderGroup)>
            startPassThroughSession;
        // The system resolver's session: built, registered and started.
        std::function<void(UDPFlow flow)> startSystemResolverSession;
        // Counts a decline; every 100th in all gives the census summary.
        std::function<std::optional<std::string>(std::optional<std::string_view> signing)> recordDecline;
        std::function<std::string(const UDPFlow& flow, Token token, std::string_view signing, const Endpoint& initial)>
            declineCensusLine;
        std::function<void()> wakeWindowRelayed;
        std::function<void()> wakeWindowDeclined;
        std::function<bool(std::string_view key)> shouldLogNoisy;

        std::vector<std::string> unsetHooks() const;
    };

    explicit UDPPassThroughPolicy(Environment environment);

    std::vector<std::string> unsetHooks() const { return environment_.unsetHooks(); }

    // The system resolver's own UDP: taken (true), handed back (false), or none: not its flow.
    std::optional<bool> systemResolver(const UDPFlow& flow, std::string_view signing);
    // A UDP flow the plan leaves: taken as a pass-through (true) or declined (false).
    bool passThroughOrDecline(const UDPFlow& flow, Token token, std::string_view signing, std::string_view label,
                              const Endpoint& initial);
    // The reason that takes the flow, or none.
    std::optional<UDPPassThroughReason> reasonFor(const UDPFlow& flow, Token token, std::string_view signing,
                                                  const Endpoint& initial, bool inWakeWindow) const;

private:
    bool isLate15() const;
    Environment environment_;
};

} // namespace muvelo
