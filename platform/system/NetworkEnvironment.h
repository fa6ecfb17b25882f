#pragma once

// What the diagnostics report reads of this computer's network, written in the text forms its parsers
// take: the resolver listing ("resolver #N" blocks with "key : value" lines), the default route's
// interface ("interface: NAME"), the interface list (names separated by spaces) and the routing tables
// (columns Destination, Gateway, Flags, Netif). Every path is read below `root`, "" for this computer,
// so tests read a folder of their own. Reads are bounded; nothing here changes the machine.

#include "platform/foundation/Date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::system {

enum class AddressFamily { ipv4, ipv6 };

// /etc/resolv.conf, or systemd-resolved's upstream list when the file names only its local stub; none
// when neither can be read.
std::optional<std::string> resolverListingText(const std::string& root = "");
// The resolver listing of one resolv.conf text.
std::string resolverListingOf(const std::string& resolvConf);

// The interface of the default route with the lowest metric; none without a default route.
std::optional<std::string> defaultRouteInterfaceText(AddressFamily family, const std::string& root = "");
// Every network interface's name, separated by spaces; none when they cannot be listed.
std::optional<std::string> interfaceListText(const std::string& root = "");
// The interfaces of a tunnel kind: tun devices, WireGuard and other links without a hardware address,
// and PPP links.
std::vector<std::string> tunnelInterfaceNames(const std::string& root = "");
// A route that takes all of a family's traffic: the default route, or one of the two halves of the
// address space (0.0.0.0/1 and 128.0.0.0/1, ::/1 and 8000::/1) that full tunnels install beside it.
struct WideRoute {
    enum class Span { whole, lowerHalf, upperHalf };
    AddressFamily family = AddressFamily::ipv4;
    Span span = Span::whole;
    std::string interfaceName;
    friend bool operator==(const WideRoute&, const WideRoute&) = default;
};
// The routes that are up and not rejecting, in table order (IPv4 first); empty when none can be read.
std::vector<WideRoute> wideRoutes(const std::string& root = "");
// The kernel's routing table of the family in columns; none when it cannot be read.
std::optional<std::string> routingTableText(AddressFamily family, const std::string& root = "");

struct FolderItem {
    std::string name;
    bool isFolder = false;
    bool attributesRead = false;
    std::optional<std::int64_t> size;
    std::optional<Date> modified;
};
// A folder's direct contents, hidden ones included, links not followed; none when it cannot be read.
std::optional<std::vector<FolderItem>> listFolderItems(const std::string& path, std::size_t limit = 4096);

} // namespace muvelo::platform::system
