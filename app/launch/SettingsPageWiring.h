#pragma once

// The settings page of the running app: its three tabs over the live services, the backup service
// and its section, the diagnostics section over the app's collector, and the complete uninstall over
// MuveloCore, the kill switch, the secret store and the user's folders, whose quit-time stage runs
// when the application is about to quit. Made once, with the page builder, and kept for the run.
// Main actor only.

#include <memory>

class QWidget;

namespace muvelo {

class AppNavigation;
class AppGraph;
class ProxyLatencyTester;
class WiFiMonitorService;

class LiveSettingsPage {
public:
    // All outlive it. A restored backup's test URL goes to `latency`, the running tester.
    LiveSettingsPage(AppGraph& configuration, WiFiMonitorService& wifi, ProxyLatencyTester& latency);
    ~LiveSettingsPage();

    QWidget* makePage(AppNavigation& navigation);

private:
    class Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace muvelo
