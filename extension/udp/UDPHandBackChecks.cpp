#include "extension/udp/UDPHandBackChecks.h"

#include "extension/identity/AppIdentifier.h"
#include "extension/identity/SenderIdentity.h"
#include "shared/logging/PubLog.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

namespace muvelo {

void UDPDeclineCensus::removeAll() {
    std::lock_guard guard(lock_);
    counts_.clear();
    total_ = 0;
}

std::optional<std::string> UDPDeclineCensus::record(std::optional<std::string_view> source) {
    std::lock_guard guard(lock_);
    const std::string_view key = source ? *source : std::string_view("unsigned");
    auto found = counts_.find(key);
    if (found == counts_.end()) found = counts_.emplace(std::string(key), 0).first;
    ++found->second;
    ++total_;
    if (total_ % reportEvery != 0) return std::nullopt;
    return reportLocked();
}

std::string UDPDeclineCensus::reportLocked() const {
    std::vector<std::pair<std::string_view, std::int64_t>> ranked(counts_.begin(), counts_.end());
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    // Built by appending: a literal before a temporary string trips g++ 12's -Wrestrict at -O3.
    std::string text = "UDP flows declined to the kernel this session: ";
    text.append(std::to_string(total_)).append(" \u2014 ");
    for (std::size_t i = 0; i < ranked.size() && i < sourcesListed; ++i) {
        if (i > 0) text += ", ";
        text.append(ranked[i].first);
        text.append(" ").append(std::to_string(ranked[i].second));
    }
    if (ranked.size() > sourcesListed) {
        text.append(" (+").append(std::to_string(ranked.size() - sourcesListed)).append(" more sources)");
    }
    return text;
}

UDPSenderSocketChecks::UDPSenderSocketChecks(Sources sources) : sources_(std::move(sources)) {}

std::optional<std::uint16_t> UDPSenderSocketChecks::port16(std::string_view text) {
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string UDPSenderSocketChecks::senderName(Token token, std::string_view signing) const {
    if (!signing.empty()) return std::string(signing);
    if (sources_.executablePath) {
        if (auto path = sources_.executablePath(token); path && !path->empty()) return *path;
    }
    return "unknown";
}

bool UDPSenderSocketChecks::letThrough(const std::string& key) const {
    return !sources_.shouldLogNoisy || sources_.shouldLogNoisy(key);
}

std::uint64_t UDPSenderSocketChecks::uptime() const {
    return sources_.uptimeNanoseconds ? sources_.uptimeNanoseconds() : 0;
}

namespace {

std::uint16_t udpCheckLocalPort(const UDPSenderSocketChecks::UDPFlowPtr& flow) {
    if (!flow || !flow->localEndpoint()) return 0;
    return UDPSenderSocketChecks::port16(flow->localEndpoint()->port).value_or(0);
}

std::string udpCheckMicros(std::uint64_t start, std::uint64_t end) {
    return std::to_string((end > start ? end - start : 0) / 1000) + " \u00B5s";
}

} // namespace

ConnectedSocketFinding UDPSenderSocketChecks::checkConnectedSocketNearWake(
    const UDPFlowPtr& flow, Token token, std::string_view signing,
    const std::optional<platform::provider::HostEndpoint>& initial) const {
    if (token.size() < 24 || sources_.identity == nullptr) return ConnectedSocketFinding::unreadable;
    const std::int32_t pid = auditTokenPID(token);
    const std::uint16_t localPort = udpCheckLocalPort(flow);
    const std::optional<std::uint16_t> remotePort = initial ? port16(initial->port) : std::nullopt;

    const std::uint64_t start = uptime();
    const SocketSearchOutcome outcome = sources_.identity->holdsConnectedUDPSocket(pid, localPort, remotePort);
    const std::uint64_t end = uptime();

    const std::string portText = remotePort ? std::to_string(*remotePort) : std::string("any");
    ConnectedSocketFinding finding = ConnectedSocketFinding::none;
    std::string description;
    const char* verdict = "none";
    switch (outcome.kind) {
    case SocketSearchOutcome::Kind::found:
        finding = ConnectedSocketFinding::owns;
        description = "connected to port " + portText;
        verdict = "owns";
        break;
    case SocketSearchOutcome::Kind::notFound:
        description = "none connected to port " + portText;
        break;
    case SocketSearchOutcome::Kind::inconclusive: {
        const auto failure = outcome.failure.value_or(SocketSearchFailure::unreadable());
        finding = failure.kind == SocketSearchFailure::Kind::truncated ? ConnectedSocketFinding::cutShort
                                                                        : ConnectedSocketFinding::unreadable;
        description = SenderIdentity::searchFailureDescription(failure);
        verdict = "inconclusive";
        break;
    }
    }
    const std::string key = std::string("connected-udp-check-").append(signing).append("-").append(verdict);
    if (letThrough(key) && PubLog::flow().isEnabled(LogLevel::info)) {
        PubLog::flow().info(std::string("[").append(senderName(token, signing)) + "] Connect check near a wake, local port " +
                            std::to_string(localPort) + " (pid " + std::to_string(pid) + "): " + description +
                            ", read in " + udpCheckMicros(start, end));
    }
    return finding;
}

bool UDPSenderSocketChecks::findUDPSocketOwner(const UDPFlowPtr& flow, Token token, std::string_view signing) const {
    if (token.size() < 24 || sources_.identity == nullptr) return false;
    const std::int32_t pid = auditTokenPID(token);
    const std::uint16_t localPort = udpCheckLocalPort(flow);

    const std::uint64_t start = uptime();
    const SocketSearchOutcome outcome = sources_.identity->holdsIPv4MappedUDPSocket(pid, localPort);
    const std::uint64_t end = uptime();

    const std::string head = std::string("[").append(senderName(token, signing)) + "] UDP socket on local port " +
                             std::to_string(localPort) + " (pid " + std::to_string(pid) + ")";
    if (outcome.kind == SocketSearchOutcome::Kind::inconclusive) {
        if (letThrough(std::string("ipv6-socket-inconclusive-").append(std::to_string(pid)))) {
            PubLog::flow().warning(
                head + " not found: " +
                SenderIdentity::searchFailureDescription(outcome.failure.value_or(SocketSearchFailure::unreadable())) +
                ", read in " + udpCheckMicros(start, end) + "; the flow is declined");
        }
        return false;
    }
    const bool found = outcome.kind == SocketSearchOutcome::Kind::found;
    const std::string key =
        std::string("ipv6-socket-check-").append(signing).append("-").append(found ? "true" : "false");
    if (letThrough(key) && PubLog::flow().isEnabled(LogLevel::info)) {
        PubLog::flow().info(head + ": " +
                            (found ? "IPv6, not connected, taken to IPv4" : "not an unconnected IPv6 one taken to IPv4") +
                            ", read in " + udpCheckMicros(start, end));
    }
    return found;
}

} // namespace muvelo
