#pragma once

// The connections page in the running app: MuveloCore's log over the IPC client while it runs, the
// logging switch in the user defaults, labels through the app's one resolver, and the rules read
// from the configuration store. The model outlives the page, so the log survives page switches.

#include "app/connections/ConnectionsView.h"
#include "app/connections/ConnectionsViewModel.h"

#include <memory>

namespace muvelo {

class AppResolver;
class LiveDiscoveryFallbacks;
class AppGraph;
class RuleEditorSheets;

class LiveConnectionsPage {
public:
    LiveConnectionsPage(AppGraph& configuration, AppResolver& resolver, RuleEditorSheets& ruleSheets);
    ~LiveConnectionsPage();

    QWidget* makePage();
    // The proxy entry a running Discovery sends apps without rules through; none while Discovery is off
    // or its fallback is no entry.
    std::optional<UUID> discoveryFallbackEntry() const { return model_->discoveryFallbackEntryInUse(); }

private:
    class Core;
    class Settings;
    class Bundles;
    class Rules;
    class Adding;

    std::shared_ptr<Core> core_;
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Bundles> bundles_;
    std::unique_ptr<StandardConnectionAppSources> sources_;
    std::unique_ptr<Rules> rules_;
    std::unique_ptr<Adding> adding_;
    std::unique_ptr<LiveDiscoveryFallbacks> fallbacks_;
    std::unique_ptr<EncryptedDNSDetector> detector_;
    std::unique_ptr<ConnectionsViewModel> model_;
};

} // namespace muvelo
