#include "app/automation/LiveSystemNetworkState.h"

#include "platform/runtime/SerialQueue.h"
#include "platform/system/NetworkEnvironment.h"
#include "shared/network/LocalInterfaceAddressStore.h"

#include <asio/post.hpp>

#include <algorithm>
#include <tuple>

namespace muvelo {

namespace {

RouteEntry::Destination destinationOf(const platform::system::WideRoute& route) {
    using Span = platform::system::WideRoute::Span;
    using D = RouteEntry::Destination;
    const bool v6 = route.family == platform::system::AddressFamily::ipv6;
    switch (route.span) {
    case Span::whole: return v6 ? D::v6Default : D::v4Default;
    case Span::lowerHalf: return v6 ? D::v6LowerHalf : D::v4LowerHalf;
    case Span::upperHalf: return v6 ? D::v6UpperHalf : D::v4UpperHalf;
    }
    return D::v4Default;
}

// The lowest-metric default route's link, from its "interface: NAME" text.
std::optional<std::string> primaryInterface(platform::system::AddressFamily family, const std::string& root) {
    const auto text = platform::system::defaultRouteInterfaceText(family, root);
    const std::string prefix = "interface: ";
    if (!text || !text->starts_with(prefix)) return std::nullopt;
    std::string name = text->substr(prefix.size());
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.empty()) return std::nullopt;
    return name;
}

} // namespace

LiveSystemNetworkState::LiveSystemNetworkState(EnvironmentLookup environment, std::string configFolder, std::string root,
                                               MainActor actor)
    : environment_(std::move(environment)), configFolder_(std::move(configFolder)), root_(std::move(root)),
      actor_(std::move(actor)) {}

LiveSystemNetworkState::~LiveSystemNetworkState() {
    *alive_ = false;
    routeWatch_.reset();
    proxyWatch_.reset();
    if (pathMonitor_) pathMonitor_->cancel();
}

void LiveSystemNetworkState::start(Observer& observer) {
    if (pathMonitor_) return;
    pathMonitor_ = platform::net::PathMonitor::make();
    std::weak_ptr<bool> alive = alive_;
    asio::any_io_executor main = actor_.executor();
    pathMonitor_->setPathUpdateHandler([alive, main, &observer](platform::net::Path) {
        asio::post(main, [alive, &observer] {
            const auto held = alive.lock();
            if (held && *held) observer.networkStateChanged();
        });
    });
    pathMonitor_->start(platform::runtime::SerialQueue("com.ravik.Muvelo.CoexistenceMonitor"));
    // A rule or a route in another table leaves the path as it was; the kernel tells of those too.
    if (root_.empty()) {
        routeWatch_ = platform::net::RouteChangeWatch::start(
            platform::runtime::SerialQueue("com.ravik.Muvelo.CoexistenceMonitor.routes"), [alive, main, &observer] {
                asio::post(main, [alive, &observer] {
                    const auto held = alive.lock();
                    if (held && *held) observer.networkStateChanged();
                });
            });
    }
    // GNOME's settings tell on this thread's main context, the file watch on its own queue: both hop.
    proxyWatch_ = platform::desktop::DesktopProxyWatch::start(
        configFolder_, platform::runtime::SerialQueue("com.ravik.Muvelo.CoexistenceMonitor.proxies"), [alive, main, &observer] {
            asio::post(main, [alive, &observer] {
                const auto held = alive.lock();
                if (held && *held) observer.networkStateChanged();
            });
        });
}

SystemNetworkSnapshot LiveSystemNetworkState::snapshot() {
    SystemNetworkSnapshot snapshot;
    snapshot.proxy = SystemProxySnapshot::fromProxies(platform::desktop::desktopProxySettings(environment_, configFolder_));
    std::vector<RouteEntry> routes;
    for (const auto& route : platform::system::wideRoutes(root_)) routes.push_back({destinationOf(route), route.interfaceName});
    const auto tunnel = [this](std::string_view name) { return isTunnelInterface(name); };
    using platform::net::RouteFamily;
    using platform::system::AddressFamily;
    for (const auto& [family, ipv6, found] : {std::tuple{RouteFamily::ipv4, false, &snapshot.defaultRouteInterfaceV4},
                                               std::tuple{RouteFamily::ipv6, true, &snapshot.defaultRouteInterfaceV6}}) {
        // The kernel's own answer is final, "no route" included: the IPv6 table file lists the routes
        // of every table, those no rule reaches too.
        if (root_.empty()) {
            if (const auto answer = platform::net::egressInterface(family)) {
                *found = answer->interfaceName;
                continue;
            }
        }
        *found = defaultRouteInterface(ipv6, routes, tunnel);
        if (!*found) *found = primaryInterface(ipv6 ? AddressFamily::ipv6 : AddressFamily::ipv4, root_);
    }
    return snapshot;
}

bool LiveSystemNetworkState::isTunnelInterface(std::string_view name) {
    const auto tunnels = platform::system::tunnelInterfaceNames(root_);
    return std::find(tunnels.begin(), tunnels.end(), name) != tunnels.end();
}

CoexistenceDetection::HostTest LiveSystemNetworkState::thisComputerAddresses() {
    auto addresses = std::make_shared<LocalInterfaceAddressSnapshot>(LocalInterfaceAddressSnapshot::capture({}));
    return [addresses](std::string_view host) {
        const auto text = canonicalIPAddressText(host);
        return text && addresses->addresses.contains(*text);
    };
}

} // namespace muvelo
