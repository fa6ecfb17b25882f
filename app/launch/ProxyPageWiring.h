#pragma once

// The proxies page's live services: the delete through the proxy editing service over the app's editing
// environment and secret store, and the editor sheet with its protocol sections.

#include "app/configuration/LiveEditingEnvironment.h"
#include "app/proxylist/ProxyListServices.h"
#include "app/testing/ProxyLatencyTester.h"

#include <memory>

namespace muvelo {

// Least version: the latency tester's own measurement replaces it; until then a test gives an empty
// result (no latency, no failure), which the page shows as nothing measured.
class UnmeasuredLatencyProbe final : public ProxyLatencyTester::Probe {
public:
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID&, const std::string&) override {
        co_return ProxyLatencyTester::LatencyResult{};
    }
};

std::unique_ptr<ProxyDeletion> liveProxyDeletion(EditingEnvironment& editing);
class LiveConfiguration;
// The proxy editor sheet with its protocol sections, saving through the app's configuration store;
// opens nothing while no store is open.
std::unique_ptr<ProxyEditorSheets> joinedProxyEditorSheets(LiveConfiguration& configuration);

} // namespace muvelo
