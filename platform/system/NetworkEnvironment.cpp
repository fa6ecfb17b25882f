/*
 * Turns system files and folders into the plain text or small records the diagnostics use. Both
 * routing tables are parsed into the same RouteRow, from which the default interface, the wide
 * routes and the printed table are derived, so a change to the parsing shows in all three. No
 * state is kept: each call reads its files again. An unreadable source gives none or an empty
 * list, while a malformed routing line is merely dropped.
 */
#include "platform/system/NetworkEnvironment.h"

#include "platform/system/FileRead.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <sstream>

namespace muvelo::platform::system {

namespace {

constexpr std::size_t environmentFileLimit = 1u << 20;

// Runs of blanks count as one separator, so no field is empty, but a blank line gives no fields at
// all: callers check the size before indexing.
std::vector<std::string> whitespaceFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (in >> field) fields.push_back(field);
    return fields;
}

std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The whole text must be hex digits: "40" gives 64, while "0x40" stops at the x and gives none, as
// do an empty text and a value beyond 64 bits.
std::optional<std::uint64_t> hexNumber(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> readText(const std::string& path) {
    auto result = readFile(path, environmentFileLimit);
    if (!result) return std::nullopt;
    return std::move(*result.value);
}

// /proc/net/route keeps addresses in host byte order as hex.
std::string ipv4Text(std::uint32_t hostOrder) {
    in_addr address{};
    address.s_addr = hostOrder;
    std::array<char, INET_ADDRSTRLEN> text{};
    inet_ntop(AF_INET, &address, text.data(), text.size());
    return text.data();
}

// Takes the 32 digits without colons that /proc/net/ipv6_route uses. inet_ntop writes the
// compressed form, which callers rely on when they compare with "::" and "8000::".
std::optional<std::string> ipv6Text(const std::string& hex) {
    if (hex.size() != 32) return std::nullopt;
    in6_addr address{};
    for (std::size_t i = 0; i < 16; ++i) {
        const auto byte = hexNumber(hex.substr(i * 2, 2));
        if (!byte) return std::nullopt;
        address.s6_addr[i] = static_cast<std::uint8_t>(*byte);
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    inet_ntop(AF_INET6, &address, text.data(), text.size());
    return std::string(text.data());
}

int prefixLengthOfMask(std::uint32_t hostOrderMask) {
    return __builtin_popcount(hostOrderMask);
}

constexpr std::uint64_t routeUp = 0x1, routeGateway = 0x2, routeHost = 0x4, routeReject = 0x200;

// One row of either family's table. `address` and `prefix` repeat what `destination` shows so that
// wideRoutes can compare them without parsing text; `isDefault` implies `usable`.
struct RouteRow {
    std::string destination;
    std::string address; // the destination's address alone
    int prefix = 0;
    bool usable = false; // up and not rejecting
    std::string gateway;
    std::string flags;
    std::string interfaceName;
    std::uint64_t metric = 0;
    bool isDefault = false;
};

std::string flagLetters(std::uint64_t flags) {
    std::string letters;
    if (flags & routeUp) letters += 'U';
    if (flags & routeGateway) letters += 'G';
    if (flags & routeHost) letters += 'H';
    if (flags & routeReject) letters += 'R';
    return letters;
}

std::optional<std::vector<RouteRow>> ipv4Routes(const std::string& root) {
    const auto text = readText(root + "/proc/net/route");
    if (!text) return std::nullopt;
    std::vector<RouteRow> rows;
    const auto lines = textLines(*text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto f = whitespaceFields(lines[i]);
        if (f.size() < 8) continue;
        const auto destination = hexNumber(f[1]), gateway = hexNumber(f[2]), flags = hexNumber(f[3]),
                   metric = hexNumber(f[6]), mask = hexNumber(f[7]);
        if (!destination || !gateway || !flags || !mask) continue;
        RouteRow row;
        row.isDefault = *destination == 0 && *mask == 0 && (*flags & routeUp) && !(*flags & routeReject);
        row.address = ipv4Text(static_cast<std::uint32_t>(*destination));
        row.prefix = prefixLengthOfMask(static_cast<std::uint32_t>(*mask));
        row.usable = (*flags & routeUp) && !(*flags & routeReject);
        // The text depends on address and mask alone, so a rejecting default route is still
        // printed as "default" although `isDefault` is false.
        row.destination = *destination == 0 && *mask == 0
                              ? std::string("default")
                              : ipv4Text(static_cast<std::uint32_t>(*destination)) + "/" +
                                    std::to_string(prefixLengthOfMask(static_cast<std::uint32_t>(*mask)));
        // A zero gateway marks a directly attached network, shown as "link#eth0" for eth0.
        row.gateway = *gateway == 0 ? "link#" + f[0] : ipv4Text(static_cast<std::uint32_t>(*gateway));
        row.flags = flagLetters(*flags);
        row.interfaceName = f[0];
        row.metric = metric.value_or(0);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<std::vector<RouteRow>> ipv6Routes(const std::string& root) {
    const auto text = readText(root + "/proc/net/ipv6_route");
    if (!text) return std::nullopt;
    std::vector<RouteRow> rows;
    // This table has no header, so the first line is already a route. Field 4 is the next hop, 8
    // the flags and 9 the interface; the prefix length in field 1 is hex, so "40" means /64.
    for (const std::string& line : textLines(*text)) {
        const auto f = whitespaceFields(line);
        if (f.size() < 10) continue;
        const auto destination = ipv6Text(f[0]);
        const auto prefix = hexNumber(f[1]);
        const auto nextHop = ipv6Text(f[4]);
        const auto metric = hexNumber(f[5]);
        const auto flags = hexNumber(f[8]);
        if (!destination || !prefix || !nextHop || !flags) continue;
        RouteRow row;
        const bool zeroDestination = *prefix == 0 && *destination == "::";
        row.isDefault = zeroDestination && (*flags & routeUp) && !(*flags & routeReject);
        row.address = *destination;
        row.prefix = static_cast<int>(*prefix);
        row.usable = (*flags & routeUp) && !(*flags & routeReject);
        row.destination = zeroDestination ? std::string("default") : *destination + "/" + std::to_string(*prefix);
        row.gateway = *nextHop == "::" ? "link#" + f[9] : *nextHop;
        row.flags = flagLetters(*flags);
        row.interfaceName = f[9];
        row.metric = metric.value_or(0);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Text that fills or exceeds the column still gets one space, so neighbouring columns never run
// together. At width 8, "UG" gets six spaces.
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

} // namespace

std::string resolverListingOf(const std::string& resolvConf) {
    std::vector<std::string> nameservers, searchDomains, options;
    std::optional<std::string> domain;
    for (const std::string& line : textLines(resolvConf)) {
        auto f = whitespaceFields(line);
        if (f.empty() || f[0].starts_with('#') || f[0].starts_with(';')) continue;
        // Repeated nameserver and options lines add up, while a later search or domain line
        // replaces the earlier one. Unknown keywords are ignored.
        if (f[0] == "nameserver" && f.size() >= 2) nameservers.push_back(f[1]);
        else if (f[0] == "search") searchDomains.assign(f.begin() + 1, f.end());
        else if (f[0] == "domain" && f.size() >= 2) domain = f[1];
        else if (f[0] == "options") options.insert(options.end(), f.begin() + 1, f.end());
    }
    std::string out = "DNS configuration\n\nresolver #1\n";
    for (std::size_t i = 0; i < searchDomains.size(); ++i)
        out += "  search domain[" + std::to_string(i) + "] : " + searchDomains[i] + "\n";
    if (domain) out += "  domain : " + *domain + "\n";
    for (std::size_t i = 0; i < nameservers.size(); ++i)
        out += "  nameserver[" + std::to_string(i) + "] : " + nameservers[i] + "\n";
    if (!options.empty()) {
        std::string joined;
        for (const std::string& option : options) joined += (joined.empty() ? "" : " ") + option;
        out += "  options : " + joined + "\n";
    }
    return out;
}

std::optional<std::string> resolverListingText(const std::string& root) {
    const auto main = readText(root + "/etc/resolv.conf");
    if (main) {
        bool onlyStub = false;
        bool anyServer = false;
        for (const std::string& line : textLines(*main)) {
            const auto f = whitespaceFields(line);
            if (f.size() < 2 || f[0] != "nameserver") continue;
            // `onlyStub` ends up true only if there is at least one nameserver and each is the
            // stub. A file without nameserver lines leaves it false and is listed as it is.
            if (!anyServer) onlyStub = true;
            anyServer = true;
            onlyStub = onlyStub && f[1] == "127.0.0.53";
        }
        if (!onlyStub) return resolverListingOf(*main);
    }
    // The local stub of systemd-resolved says nothing about where questions go; its upstream list does.
    if (const auto upstream = readText(root + "/run/systemd/resolve/resolv.conf")) return resolverListingOf(*upstream);
    // With no upstream list to read, the stub's own entry is reported.
    if (main) return resolverListingOf(*main);
    return std::nullopt;
}

std::optional<std::string> defaultRouteInterfaceText(AddressFamily family, const std::string& root) {
    const auto rows = family == AddressFamily::ipv4 ? ipv4Routes(root) : ipv6Routes(root);
    if (!rows) return std::nullopt;
    // The strict comparison keeps the earlier row on equal metrics. `best` points into `rows`,
    // which must stay unchanged until the name is copied out.
    const RouteRow* best = nullptr;
    for (const RouteRow& row : *rows)
        if (row.isDefault && row.interfaceName != "lo" && (!best || row.metric < best->metric)) best = &row;
    if (!best) return std::nullopt;
    return "interface: " + best->interfaceName + "\n";
}

std::vector<WideRoute> wideRoutes(const std::string& root) {
    std::vector<WideRoute> out;
    for (const AddressFamily family : {AddressFamily::ipv4, AddressFamily::ipv6}) {
        const auto rows = family == AddressFamily::ipv4 ? ipv4Routes(root) : ipv6Routes(root);
        // An unreadable table for one family does not hide the other's routes.
        if (!rows) continue;
        const std::string zero = family == AddressFamily::ipv4 ? "0.0.0.0" : "::";
        const std::string upper = family == AddressFamily::ipv4 ? "128.0.0.0" : "8000::";
        for (const RouteRow& row : *rows) {
            if (!row.usable || row.interfaceName.empty() || row.interfaceName == "lo") continue;
            std::optional<WideRoute::Span> span;
            if (row.prefix == 0 && row.address == zero) span = WideRoute::Span::whole;
            else if (row.prefix == 1 && row.address == zero) span = WideRoute::Span::lowerHalf;
            else if (row.prefix == 1 && row.address == upper) span = WideRoute::Span::upperHalf;
            if (span) out.push_back({family, *span, row.interfaceName});
        }
    }
    return out;
}

std::optional<std::string> interfaceListText(const std::string& root) {
    auto names = listFolder(root + "/sys/class/net", 4096);
    if (!names) return std::nullopt;
    // Directory order carries no meaning; sorting gives the same text for the same set of
    // interfaces.
    std::sort(names.value->begin(), names.value->end());
    std::string out;
    for (const std::string& name : *names.value) out += (out.empty() ? "" : " ") + name;
    return out + "\n";
}

std::vector<std::string> tunnelInterfaceNames(const std::string& root) {
    std::vector<std::string> tunnels;
    auto names = listFolder(root + "/sys/class/net", 4096);
    if (!names) return tunnels;
    std::sort(names.value->begin(), names.value->end());
    for (const std::string& name : *names.value) {
        const std::string folder = root + "/sys/class/net/" + name;
        const auto type = readText(folder + "/type");
        // The file ends in a newline, which the splitting removes. An unreadable or blank type
        // becomes "" and leaves the decision to tun_flags, which also catches tap devices, whose
        // type is that of Ethernet.
        const std::string kind = type ? whitespaceFields(*type).empty() ? "" : whitespaceFields(*type)[0] : "";
        // ARPHRD_NONE (tun, WireGuard) and ARPHRD_PPP; a tun device also says so in tun_flags.
        if (kind == "65534" || kind == "512" || pathExists(folder + "/tun_flags")) tunnels.push_back(name);
    }
    return tunnels;
}

std::optional<std::string> routingTableText(AddressFamily family, const std::string& root) {
    const auto rows = family == AddressFamily::ipv4 ? ipv4Routes(root) : ipv6Routes(root);
    if (!rows) return std::nullopt;
    const std::size_t width = family == AddressFamily::ipv4 ? 19 : 40;
    std::string out = std::string("Routing tables\n\n") + (family == AddressFamily::ipv4 ? "Internet:\n" : "Internet6:\n");
    out += padded("Destination", width) + padded("Gateway", width) + padded("Flags", 8) + "Netif\n";
    for (const RouteRow& row : *rows)
        out += padded(row.destination, width) + padded(row.gateway, width) + padded(row.flags, 8) + row.interfaceName + "\n";
    return out;
}

std::optional<std::vector<FolderItem>> listFolderItems(const std::string& path, std::size_t limit) {
    auto names = listFolder(path, limit);
    if (!names) return std::nullopt;
    std::vector<FolderItem> items;
    for (const std::string& name : *names.value) {
        FolderItem item;
        item.name = name;
        struct stat info {};
        // lstat describes a link itself, so a link to a folder is not a folder here. An entry
        // removed since the listing stays in the result by name, with `attributesRead` false.
        if (lstat((path + "/" + name).c_str(), &info) == 0) {
            item.attributesRead = true;
            item.isFolder = S_ISDIR(info.st_mode);
            if (!item.isFolder) item.size = static_cast<std::int64_t>(info.st_size);
            // Seconds and nanoseconds join in one double: 500000000 ns adds 0.5.
            item.modified = Date::fromTimeIntervalSince1970(static_cast<double>(info.st_mtim.tv_sec) +
                                                            static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
        }
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace muvelo::platform::system
