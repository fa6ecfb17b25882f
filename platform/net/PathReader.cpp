/*
 * Builds one snapshot of the host's network path from three sources: the interface addresses, the
 * default routes of the kernel's main table and the resolver file. Interfaces are gathered first
 * and ordered by the metrics of the routes over them; the routes are then matched back to them to
 * settle IPv4 and IPv6 support and the gateways. No state is kept between calls. A source that
 * cannot be read counts as empty, so a failure shows as a less capable path, not as an error.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "platform/net/PathMonitor.h"
#include "platform/net/detail/InterfaceTypes.h"

namespace muvelo::platform::net {

namespace {

struct DefaultRoute {
    int family;
    unsigned interfaceIndex;
    uint32_t metric;
    std::string gateway;
};

// A route dump of a router with full tables runs to millions of routes: what is read within these
// bounds is used, the rest is left unread.
constexpr std::size_t routeDumpByteLimit = 4u << 20;
constexpr auto routeDumpDeadline = std::chrono::seconds(2);

// rta_len counts the attribute's own 4-byte header, so a 32-bit value needs a length of at least
// 8. The value is copied out with memcpy, which asks nothing of its alignment.
std::optional<std::uint32_t> routeAttributeNumber(const rtattr* attribute) {
    if (attribute->rta_len < RTA_LENGTH(sizeof(std::uint32_t))) return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, RTA_DATA(attribute), sizeof value);
    return value;
}

std::vector<DefaultRoute> defaultRoutes() {
    std::vector<DefaultRoute> routes;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return routes;
    struct {
        nlmsghdr header;
        rtmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.rtm_family = AF_UNSPEC;
    const timeval sendLimit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    if (send(fd, &request, request.header.nlmsg_len, 0) < 0) {
        close(fd);
        return routes;
    }
    const auto giveUp = std::chrono::steady_clock::now() + routeDumpDeadline;
    std::size_t readSoFar = 0;
    std::vector<char> buffer(1 << 16);
    for (bool done = false; !done && readSoFar < routeDumpByteLimit;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(giveUp - std::chrono::steady_clock::now());
        // Must come before the timeout is set, because a zero SO_RCVTIMEO means waiting forever.
        // With 1,500,000 microseconds left, the wait becomes 1 second and 500,000 microseconds.
        if (left.count() <= 0) break;
        const timeval wait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        readSoFar += static_cast<std::size_t>(n);
        // Lengths checked by hand: NLMSG_OK/NLMSG_NEXT mix signed and unsigned arithmetic.
        const auto size = static_cast<std::size_t>(n);
        for (std::size_t offset = 0; size - offset >= sizeof(nlmsghdr);) {
            auto* h = reinterpret_cast<nlmsghdr*>(buffer.data() + offset);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - offset) {
                done = true;
                break;
            }
            // Padding after the last message may be absent, so the step is capped at what remains:
            // with 45 bytes left, a length of 45 aligns to 48 but advances 45. Without the cap,
            // size - offset would wrap around to a huge value.
            offset += std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), size - offset);
            // An error reply ends the dump just as its normal end does; the routes gathered so far
            // are still returned.
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
            auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
            // A destination prefix of length 0 matches every address, which is what makes a route
            // a default one.
            if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) continue;
            DefaultRoute route{rt->rtm_family, 0, 0, {}};
            // rtm_table has only 8 bits; the RTA_TABLE attribute, when present, carries the full
            // table number and replaces it.
            uint32_t table = rt->rtm_table;
            int attributesLength = static_cast<int>(RTM_PAYLOAD(h));
            for (auto* a = RTM_RTA(rt); RTA_OK(a, attributesLength); a = RTA_NEXT(a, attributesLength)) {
                if (a->rta_type == RTA_OIF) route.interfaceIndex = routeAttributeNumber(a).value_or(0);
                else if (a->rta_type == RTA_PRIORITY) route.metric = routeAttributeNumber(a).value_or(0);
                else if (a->rta_type == RTA_TABLE) table = routeAttributeNumber(a).value_or(table);
                else if (a->rta_type == RTA_GATEWAY) {
                    const std::size_t addressSize = rt->rtm_family == AF_INET6 ? 16 : 4;
                    if (RTA_PAYLOAD(a) < addressSize) continue;
                    char text[INET6_ADDRSTRLEN] = {0};
                    inet_ntop(rt->rtm_family, RTA_DATA(a), text, sizeof text);
                    route.gateway = text;
                }
            }
            if (table == RT_TABLE_MAIN && route.interfaceIndex != 0) routes.push_back(route);
        }
    }
    close(fd);
    return routes;
}

// A line counts when it starts with the keyword after blanks, so a commented-out one does not; the
// address behind it is not looked at. A missing file gives false.
bool resolverConfigured() {
    std::ifstream in("/etc/resolv.conf");
    for (std::string line; std::getline(in, line);) {
        auto start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line.compare(start, 10, "nameserver") == 0) return true;
    }
    return false;
}

}  // namespace

Path readCurrentPath() {
    Path path;
    struct Candidate {
        Interface interface;
        bool v4 = false, v6 = false;
    };
    // Keyed by name because getifaddrs lists one entry per address: an interface with an IPv4 and
    // an IPv6 address becomes one candidate with both flags set.
    std::map<std::string, Candidate> candidates;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || !i->ifa_name) continue;
            if ((i->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING) || (i->ifa_flags & IFF_LOOPBACK)) continue;
            int family = i->ifa_addr->sa_family;
            bool usable = family == AF_INET;
            if (family == AF_INET6) {
                const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
                // A link-local address does not reach beyond its link, so it alone does not make
                // the interface a candidate.
                usable = !IN6_IS_ADDR_LINKLOCAL(a6) && !IN6_IS_ADDR_LOOPBACK(a6);
            }
            if (!usable) continue;
            auto& c = candidates[i->ifa_name];
            if (c.interface.name.empty())
                c.interface = Interface{i->ifa_name, if_nametoindex(i->ifa_name), interfaceTypeOf(i->ifa_name)};
            (family == AF_INET ? c.v4 : c.v6) = true;
        }
        freeifaddrs(list);
    }

    auto routes = defaultRoutes();
    std::map<unsigned, uint32_t> bestMetric;
    for (const auto& r : routes) {
        auto it = bestMetric.find(r.interfaceIndex);
        // An interface may have several default routes; the lowest metric wins, so 600 and 100
        // give 100.
        if (it == bestMetric.end() || r.metric < it->second) bestMetric[r.interfaceIndex] = r.metric;
    }
    std::vector<Candidate> ordered;
    for (auto& [name, c] : candidates) ordered.push_back(c);
    // Interfaces with a default route come first, then the lower metric, then the lower index.
    // With metric 600 for index 2, 100 for index 3 and no route for index 1, the order is 3, 2, 1.
    std::sort(ordered.begin(), ordered.end(), [&](const Candidate& a, const Candidate& b) {
        auto ma = bestMetric.find(a.interface.index), mb = bestMetric.find(b.interface.index);
        bool ra = ma != bestMetric.end(), rb = mb != bestMetric.end();
        if (ra != rb) return ra;
        if (ra && ma->second != mb->second) return ma->second < mb->second;
        return a.interface.index < b.interface.index;
    });
    for (const auto& c : ordered) path.availableInterfaces.push_back(c.interface);

    std::sort(routes.begin(), routes.end(), [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
    for (const auto& r : routes) {
        auto c = std::find_if(ordered.begin(), ordered.end(), [&](const Candidate& x) { return x.interface.index == r.interfaceIndex; });
        if (c == ordered.end()) continue;
        // A family needs both a default route and a usable address of that family on the same
        // interface: an IPv6 route over an interface holding just IPv4 adds nothing.
        if (r.family == AF_INET && c->v4) path.supportsIPv4 = true;
        if (r.family == AF_INET6 && c->v6) path.supportsIPv6 = true;
        if (!r.gateway.empty()) {
            auto gateway = Endpoint::hostPort(r.gateway, 0);
            if (std::find(path.gateways.begin(), path.gateways.end(), gateway) == path.gateways.end())
                path.gateways.push_back(gateway);
        }
    }
    path.status = path.supportsIPv4 || path.supportsIPv6 ? Path::Status::satisfied : Path::Status::unsatisfied;
    path.supportsDNS = resolverConfigured();
    return path;
}

}  // namespace muvelo::platform::net
