/*
 * Joins two system lists, the network ports and the interface addresses, into the choices of a
 * picker. Ports give the names and labels, addresses tell which names are connected, and
 * makeChoices() combines them with the interface chosen now. The system name is the key
 * throughout: lists are matched by it, while the display name is only shown. The remaining
 * functions read a finished list of choices, to word an item or to turn a picked name back into a
 * stored interface.
 */
#include "app/proxies/OutboundInterfaceChoices.h"

#include "app/shell/AppLanguage.h"

#include <algorithm>

namespace muvelo {

namespace {

// Bits of an address entry's flags; an interface counts as connected only with both set.
constexpr std::uint32_t interfaceUp = 0x1;
constexpr std::uint32_t interfaceRunning = 0x40;

// The length tells the family: 4 bytes for IPv4, 16 for IPv6. Any other length, an empty address
// included, is refused.
bool routableInterfaceAddress(const Bytes& address) {
    if (address.size() == 4) return !(address[0] == 169 && address[1] == 254);
    // The prefix is 10 bits long, so only the top two bits of the second byte count: 0xBF masked
    // gives 0x80 and is link-local, 0xC0 masked gives 0xC0 and is not.
    if (address.size() == 16) return !(address[0] == 0xFE && (address[1] & 0xC0) == 0x80);
    return false;
}

} // namespace

std::vector<OutboundInterfaceChoices::Port> OutboundInterfaceChoices::ports(
    const std::vector<platform::net::NetworkPort>& systemPorts) {
    std::vector<Port> ports;
    for (const auto& port : systemPorts) {
        const bool known = std::any_of(ports.begin(), ports.end(), [&](const Port& p) { return p.name == port.name; });
        // The first port of a name wins. A port without a name is dropped, since nothing could be
        // matched or stored by it.
        if (known || port.name.empty()) continue;
        std::string shown = port.model;
        if (shown.empty()) {
            const char* kind = port.kind == platform::net::NetworkPortKind::wifi        ? "Wi-Fi"
                               : port.kind == platform::net::NetworkPortKind::bluetooth ? "Bluetooth PAN"
                                                                                         : "Ethernet";
            shown = AppLanguage::localizedForCurrentChoice(kind).toStdString();
        }
        ports.push_back(Port{port.name, std::move(shown)});
    }
    return ports;
}

std::set<std::string> OutboundInterfaceChoices::connectedInterfaceNames(
    const std::vector<platform::net::InterfaceAddress>& addresses) {
    std::set<std::string> names;
    for (const auto& entry : addresses) {
        if ((entry.flags & interfaceUp) == 0 || (entry.flags & interfaceRunning) == 0) continue;
        // One routable address is enough, and the set holds the name once however many addresses
        // the interface has.
        if (routableInterfaceAddress(entry.address)) names.insert(entry.name);
    }
    return names;
}

std::set<std::string> OutboundInterfaceChoices::connectedInterfaceNames() {
    return connectedInterfaceNames(platform::net::interfaceAddresses());
}

std::vector<OutboundInterfaceChoice> OutboundInterfaceChoices::makeChoices(const std::vector<Port>& ports,
                                                                          const std::set<std::string>& connected,
                                                                          const std::optional<OutboundInterface>& current) {
    std::vector<OutboundInterfaceChoice> choices;
    for (const Port& port : ports) {
        if (connected.contains(port.name)) choices.push_back({port.name, port.displayName, true});
    }
    if (current) {
        const bool listed = std::any_of(choices.begin(), choices.end(), [&](const auto& c) { return c.name == current->name; });
        // Keeps the present choice selectable after its interface has gone. With eth0 connected
        // and wlan0 chosen but unplugged, the list is eth0 (connected), then wlan0 (not
        // connected). An interface that is connected but is not among the ports is added here too,
        // marked as connected.
        if (!listed) choices.push_back({current->name, current->displayName, connected.contains(current->name)});
    }
    return choices;
}

std::vector<OutboundInterfaceChoice> OutboundInterfaceChoices::current(const std::optional<OutboundInterface>& current) {
    // Both lists are read at each call, so the result is a snapshot that does not follow later
    // changes.
    return makeChoices(ports(platform::net::networkPorts()), connectedInterfaceNames(platform::net::interfaceAddresses()), current);
}

bool OutboundInterfaceChoices::isKnownDisconnected(const std::optional<OutboundInterface>& interface,
                                                   const std::vector<OutboundInterfaceChoice>& choices) {
    if (!interface) return false;
    for (const auto& choice : choices) {
        if (choice.name == interface->name) return !choice.isConnected;
    }
    // An interface the choices do not list is unknown, which is not reported as disconnected.
    return false;
}

QString OutboundInterfaceChoices::itemText(const OutboundInterfaceChoice& choice, const std::vector<OutboundInterfaceChoice>& choices) {
    const auto sameName = std::count_if(choices.begin(), choices.end(),
                                        [&](const auto& other) { return other.displayName == choice.displayName; });
    QString text = QString::fromStdString(choice.displayName);
    // The count includes the choice itself when it comes from the list, so two means that another
    // one shares its name.
    if (sameName >= 2) text += " (" + QString::fromStdString(choice.name) + ")";
    if (choice.isConnected) return text;
    // The whole text goes into the translated pattern, which lets a translation place the note
    // where it belongs.
    return AppLanguage::localizedForCurrentChoice("%1 (not connected)").arg(text);
}

std::optional<OutboundInterface> OutboundInterfaceChoices::chosen(const std::optional<std::string>& name,
                                                                  const std::vector<OutboundInterfaceChoice>& choices,
                                                                  const std::optional<OutboundInterface>& before) {
    if (!name) return std::nullopt;
    // Starts with the system name as the label, which stays when no choice has that name. With no
    // interface chosen before, the fall-back setting starts as false.
    OutboundInterface chosen{*name, *name, before ? before->fallsBackToDefault : false};
    for (const auto& choice : choices) {
        if (choice.name == *name) {
            chosen.displayName = choice.displayName;
            break;
        }
    }
    return chosen;
}

} // namespace muvelo
