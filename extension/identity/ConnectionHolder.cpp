/*
 * Finds the processes behind a connection by joining two views of the system: each process's
 * descriptors give socket inodes, and a socket table read once per scan gives the state and
 * addresses for an inode. Addresses are compared as 16 bytes, so IPv4 and IPv6 share one path. A
 * scan that runs out of time reports itself inconclusive instead of giving a partial answer.
 */
#include "extension/identity/ConnectionHolder.h"

#include "platform/runtime/Clock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>

namespace muvelo {

std::optional<ConnectionHolder::Destination> ConnectionHolder::Destination::parse(std::string_view host,
                                                                                   std::uint16_t port) {
    // "fe80::1%eth0" is read as "fe80::1", so the interface plays no part in comparisons.
    const auto zone = host.find('%');
    if (zone != std::string_view::npos) host = host.substr(0, zone);
    if (host.empty() || host.size() > 64) return std::nullopt;
    const std::string text(host);
    Destination destination;
    destination.port = port;
    std::uint8_t v4[4];
    if (::inet_pton(AF_INET, text.c_str(), v4) == 1) {
        destination.address[10] = 0xff;
        destination.address[11] = 0xff;
        std::copy(v4, v4 + 4, destination.address.begin() + 12);
        return destination;
    }
    if (::inet_pton(AF_INET6, text.c_str(), destination.address.data()) == 1) return destination;
    return std::nullopt;
}

// Covers the same fields as the equality, so equal destinations hash alike; overflow merely wraps.
std::size_t ConnectionHolder::DestinationHash::operator()(const Destination& destination) const noexcept {
    std::size_t h = destination.address.size();
    for (std::uint8_t b : destination.address) h = h * 131 + b;
    return h * 131 + destination.port;
}

ConnectionHolder::Sources ConnectionHolder::systemSources() {
    Sources sources;
    sources.sockets = [] { return platform::system::SocketTable::read(); };
    sources.uptimeNanoseconds = [] {
        return static_cast<std::uint64_t>(
            platform::runtime::Clock::system().now(platform::runtime::ClockKind::uptime).count());
    };
    return sources;
}

std::optional<std::vector<ConnectionHolder::ProcessID>> ConnectionHolder::processIDs(const Sources& sources) {
    auto listing = sources.table->processIDs();
    // The calling process is itself running, so an empty list means a failed read, not an idle
    // system.
    if (listing.processIDs.empty()) return std::nullopt;
    return std::move(listing.processIDs);
}

ConnectionHolder::ScanOutcome ConnectionHolder::findHolders(ProcessID ownPID, const Destination& destination,
                                                            const Sources& sources, const std::optional<Destination>& appEnd) {
    using platform::system::SocketInfo;
    const auto list = processIDs(sources);
    if (!list) return ScanOutcome{ScanOutcome::Kind::inconclusive, {}, "the process list could not be read"};
    // Set before the socket table is read, so that read counts towards the 100 ms.
    const std::uint64_t deadline = sources.uptimeNanoseconds() + budgetNanoseconds;
    const platform::system::SocketTable sockets = sources.sockets();
    std::vector<ProcessID> holders;
    const std::size_t n = list->size();
    for (std::size_t i = 0; i < n; ++i) {
        const ProcessID pid = (*list)[i];
        if (pid <= 0 || pid == ownPID) continue;
        // Holders found so far are dropped: a partial list could pass for the complete one.
        if (sources.uptimeNanoseconds() > deadline)
            return ScanOutcome{ScanOutcome::Kind::inconclusive, {},
                               "the scan took over 100 ms, " + std::to_string(i) + " of " + std::to_string(n) +
                                   " processes read"};
        const auto descriptors = sources.table->descriptors(pid);
        // A process whose descriptors cannot be had, for instance because it has ended, is passed
        // over and does not fail the scan.
        if (!descriptors) continue;
        // The clock is not read inside this loop, so the limit is what bounds the work for one
        // process.
        const std::size_t examined = std::min(descriptors->size(), descriptorLimit);
        for (std::size_t d = 0; d < examined; ++d) {
            const auto& entry = (*descriptors)[d];
            if (entry.type != platform::system::DescriptorEntry::typeSocket) continue;
            const SocketInfo* info = sockets.find(entry.socketInode);
            if (info == nullptr) continue;
            if (!(info->kind == SocketInfo::kindTCP ||
                  (info->kind == SocketInfo::kindInternet && info->protocol == IPPROTO_TCP)))
                continue;
            if ((info->addressFlags & (SocketInfo::usesIPv4 | SocketInfo::usesIPv6)) == 0) continue;
            if (appEnd) {
                // Only the local end is compared here, not the destination. A listener can have
                // the same address and port, so it is ruled out by its state.
                if (info->tcpState == SocketInfo::listen || info->localAddress != appEnd->address ||
                    info->localPortHostOrder() != appEnd->port)
                    continue;
                holders.push_back(pid);
                // One match settles the process, so a pid is listed once even if several of its
                // descriptors lead to the socket.
                break;
            }
            // Without an app end, only a socket still connecting counts; an established connection
            // to the same destination is ignored.
            if ((info->state & SocketInfo::stateConnecting) == 0 || (info->state & SocketInfo::stateConnected) != 0)
                continue;
            if (info->foreignAddress == destination.address && info->foreignPortHostOrder() == destination.port) {
                holders.push_back(pid);
                break;
            }
        }
    }
    if (holders.empty()) return ScanOutcome{};
    // Several processes can share a socket, for example after a fork; sorting makes the result
    // independent of the listing order.
    std::sort(holders.begin(), holders.end());
    return ScanOutcome{ScanOutcome::Kind::found, std::move(holders), {}};
}

} // namespace muvelo
