/*
 * Connects the restore service to the open configuration store and to a host-list environment
 * backed by the user defaults and the activity log. The store is looked up on each call, so
 * opening or losing it between calls is noticed.
 */
#include "app/launch/SnapshotRestoreWiring.h"

#include "app/activity/ActivityLogger.h"
#include "app/health/ProxySettingsDefaults.h"
#include "app/launch/AppGraph.h"
#include "platform/defaults/UserDefaults.h"

#include <stdexcept>

namespace muvelo {

class LiveSnapshotRestore::HostLists final : public HostListMigration::Environment {
public:
    explicit HostLists(ActivityLogger& activity) : activity_(activity) {}
    ProxySettings loadSettings() override { return ProxySettingsDefaults::load(platform::defaults::UserDefaults::standard()); }
    void saveSettings(const ProxySettings& settings) override {
        ProxySettingsDefaults::save(settings, platform::defaults::UserDefaults::standard());
    }
    void record(const HostListMigration::Notice& notice) override {
        // Lost entries raise the notice to a warning. Only the proxy category keeps its own log
        // category; all others are filed under settings.
        activity_.record(notice.entriesLost ? ActivityLogLevel::warning : ActivityLogLevel::info,
                         notice.category == HostListMigration::Category::proxy ? ActivityLogCategory::proxy
                                                                               : ActivityLogCategory::settings,
                         notice.title, notice.details);
    }

private:
    ActivityLogger& activity_;
};

LiveSnapshotRestore::LiveSnapshotRestore(AppGraph& configuration)
    : configuration_(configuration), hostLists_(std::make_unique<HostLists>(configuration.activity())) {}

LiveSnapshotRestore::~LiveSnapshotRestore() = default;

bool LiveSnapshotRestore::canRestore() {
    const auto& store = configuration_.switches().modelContainer();
    // A closed store is passed on as null, leaving the verdict to the service.
    return ConfigRestoreService::canRestore(store ? &store->mainContext() : nullptr, hostLists_.get());
}

ConfigRestoreService::Restored LiveSnapshotRestore::restore(const ConfigSnapshot& snapshot) {
    const auto& store = configuration_.switches().modelContainer();
    // Checked again here because the store may have closed since canRestore, and mainContext needs
    // a container.
    if (!store) throw std::runtime_error("The configuration store is not open");
    return ConfigRestoreService::restoreMissing(snapshot, store->mainContext(), *hostLists_);
}

} // namespace muvelo
