#include "extension/provider/ClaimedUDPNetworks.h"

#include "shared/network/AddressClasses.h"

#include <cstdio>
#include <set>

namespace muvelo {

namespace {

std::string claimedIPv6GroupText(unsigned group) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", group);
    return std::string(text) + "::";
}

} // namespace

const std::vector<ClaimedUDPNetworks::Network>& ClaimedUDPNetworks::ipv4() {
    static const std::vector<Network>* list = [] {
        auto* networks = new std::vector<Network>;
        auto add = [&](unsigned octet, int prefix) { networks->push_back({std::to_string(octet) + ".0.0.0", prefix}); };
        for (int p = 1; p <= 8; ++p) {
            unsigned first = 1u << (8 - p);
            if (first == 64) {
                // 64.0.0.0/2 holds 127.0.0.0/8: take the blocks beside the path down to it instead.
                for (unsigned q = 3, base = 64; q <= 8; ++q) {
                    add(base, static_cast<int>(q));
                    base += 1u << (8 - q);
                }
                continue;
            }
            add(first, p);
        }
        return networks;
    }();
    return *list;
}

const std::vector<ClaimedUDPNetworks::Network>& ClaimedUDPNetworks::ipv6() {
    static const std::vector<Network>* list = [] {
        auto* networks = new std::vector<Network>;
        for (int p = 1; p <= 16; ++p) {
            unsigned first = 1u << (16 - p);
            if (first == 0x8000) {
                // 8000::/1 holds fe80::/10: the blocks beside the path down to it, fe80::/10 dropped.
                for (unsigned q = 2, base = 0x8000; q <= 10; ++q) {
                    unsigned step = 1u << (16 - q);
                    unsigned target = 0xFE80;
                    bool targetInUpperHalf = (target & step) != 0;
                    unsigned sibling = targetInUpperHalf ? base : base + step;
                    networks->push_back({claimedIPv6GroupText(sibling), static_cast<int>(q)});
                    if (targetInUpperHalf) base += step;
                }
                continue;
            }
            networks->push_back({claimedIPv6GroupText(first), p});
        }
        return networks;
    }();
    return *list;
}

const std::vector<ClaimedUDPNetworks::Network>& ClaimedUDPNetworks::all() {
    static const std::vector<Network>* list = [] {
        auto* networks = new std::vector<Network>(ipv4());
        networks->insert(networks->end(), ipv6().begin(), ipv6().end());
        return networks;
    }();
    return *list;
}

std::vector<ClaimedUDPNetworks::Network> ClaimedUDPNetworks::linkLocalDNSServers(const std::vector<std::string>& servers) {
    std::vector<Network> networks;
    std::set<std::string> seen;
    for (const std::string& server : servers) {
        auto canonical = canonicalLinkLocalIPv6(server);
        if (canonical && seen.insert(*canonical).second) networks.push_back({*canonical, 128});
    }
    return networks;
}

const std::vector<AppleRealTimeRelay::Exclusion>& AppleRealTimeRelay::exclusions() {
    static const std::vector<Exclusion>* list = [] {
        auto* entries = new std::vector<Exclusion>;
        const std::pair<const char*, int> networks[] = {
            {"17.0.0.0", 8}, {"2403:300::", 32}, {"2620:149::", 32}, {"2a01:b740::", 32}};
        for (const auto& [address, prefix] : networks)
            for (int port = 3478; port <= 3497; ++port) entries->push_back({address, prefix, port});
        return entries;
    }();
    return *list;
}

} // namespace muvelo
