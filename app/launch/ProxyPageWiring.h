#pragma once

// The proxies page's live services: the delete through the proxy editing service over the app's editing
// environment and secret store, and the editor sheet through the sheet's presenter.

#include "app/configuration/LiveEditingEnvironment.h"
#include "app/proxyeditor/ProxyFormPresenter.h"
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
// Opens the sheet over the page through `presenter`, which outlives what it returns.
std::unique_ptr<ProxyEditorSheets> presentedProxyEditorSheets(ProxyFormPresenter& presenter);

} // namespace muvelo
