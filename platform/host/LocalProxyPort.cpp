/*
 * Picks the port for the local proxy by probing whether each address can be bound. The configured
 * port wins when it is free. If it is taken, a port set in the settings leads to a refusal, while
 * an unset one falls back to a port derived from the user id, and to a refusal if that is taken
 * too. Refusals suggest a nearby free port when a short search finds one.
 */
#include "platform/host/LocalProxyPort.h"

#include "platform/capture/CoreSettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace muvelo::platform::host {

namespace {

// As the listener binds (address reuse, IPv6 only on an IPv6 address): EADDRINUSE means another
// socket listens there.
bool localPortTakenOn(const std::string& text, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton writes straight into the zeroed storage, so its family field later tells which
    // kind of socket to open.
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return false;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (storage.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Other bind errors, such as an address this machine does not have, do not count as taken.
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

// The first port after `after` that is free on every address, looked for among a few; 0 when none is.
std::uint16_t localPortFreeAfter(const std::vector<std::string>& addresses, std::uint16_t after) {
    // Unsigned arithmetic keeps 65535 + 1 at 65536 instead of wrapping to 0, so the loop ends at
    // once. A start at 32767 or above yields 0 as well.
    for (unsigned port = after + 1u, tried = 0; port < 32768 && tried < 256; ++port, ++tried) {
        if (port == capture::defaultLocalProxyPort) continue;
        if (!localProxyPortInUse(addresses, static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
    }
    return 0;
}

std::string localPortSuggestion(std::uint16_t port) {
    return port ? ", such as " + std::to_string(port) : std::string();
}

} // namespace

std::uint16_t userLocalProxyPort(std::uint32_t uid) {
    // User id 1000 gets the default plus 1001. The offset stays within 1 to 4000, so ids that
    // differ by a multiple of 4000 share a port.
    return static_cast<std::uint16_t>(capture::defaultLocalProxyPort + 1 + uid % 4000);
}

bool localProxyPortInUse(const std::vector<std::string>& addresses, std::uint16_t port) {
    if (port == 0) return false; // the kernel picks a free one
    for (const std::string& address : addresses)
        if (localPortTakenOn(address, port)) return true;
    return false;
}

LocalProxyPortChoice chooseLocalProxyPort(const std::vector<std::string>& addresses, std::uint16_t configured,
                                          bool setInFile, std::uint32_t uid, const std::string& settingsPath) {
    LocalProxyPortChoice choice;
    // A configured 0 always passes here and is returned as 0, leaving the choice to the kernel.
    if (!localProxyPortInUse(addresses, configured)) {
        choice.port = configured;
        return choice;
    }
    const std::string where = settingsPath.empty() ? std::string("the host's settings") : settingsPath;
    const std::string taken = "The local proxy's port " + std::to_string(configured);
    // A port someone set on purpose is not swapped silently, since clients may be configured for
    // it.
    if (setInFile) {
        choice.refusal = taken + " (local_port in " + where + ") is in use by another program: set local_port there to "
                                 "a free port" + localPortSuggestion(localPortFreeAfter(addresses, configured));
        return choice;
    }
    const std::uint16_t own = userLocalProxyPort(uid);
    if (!localProxyPortInUse(addresses, own)) {
        choice.port = own;
        choice.notice = taken + " is in use (another user's MuveloCore or another program listens there): this one "
                                "listens on port " + std::to_string(own) + ", this user's own; set local_port in " +
                        where + " to choose another";
        return choice;
    }
    // The port stays 0 in a refusal, which is also a valid result for a configured 0, so callers
    // must test the refusal text rather than the port. The search starts after the user's own
    // port, already known to be taken.
    choice.refusal = taken + " is in use (another user's MuveloCore or another program listens there), and so is "
                             "this user's own port " + std::to_string(own) + ": set local_port in " + where +
                     " to a free port" + localPortSuggestion(localPortFreeAfter(addresses, own));
    return choice;
}

} // namespace muvelo::platform::host
