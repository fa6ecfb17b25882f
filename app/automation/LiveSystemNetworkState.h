#pragma once

// This computer's network state as the coexistence monitor reads it on Linux: the desktop session's
// proxy settings (KDE's, GNOME's or the session's variables), where the kernel sends internet traffic
// (its own route lookup, which follows policy rules; else the default and half routes of the tables,
// a tunnel's halves outranking the default route), the tunnel-kind links and this computer's
// addresses. Changes come from the path watch, the kernel's route, rule and link events and the
// desktop's proxy settings watch.

#include "app/automation/CoexistenceMonitor.h"
#include "app/shell/MainActor.h"
#include "platform/desktop/DesktopProxySettings.h"
#include "platform/net/PathMonitor.h"
#include "platform/net/RouteLookup.h"

#include <functional>
#include <memory>
#include <string>

namespace muvelo {

class LiveSystemNetworkState final : public SystemNetworkState {
public:
    using EnvironmentLookup = std::function<const char*(const char*)>;
    // `environment` answers the session's desktop and proxy variables, `configFolder` holds the
    // desktop's proxy file; /proc and /sys are read below `root` ("" for this computer, whose kernel
    // is then also asked for its routes).
    LiveSystemNetworkState(EnvironmentLookup environment, std::string configFolder, std::string root = "",
                           MainActor actor = MainActor::current());
    ~LiveSystemNetworkState() override;

    void start(Observer& observer) override;
    SystemNetworkSnapshot snapshot() override;
    bool isTunnelInterface(std::string_view name) override;
    CoexistenceDetection::HostTest thisComputerAddresses() override;

private:
    EnvironmentLookup environment_;
    std::string configFolder_;
    std::string root_;
    MainActor actor_;
    std::shared_ptr<platform::net::PathMonitor> pathMonitor_;
    std::unique_ptr<platform::desktop::DesktopProxyWatch> proxyWatch_;
    std::unique_ptr<platform::net::RouteChangeWatch> routeWatch_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace muvelo
