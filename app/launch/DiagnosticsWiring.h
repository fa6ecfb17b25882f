#pragma once

// The app's diagnostics capture as it runs: the journal follower, the look-back query, the outcome
// alerts and the collector over them, with the section providers that exist (the stored proxies to
// redact, the look-back and the output folder); sections not built yet give empty text and are left
// out of the report. Main actor only; made once with the live configuration.

#include "app/diagnostics/DiagnosticAlerts.h"
#include "app/diagnostics/DiagnosticCollector.h"
#include "app/diagnostics/LogCapture.h"
#include "app/diagnostics/LookBackQuery.h"
#include "app/launch/DiagnosticsProvidersWiring.h"
#include "app/shell/MainActor.h"

#include <functional>
#include <memory>

namespace muvelo {

class ConfigurationSwitchService;

class LiveDiagnostics {
public:
    LiveDiagnostics(ConfigurationSwitchService& switches, asio::any_io_executor toolExecutor, MainActor actor);
    ~LiveDiagnostics();

    DiagnosticCollector& collector() noexcept { return *collector_; }
    // The report's sections, once the store they read is open; before, they are left out.
    void attachSections(DiagnosticsProvidersWiring sections) { sections_ = std::move(sections); }

private:
    class StandInProviders;

    LogStreamProcess process_;
    LookBackQuery lookBack_;
    DiagnosticsProvidersWiring sections_;
    std::unique_ptr<StandInProviders> providers_;
    DiagnosticOutcomeAlerts alerts_;
    std::unique_ptr<DiagnosticCollector> collector_;
};

} // namespace muvelo
