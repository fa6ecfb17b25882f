#include "extension/provider/DeclinedUDPCensus.h"

#include "extension/identity/AppIdentifier.h"
#include "platform/runtime/Clock.h"
#include "shared/network/AddressClasses.h"

#include <charconv>

namespace muvelo {

DeclinedUDPCensusSources DeclinedUDPCensusSources::live(const SenderIdentity& sender) {
    DeclinedUDPCensusSources sources;
    sources.executablePath = [](std::span<const std::uint8_t> token) { return auditTokenExecutablePath(token); };
    sources.census = [&sender](std::int32_t pid, std::uint16_t port) { return sender.countUDPSockets(pid, port); };
    sources.uptimeNanoseconds = [] {
        auto since = platform::runtime::Clock::system().uptimeNow().time_since_epoch();
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    };
    return sources;
}

std::string declinedUDPDestinationText(const std::optional<platform::provider::HostEndpoint>& destination) {
    if (!destination) return "no initial destination";
    // A host that is neither literal is a name, not IPv6.
    const std::string& host = destination->hostname;
    const char* kind = ipv4AddressValue(host) ? "IPv4" : ipv6AddressBytes(host) ? "IPv6" : "name";
    return std::string(kind) + ":" + destination->port;
}

std::string declinedUDPCensusLine(const DeclinedUDPFlowFacts& flow, const DeclinedUDPCensusSources& sources) {
    std::string app = flow.bundleID;
    if (app.empty()) app = sources.executablePath(flow.auditToken).value_or("");
    if (app.empty()) app = "unknown";
    bool dialled = flow.remoteHostname && !flow.remoteHostname->empty();
    std::string head = "Declined UDP census: [" + app + "] to " + declinedUDPDestinationText(flow.initialDestination) +
                       ", dialled name " + (dialled ? "yes" : "no");
    if (flow.auditToken.size() < 24) return head + ", no audit token";
    std::int32_t pid = auditTokenPID(flow.auditToken);
    std::uint16_t localPort = 0;
    if (flow.localEndpoint) {
        const std::string& text = flow.localEndpoint->port;
        std::uint16_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size() && !text.empty()) localPort = value;
    }
    std::uint64_t start = sources.uptimeNanoseconds();
    UDPSocketCensus census = sources.census(pid, localPort);
    std::uint64_t micros = (sources.uptimeNanoseconds() - start) / 1000;
    std::string tail = " (pid " + std::to_string(pid) + ", read in " + std::to_string(micros) + " \u00B5s)";
    std::string prefix = head + ", local port " + std::to_string(localPort) + ": ";
    if (census.counted)
        return prefix + std::to_string(census.bound) + " UDP sockets, " + std::to_string(census.connected) + " connected" + tail;
    return prefix + SenderIdentity::searchFailureDescription(census.failure.value_or(SocketSearchFailure::unreadable())) + tail;
}

} // namespace muvelo
