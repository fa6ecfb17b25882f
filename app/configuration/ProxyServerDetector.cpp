/*
 * Finds the programs on this computer that listen on the ports of the configured proxies. The
 * interface addresses are captured once, the proxies are reduced to the set of ports served here,
 * and each port's listening sockets are traced to a process and its executable. The background
 * variant does the same work in a task on another executor, so the caller's own executor is free
 * during the scan.
 */
#include "app/configuration/ProxyServerDetector.h"

#include "app/shell/AppLog.h"
#include "platform/runtime/Task.h"
#include "platform/system/ProcessInfo.h"
#include "platform/system/SocketTable.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/options/OptionText.h"

namespace muvelo {

namespace {

bool isLocal(const ProxyProfileDTO& proxy, const LocalInterfaceAddressSnapshot& snapshot) {
    // Used for the log line only; the ports to scan come from localProxyPorts. A host that is not
    // a localhost name has to be an IP address found on an interface. Names are not resolved, and
    // the canonical text lets two spellings of one IPv6 address match.
    if (NonProxyableNetworks::isLocalhostName(proxy.host)) return true;
    const std::string_view host = optiontext::trimmed(proxy.host, optiontext::Blanks::whitespaceAndNewlines);
    if (host.empty()) return false;
    const auto canonical = canonicalIPAddressText(host);
    return canonical && snapshot.addresses.count(*canonical) > 0;
}

std::string portSetText(const std::set<std::uint16_t>& ports) {
    std::string text = "[";
    // The text already holds the bracket, so a size above 1 means a port was written: 1080 and
    // 8080 give "[1080, 8080]".
    for (std::uint16_t port : ports) text += (text.size() > 1 ? ", " : "") + std::to_string(port);
    return text + "]";
}

} // namespace

asio::awaitable<std::vector<std::string>> ProxyServerDetector::detectInBackground(std::vector<ProxyProfileDTO> proxies,
                                                                                  asio::any_io_executor background) {
    using platform::runtime::Task;
    // The list is moved into the lambda, so the scan does not depend on the caller's data while it
    // runs elsewhere.
    auto detection = Task<std::vector<std::string>>::spawn(
        std::move(background),
        [proxies = std::move(proxies)]() -> asio::awaitable<std::vector<std::string>> {
            co_return detect(proxies, backgroundTimeLimit);
        });
    co_return co_await detection.value();
}

std::vector<std::string> ProxyServerDetector::detect(const std::vector<ProxyProfileDTO>& proxies, double timeout) {
    const LocalInterfaceAddressSnapshot snapshot = LocalInterfaceAddressSnapshot::capture({});
    const PubLog& log = AppLog::data();
    for (const ProxyProfileDTO& proxy : proxies) {
        log.infoDeferred([&] {
            return "ProxyServerDetector: proxy '" + proxy.name + "' host='" + proxy.host + "' port=" +
                   std::to_string(proxy.port) + " enabled=" + (proxy.isEnabled ? "true" : "false") +
                   " isLocal=" + (isLocal(proxy, snapshot) ? "true" : "false");
        });
    }
    std::vector<const ProxyProfileDTO*> candidates;
    // Disabled proxies are passed on as well. The pointers lead into proxies, which must stay
    // unchanged until the ports are found.
    for (const ProxyProfileDTO& proxy : proxies) candidates.push_back(&proxy);
    // The store is fed the snapshot already taken, so the ports are chosen by the same addresses
    // that the log lines above report.
    LocalInterfaceAddressStore addresses([&snapshot](const std::vector<std::string>&) { return snapshot; });
    addresses.refresh();
    const std::set<std::uint16_t> ports = localProxyPorts(candidates, addresses);
    if (ports.empty()) {
        log.info("ProxyServerDetector: no proxy endpoint is served by this computer — nothing to scan");
        return {};
    }
    log.infoDeferred([&] { return "ProxyServerDetector: scanning ports " + portSetText(ports); });
    std::vector<std::string> paths;
    // The set yields the ports in ascending order. One program listening on two of them appears
    // twice in the result.
    for (std::uint16_t port : ports) {
        if (auto path = listenerPath(port, timeout)) {
            log.infoDeferred([&] { return "Detected proxy server on port " + std::to_string(port) + ": " + *path; });
            paths.push_back(std::move(*path));
        } else {
            log.infoDeferred([&] {
                return "ProxyServerDetector: no listener visible on port " + std::to_string(port) +
                       " — expected when the proxy runs as root (an unprivileged look-up cannot see root-owned "
                       "sockets); the extension learns those from socket ownership";
            });
        }
    }
    return paths;
}

std::optional<std::string> ProxyServerDetector::listenerPath(std::uint16_t port, double timeout) {
    using platform::system::ProcessTable;
    const ProcessTable& processes = ProcessTable::system();
    const auto budget = ProcessTable::Seconds(timeout);
    const platform::system::SocketTable listeners = platform::system::SocketTable::tcpListeners(port);
    for (const auto& listener : listeners.sockets()) {
        if (listener.tcpState != platform::system::SocketInfo::listen || listener.localPortHostOrder() != port) continue;
        // Each search gets the full budget. A socket whose owner or executable path cannot be
        // found is passed over, and the next listener on the port is tried.
        const auto search = processes.socketOwner(listener.inode, budget);
        if (!search.owner) continue;
        auto path = processes.executablePath(*search.owner);
        if (path.value && !path.value->empty()) return *path.value;
    }
    return std::nullopt;
}

} // namespace muvelo
