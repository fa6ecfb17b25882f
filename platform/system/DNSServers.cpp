/*
 * Reads the host's DNS servers afresh on each call, asking systemd-resolved over the system bus
 * and turning to /etc/resolv.conf when that fails. An answer from resolved that lists no servers
 * still counts as an answer, so the file is not read then. Both ways produce the same per-service
 * entries, which are sorted by service id before they are returned and can then be flattened into
 * one list without repeats.
 */
#include "platform/system/DNSServers.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace muvelo::platform::system {

namespace {

constexpr std::size_t dnsResolvConfMaxBytes = 64 * 1024;
constexpr std::size_t dnsMaxServers = 64;

// Gives an empty string when the bytes cannot be turned into text. Link-local means FE followed by
// 80 to BF, as the mask keeps the top two bits. Such an address is ambiguous without its link, so
// a zone such as "%eth0" is added; when the interface has no name any more, the bare address is
// returned.
std::string dnsServerText(int family, const void* bytes, int ifindex) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, bytes, text, sizeof text)) return {};
    std::string result(text);
    const auto* b = static_cast<const unsigned char*>(bytes);
    bool linkLocal6 = family == AF_INET6 && b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
    char name[IF_NAMESIZE] = {};
    if (linkLocal6 && ifindex > 0 && if_indextoname(static_cast<unsigned>(ifindex), name)) result += "%" + std::string(name);
    return result;
}

std::string dnsInterfaceName(int ifindex) {
    char name[IF_NAMESIZE] = {};
    if (ifindex > 0 && if_indextoname(static_cast<unsigned>(ifindex), name)) return name;
    return {};
}

// resolved's Manager.DNS: a(iiay), ifindex 0 for the global servers. False when resolved cannot be asked.
bool dnsReadResolved(std::vector<NetworkServiceDNS>& services) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    // In microseconds, so a service that does not answer holds the caller for about two seconds at
    // most in this call.
    sd_bus_set_method_call_timeout(bus, 2'000'000);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                "org.freedesktop.resolve1.Manager", "DNS", &error, &reply, "a(iiay)");
    sd_bus_error_free(&error);
    bool ok = r >= 0 && sd_bus_message_enter_container(reply, 'a', "(iiay)") >= 0;
    std::map<int, NetworkServiceDNS> byLink;
    std::size_t count = 0;
    // Entering returns 0 at the end of the array, which ends the loop.
    while (ok && sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
        int ifindex = 0;
        int family = 0;
        const void* data = nullptr;
        size_t size = 0;
        if (sd_bus_message_read(reply, "ii", &ifindex, &family) < 0 ||
            sd_bus_message_read_array(reply, 'y', &data, &size) < 0 || sd_bus_message_exit_container(reply) < 0) {
            ok = false;
            break;
        }
        bool fits = (family == AF_INET && size == 4) || (family == AF_INET6 && size == 16);
        // Entries of an unknown family or a wrong length are skipped without being counted. The
        // limit is for all links together, and entries past it are still read but not kept.
        if (!fits || ++count > dnsMaxServers) continue;
        // `data` points into the reply, so the text is made while the message is still held.
        std::string text = dnsServerText(family, data, ifindex);
        if (text.empty()) continue;
        // The first server of a link creates its entry; later ones join it, in the order resolved
        // lists them.
        NetworkServiceDNS& service = byLink[ifindex];
        service.serviceID = std::to_string(ifindex);
        if (service.interfaceNames.empty())
            if (std::string name = dnsInterfaceName(ifindex); !name.empty()) service.interfaceNames.push_back(name);
        service.servers.push_back(std::move(text));
    }
    // Reached after success and failure alike; a reply that is still null is accepted here.
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    if (!ok) return false;
    for (auto& [ifindex, service] : byLink) services.push_back(std::move(service));
    return true;
}

// The first two fields are the interface and the destination in hex, and a destination of all
// zeros is the default route. The table covers IPv4 routes; the first match wins, and without one
// the name is empty.
std::string dnsDefaultRouteInterface() {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // header
    for (int lines = 0; lines < 1024 && std::getline(routes, line); ++lines) {
        std::istringstream fields(line);
        std::string name, destination;
        if (fields >> name >> destination && destination == "00000000") return name;
    }
    return {};
}

} // namespace

std::string_view dnsServerSourceName(DNSServerSource source) {
    switch (source) {
    case DNSServerSource::resolved: return "systemd-resolved";
    case DNSServerSource::resolvConf: return "/etc/resolv.conf";
    case DNSServerSource::none: break;
    }
    return "none";
}

// Takes the second field of each "nameserver" line as it stands, without checking that it is an
// address, and ignores what follows it. A comment sign right after the keyword means the line has
// no address.
std::vector<std::string> resolvConfNameservers(std::string_view text) {
    std::vector<std::string> servers;
    std::istringstream lines{std::string(text.substr(0, dnsResolvConfMaxBytes))};
    std::string line;
    while (servers.size() < dnsMaxServers && std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string keyword, address;
        if (fields >> keyword >> address && keyword == "nameserver" && address.front() != '#' && address.front() != ';')
            servers.push_back(address);
    }
    return servers;
}

DNSServerReading readDNSServers() {
    DNSServerReading reading;
    if (dnsReadResolved(reading.services)) {
        reading.source = DNSServerSource::resolved;
    } else {
        std::ifstream file("/etc/resolv.conf", std::ios::binary);
        // Without the file the reading keeps its initial state: source none and no services.
        if (!file) return reading;
        std::string text(dnsResolvConfMaxBytes, '\0');
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        // The file is usually shorter than the buffer, so the text is cut to the bytes really
        // read.
        text.resize(static_cast<std::size_t>(file.gcount()));
        NetworkServiceDNS service;
        std::string interface = dnsDefaultRouteInterface();
        for (std::string& server : resolvConfNameservers(text)) {
            // A link-local server without a zone is attached to the default-route interface.
            in6_addr address{};
            bool bareLinkLocal = server.find('%') == std::string::npos && inet_pton(AF_INET6, server.c_str(), &address) == 1 &&
                                 address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
            if (bareLinkLocal && !interface.empty()) server += "%" + interface;
            service.servers.push_back(std::move(server));
        }
        if (!interface.empty()) {
            service.interfaceNames.push_back(interface);
            // An interface that has vanished meanwhile gives index 0, the same id as when there is
            // no default route.
            service.serviceID = std::to_string(if_nametoindex(interface.c_str()));
        } else {
            service.serviceID = "0";
        }
        // Set even when the file names no server: the source tells where was looked, not that
        // something was found.
        reading.source = DNSServerSource::resolvConf;
        if (!service.servers.empty()) reading.services.push_back(std::move(service));
    }
    // The ids compare as text, so "10" comes before "2".
    std::sort(reading.services.begin(), reading.services.end(),
              [](const NetworkServiceDNS& a, const NetworkServiceDNS& b) { return a.serviceID < b.serviceID; });
    return reading;
}

// The set just remembers what was seen; the vector keeps the order of first appearance.
std::vector<std::string> dnsServerTexts(const DNSServerReading& reading) {
    std::vector<std::string> texts;
    std::set<std::string> seen;
    for (const NetworkServiceDNS& service : reading.services)
        for (const std::string& server : service.servers)
            if (seen.insert(server).second) texts.push_back(server);
    return texts;
}

std::vector<std::string> dnsConfigurationPaths() {
    return {"/etc/resolv.conf", "/run/systemd/resolve"};
}

} // namespace muvelo::platform::system
