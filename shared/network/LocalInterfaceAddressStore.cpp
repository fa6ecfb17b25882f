/*
 * Turns address texts into bytes and back, so that different spellings of one address compare
 * equal, and builds snapshots of this machine's addresses and private networks on top of that. A
 * snapshot comes from the system's interface list or from given texts; both ways end in one
 * constructor that canonicalises, applies the exclusions and drops duplicates. The store keeps one
 * snapshot under lock_: a refresh captures without the lock and then swaps it in, while queries
 * parse their host outside the lock. Until a refresh has stored something, the store answers from
 * an empty snapshot.
 */
#include "shared/network/LocalInterfaceAddressStore.h"

#include "platform/net/Interface.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/network/AddressClasses.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace muvelo {

namespace {

// Spelled out instead of calling std::isspace, so the locale has no say and a negative char is
// harmless.
bool localAddressIsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result points into the caller's text and must not outlive it.
std::string_view localAddressTrimmed(std::string_view text) {
    while (!text.empty() && localAddressIsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && localAddressIsSpace(text.back())) text.remove_suffix(1);
    return text;
}

// A copy of a socket address's address bytes as the interface list gives them: bytes past the
// length the entry carries count as zero.
Bytes localAddressBytesWithin(const Bytes& bytes, std::uint8_t socketLength, int family) {
    std::size_t offset = family == AF_INET ? 4 : 8;  // sin_addr / sin6_addr within the socket address
    std::size_t full = family == AF_INET ? 4 : 16;
    Bytes result(full, 0);
    // The comparison comes first because the subtraction is unsigned and would wrap for a short
    // length. An IPv4 netmask entry of length 7 carries 7 - 4 = 3 address bytes, and the fourth
    // stays zero.
    std::size_t available = socketLength > offset ? std::min<std::size_t>(socketLength - offset, full) : 0;
    std::copy_n(bytes.begin(), std::min(available, bytes.size()), result.begin());
    return result;
}

} // namespace

std::string bareAddressText(std::string_view host) {
    std::string_view text = localAddressTrimmed(host);
    // Brackets go before the zone, so "[fe80::1%en0]" becomes "fe80::1%en0" and then "fe80::1".
    // They are removed only as a pair around the whole text.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
    return std::string(text);
}

std::optional<std::string> canonicalIPAddressText(std::string_view host) {
    std::string bare = bareAddressText(host);
    if (auto v4 = ipv4AddressValue(bare)) {
        std::uint32_t value = *v4;
        // The highest byte goes first, which is network order: 0x0A000005 gives 10, 0, 0, 5.
        return ipAddressText(Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
    }
    // A mapped literal keeps its 16 bytes here, unlike in ipAddressBytes, so its text stays
    // distinct from that of the plain IPv4 address.
    if (auto v6 = ipv6AddressBytes(bare)) return ipAddressText(Bytes(v6->begin(), v6->end()));
    return std::nullopt;
}

std::optional<Bytes> ipAddressBytes(std::string_view host) {
    std::string bare = bareAddressText(host);
    if (auto v4 = ipv4AddressValue(bare)) {
        std::uint32_t value = *v4;
        return Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                     static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    }
    auto v6 = ipv6AddressBytes(bare);
    if (!v6) return std::nullopt;
    // The last four of the 16 bytes are the embedded IPv4 address. Cutting to them lets a mapped
    // host match IPv4 networks, which are compared by length first.
    if (ipv6MappedIPv4(*v6)) return Bytes(v6->begin() + 12, v6->end());
    return Bytes(v6->begin(), v6->end());
}

std::optional<std::string> ipAddressText(const Bytes& bytes) {
    // Large enough for the longest IPv6 text with its terminator, and so for IPv4 too.
    char text[INET6_ADDRSTRLEN] = {};
    if (bytes.size() == 4) {
        in_addr address{};
        std::memcpy(&address, bytes.data(), 4);
        if (!inet_ntop(AF_INET, &address, text, sizeof text)) return std::nullopt;
        return std::string(text);
    }
    if (bytes.size() == 16) {
        in6_addr address{};
        std::memcpy(&address, bytes.data(), 16);
        if (!inet_ntop(AF_INET6, &address, text, sizeof text)) return std::nullopt;
        return std::string(text);
    }
    return std::nullopt;
}

std::optional<int> prefixLengthOfNetmask(const Bytes& netmask) {
    int length = 0;
    std::size_t i = 0;
    while (i < netmask.size() && netmask[i] == 0xFF) {
        length += 8;
        ++i;
    }
    if (i == netmask.size()) return length;
    std::uint8_t boundary = netmask[i];
    // Or-ing with the value less one fills the zeros below the lowest set bit, so only an unbroken
    // run of leading ones gives 0xFF. 0xFE | 0xFD is 0xFF and passes; 0xFA | 0xF9 is 0xFB and
    // fails.
    if (static_cast<std::uint8_t>(boundary | static_cast<std::uint8_t>(boundary - 1)) != 0xFF && boundary != 0)
        return std::nullopt;
    for (std::uint8_t bits = boundary; bits & 0x80; bits = static_cast<std::uint8_t>(bits << 1)) ++length;
    for (++i; i < netmask.size(); ++i)
        if (netmask[i] != 0) return std::nullopt;
    return length;
}

std::optional<LocalInterfaceAddressSnapshot::LinkNetwork>
LocalInterfaceAddressSnapshot::LinkNetwork::make(const Bytes& address, int prefixLength) {
    int bits = static_cast<int>(address.size()) * 8;
    if (prefixLength < 0 || prefixLength > bits) return std::nullopt;
    if (prefixLength < (address.size() == 4 ? 16 : 64)) return std::nullopt;
    Bytes network = address;
    for (std::size_t i = 0; i < network.size(); ++i) {
        int keep = std::clamp(prefixLength - static_cast<int>(i) * 8, 0, 8);
        network[i] &= static_cast<std::uint8_t>(0xFF00u >> keep);
    }
    auto text = ipAddressText(network);
    // Testing the cleared address is enough for IPv4: no private range has a prefix longer than
    // 16, and wider networks were refused above, so the whole network lies on one side.
    if (!text || !isPrivateNetworkAddress(*text)) return std::nullopt;
    return LinkNetwork{std::move(network), prefixLength};
}

LocalInterfaceAddressSnapshot::LocalInterfaceAddressSnapshot(const std::vector<std::string>& addressTexts,
                                                             std::vector<LinkNetwork> networks,
                                                             const std::vector<std::string>& excluding) {
    // Exclusions are canonicalised like the addresses, so spelling does not matter, and texts that
    // are not literals are dropped. They act on addresses only; the link networks are kept.
    std::unordered_set<std::string> excluded;
    for (const std::string& text : excluding)
        if (auto canonical = canonicalIPAddressText(text)) excluded.insert(std::move(*canonical));
    for (const std::string& text : addressTexts)
        if (auto canonical = canonicalIPAddressText(text); canonical && !excluded.contains(*canonical))
            addresses.insert(std::move(*canonical));
    for (LinkNetwork& network : networks)
        if (std::find(linkNetworks.begin(), linkNetworks.end(), network) == linkNetworks.end())
            linkNetworks.push_back(std::move(network));
}

LocalInterfaceAddressSnapshot LocalInterfaceAddressSnapshot::fromTexts(const std::vector<std::string>& addressTexts,
                                                                       const std::vector<std::string>& networkTexts,
                                                                       const std::vector<std::string>& excluding) {
    std::vector<LinkNetwork> networks;
    for (const std::string& text : networkTexts) {
        auto slash = text.find('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) continue;
        std::string_view digits = std::string_view(text).substr(slash + 1);
        bool negative = false;
        // The sign is taken off by hand because std::from_chars does not accept a plus. "+24"
        // counts as 24, while "-24" becomes negative and is refused by make.
        if (digits.front() == '+' || digits.front() == '-') {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        int prefix = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // Parsing must use up every character, so "24x" is skipped, as is a number too large for
        // int.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) continue;
        auto bytes = ipAddressBytes(std::string_view(text).substr(0, slash));
        if (!bytes) continue;
        if (auto network = LinkNetwork::make(*bytes, negative ? -prefix : prefix)) networks.push_back(std::move(*network));
    }
    return LocalInterfaceAddressSnapshot(addressTexts, std::move(networks), excluding);
}

// The object is never deleted, so the reference stays valid even while other statics are destroyed
// at exit.
const LocalInterfaceAddressSnapshot& LocalInterfaceAddressSnapshot::empty() {
    static const LocalInterfaceAddressSnapshot* snapshot = new LocalInterfaceAddressSnapshot(fromTexts({}, {}, {}));
    return *snapshot;
}

LocalInterfaceAddressSnapshot LocalInterfaceAddressSnapshot::capture(const std::vector<std::string>& excluding) {
    std::vector<platform::net::InterfaceAddress> entries = platform::net::interfaceAddresses();
    if (entries.empty()) return empty();
    std::vector<std::string> addressTexts;
    std::vector<LinkNetwork> networks;
    for (const auto& entry : entries) {
        if (!(entry.flags & IFF_UP) || entry.address.empty()) continue;
        if (entry.family != AF_INET && entry.family != AF_INET6) continue;
        auto text = ipAddressText(entry.address);
        if (!text) continue;
        // Added before the checks on the interface kind, so loopback and point-to-point addresses
        // count as this machine's own although they give no link network.
        addressTexts.push_back(*text);
        // Passes only when the broadcast flag is set and the loopback and point-to-point flags are
        // both clear.
        if ((entry.flags & (IFF_BROADCAST | IFF_LOOPBACK | IFF_POINTOPOINT)) != IFF_BROADCAST) continue;
        if (entry.netmask.empty() || entry.addressLength == 0 || entry.netmaskLength == 0) continue;
        Bytes address = localAddressBytesWithin(entry.address, entry.addressLength, entry.family);
        Bytes netmask = localAddressBytesWithin(entry.netmask, entry.netmaskLength, entry.family);
        auto prefix = prefixLengthOfNetmask(netmask);
        if (!prefix) continue;
        if (auto network = LinkNetwork::make(address, *prefix)) networks.push_back(std::move(*network));
    }
    return LocalInterfaceAddressSnapshot(addressTexts, std::move(networks), excluding);
}

bool LocalInterfaceAddressSnapshot::containsOnLink(std::string_view host) const {
    if (linkNetworks.empty()) return false;
    auto bytes = ipAddressBytes(host);
    if (!bytes) return false;
    for (const LinkNetwork& link : linkNetworks) {
        // Lengths tell the families apart; an IPv4 host is never held against an IPv6 network.
        if (link.network.size() != bytes->size()) continue;
        int remaining = link.prefixLength;
        bool matches = true;
        for (std::size_t i = 0; i < bytes->size() && remaining > 0 && matches; ++i, remaining -= 8) {
            if (remaining >= 8) {
                matches = link.network[i] == (*bytes)[i];
            } else {
                auto mask = static_cast<std::uint8_t>(0xFF00u >> remaining);
                matches = (link.network[i] & mask) == ((*bytes)[i] & mask);
            }
        }
        if (matches) return true;
    }
    return false;
}

LocalInterfaceAddressStore::LocalInterfaceAddressStore(Capture capture)
    : capture_(std::move(capture)) {
    state_.snapshot = LocalInterfaceAddressSnapshot::empty();
}

LocalInterfaceAddressStore::RefreshResult LocalInterfaceAddressStore::refresh(std::optional<std::vector<std::string>> excluding) {
    std::vector<std::string> excluded;
    std::uint64_t mine = 0;
    {
        std::lock_guard guard(lock_);
        if (excluding) state_.excludedAddresses = std::move(*excluding);
        excluded = state_.excludedAddresses;
        // Numbers this refresh. If one takes 1 and a second takes 2 before the first has captured,
        // the first finds 2 on its return and drops its result, however late it comes.
        mine = ++state_.generation;  // unsigned: wraps around
    }
    // Runs without the lock, so queries go on against the old snapshot during a slow capture. If
    // it throws, that snapshot stays, but the new exclusions and number remain.
    LocalInterfaceAddressSnapshot captured = capture_(excluded);
    std::lock_guard guard(lock_);
    bool replaced = state_.generation == mine && !captured.addresses.empty();
    if (replaced) state_.snapshot = std::move(captured);
    // The counts describe the snapshot now held, even when this capture was dropped.
    return {state_.snapshot.addresses.size(), state_.snapshot.linkNetworks.size(), replaced};
}

LocalInterfaceAddressSnapshot LocalInterfaceAddressStore::currentSnapshot() const {
    std::lock_guard guard(lock_);
    return state_.snapshot;
}

// Counts refreshes started, including those whose capture was not stored.
std::uint64_t LocalInterfaceAddressStore::generation() const {
    std::lock_guard guard(lock_);
    return state_.generation;
}

bool LocalInterfaceAddressStore::holdsAddress(std::string_view host) const {
    std::string_view trimmed = localAddressTrimmed(host);
    if (trimmed.empty()) return false;
    auto canonical = canonicalIPAddressText(trimmed);
    if (!canonical) return false;
    std::lock_guard guard(lock_);
    return state_.snapshot.addresses.contains(*canonical);
}

// Localhost names and loopback literals are settled first, so they hold even with an empty
// snapshot.
bool LocalInterfaceAddressStore::isThisMac(std::string_view host) const {
    if (NonProxyableNetworks::isLocalhostName(host)) return true;
    return holdsAddress(host);
}

bool LocalInterfaceAddressStore::containsOnLink(std::string_view host) const {
    // The test runs on a copy so the lock is never held while parsing.
    return currentSnapshot().containsOnLink(host);
}

std::set<std::uint16_t> LocalInterfaceAddressStore::localProxyPorts(const std::vector<const ProxyProfileDTO*>& proxies) const {
    // The qualifier is needed: inside the class the plain name finds this member, which takes one
    // argument.
    return muvelo::localProxyPorts(proxies, *this);
}

std::set<std::uint16_t> localProxyPorts(const std::vector<const ProxyProfileDTO*>& proxies,
                                        const LocalInterfaceAddressStore& store) {
    std::set<std::uint16_t> ports;
    auto consider = [&](const ProxyProfileDTO& proxy) {
        // Checked before the cast to 16 bits, which would turn 65536 into 0.
        if (proxy.port < 1 || proxy.port > 65535) return;
        if (NonProxyableNetworks::isLocalhostName(proxy.host) || store.holdsAddress(proxy.host))
            ports.insert(static_cast<std::uint16_t>(proxy.port));
    };
    for (const ProxyProfileDTO* proxy : proxies) {
        if (!proxy) continue;
        consider(*proxy);
        // The download server is judged by its own host and port, so it can add a port even when
        // the main host is elsewhere.
        if (auto download = proxy->xhttpDownloadProfile()) consider(*download);
    }
    return ports;
}

} // namespace muvelo
