#pragma once

// The app's diagnostics capture as it runs: the journal follower, the look-back query, the outcome
// alerts and the collector over them. The report's sections come from the providers attached once the
// configuration store is open; before that they are empty and left out. Main actor only; made once with
// the live configuration.

#include "app/diagnostics/CaptureLogLevels.h"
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
class KeychainService;

class LiveDiagnostics {
public:
    // `keychain` reads the passwords of rows kept in the secret store; it and `switches` outlive this.
    LiveDiagnostics(ConfigurationSwitchService& switches, KeychainService& keychain, asio::any_io_executor toolExecutor,
                    MainActor actor);
    ~LiveDiagnostics();

    DiagnosticCollector& collector() noexcept { return *collector_; }
    // The report's sections, once the store they read is open; before, they are left out.
    void attachSections(DiagnosticsProvidersWiring sections) { sections_ = std::move(sections); }

private:
    class StandInProviders;

    LiveCaptureLogLevels levels_;
    LiveHostJournal hostJournal_;
    LogStreamProcess process_;
    LookBackQuery lookBack_;
    DiagnosticsProvidersWiring sections_;
    std::unique_ptr<StandInProviders> providers_;
    DiagnosticOutcomeAlerts alerts_;
    std::unique_ptr<DiagnosticCollector> collector_;
};

} // namespace muvelo
