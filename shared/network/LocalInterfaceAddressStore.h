#pragma once

// This machine's own addresses and the private networks it is attached to, and the one way
// addresses are compared as text (parsed and rendered again).

#include "platform/foundation/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace muvelo {

struct ProxyProfileDTO;

// Trimmed; "[...]" unwrapped; a zone after "%" cut. Letter case is kept.
std::string bareAddressText(std::string_view host);
// The literal rendered again by the system ("FE80::0001" -> "fe80::1"); none for a name.
std::optional<std::string> canonicalIPAddressText(std::string_view host);
// 4 bytes for IPv4 (also for an IPv4-mapped IPv6 literal), 16 for IPv6; none for a name.
std::optional<Bytes> ipAddressBytes(std::string_view host);
// The text of 4 or 16 address bytes; none for any other length.
std::optional<std::string> ipAddressText(const Bytes& bytes);
// Contiguous netmasks only: 255.255.254.0 -> 23; 255.0.255.0 -> none.
std::optional<int> prefixLengthOfNetmask(const Bytes& netmask);

struct LocalInterfaceAddressSnapshot {
    struct LinkNetwork {
        Bytes network;  // every bit after the prefix cleared
        int prefixLength = 0;

        // Only private networks no wider than /16 (IPv4) or /64 (IPv6).
        static std::optional<LinkNetwork> make(const Bytes& address, int prefixLength);
        friend bool operator==(const LinkNetwork&, const LinkNetwork&) = default;
    };

    std::unordered_set<std::string> addresses;  // canonical texts
    std::vector<LinkNetwork> linkNetworks;      // no duplicates, first kept

    LocalInterfaceAddressSnapshot() = default;
    LocalInterfaceAddressSnapshot(const std::vector<std::string>& addressTexts, std::vector<LinkNetwork> networks,
                                  const std::vector<std::string>& excluding);
    // Network texts "address/prefix"; bad ones are skipped.
    static LocalInterfaceAddressSnapshot fromTexts(const std::vector<std::string>& addressTexts,
                                                   const std::vector<std::string>& networkTexts,
                                                   const std::vector<std::string>& excluding);

    static const LocalInterfaceAddressSnapshot& empty();
    // The addresses of every interface that is up, and the private networks of the broadcast ones.
    static LocalInterfaceAddressSnapshot capture(const std::vector<std::string>& excluding);

    bool containsOnLink(std::string_view host) const;
};

class LocalInterfaceAddressStore {
public:
    using Capture = std::function<LocalInterfaceAddressSnapshot(const std::vector<std::string>& excluding)>;

    struct RefreshResult {
        std::size_t addresses = 0;
        std::size_t linkNetworks = 0;
        bool replaced = false;
        friend bool operator==(const RefreshResult&, const RefreshResult&) = default;
    };

    explicit LocalInterfaceAddressStore(Capture capture = LocalInterfaceAddressSnapshot::capture);

    // A given list replaces the exclusions; none keeps them. Only the refresh started last may
    // store its capture, and a capture without any address never replaces the snapshot.
    RefreshResult refresh(std::optional<std::vector<std::string>> excluding = std::nullopt);
    LocalInterfaceAddressSnapshot currentSnapshot() const;
    bool isThisMac(std::string_view host) const;
    // Whether the canonical text of this (trimmed) host is one of the snapshot's addresses.
    bool holdsAddress(std::string_view host) const;
    bool containsOnLink(std::string_view host) const;
    std::uint64_t generation() const;

    // The proxies' ports (1 to 65535) served on this machine.
    std::set<std::uint16_t> localProxyPorts(const std::vector<const ProxyProfileDTO*>& proxies) const;

private:
    struct State {
        LocalInterfaceAddressSnapshot snapshot;
        std::vector<std::string> excludedAddresses;
        std::uint64_t generation = 0;
    };

    Capture capture_;
    mutable std::mutex lock_;
    State state_;
};

// The ports of the proxies (and their separate XHTTP download servers) served on this machine.
std::set<std::uint16_t> localProxyPorts(const std::vector<const ProxyProfileDTO*>& proxies,
                                        const LocalInterfaceAddressStore& store);

} // namespace muvelo
