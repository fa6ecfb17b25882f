/*
 * Turns a planned UDP route, or the reason it is refused, into the words the log shows. Both
 * methods test the variant's alternatives in turn and leave the last one to the final branch, so
 * an alternative added to either variant would be logged under that wording until it gets a test
 * of its own.
 */
#include "extension/udp/PlannedUDPRoute.h"

namespace muvelo {

std::string UDPRefusal::logLine(std::string_view tag) const {
    std::string line = "[";
    line.append(tag);
    if (std::holds_alternative<Blocked>(value)) {
        line += "] UDP flow blocked";
    } else if (const auto* tcpOnly = std::get_if<ProxyIsTCPOnly>(&value)) {
        line += "] UDP flow dropped (proxy \"" + tcpOnly->proxyName + "\" is TCP-only, non-DNS UDP not supported)";
    } else if (const auto* kind = std::get_if<ProxyTypeHasNoUDP>(&value)) {
        line += "] UDP not supported for proxy type: ";
        line.append(caseName(kind->type));
    } else {
        // DiscoveryFallback is the one alternative left here.
        line += "] Discovery UDP dropped (no explicit rule, avoids QUIC timeout storm)";
    }
    return line;
}

std::string UDPCarriage::routeDescription() const {
    if (const auto* proxy = std::get_if<Proxy>(&value))
        return std::string(displayName(proxy->proxy->type)) + " proxy " + proxy->proxy->name;
    if (const auto* dns = std::get_if<DNSOverTCP>(&value)) return "DNS over TCP via " + dns->proxy->name;
    if (const auto* entry = std::get_if<DirectEntry>(&value)) return "direct entry " + entry->entry.name;
    if (std::holds_alternative<FilteredDirect>(value)) return "direct rule with Target Hosts";
    if (std::holds_alternative<FilteredBlock>(value)) return "block rule with Target Hosts";
    if (std::holds_alternative<Refused>(value)) return "not carried";
    // Only PassThrough gets this far; a direct entry has been named above.
    return "direct";
}

} // namespace muvelo
