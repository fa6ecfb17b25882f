#pragma once

// The wizard's restore over the app's backup service: the chosen file read whole (up to a bound),
// decoded and validated, its home-relative rule paths expanded, and planned against the store the
// service imports into.

#include "app/backup/ConfigBackupService.h"
#include "app/onboarding/OnboardingDependencies.h"

#include <cstddef>

namespace muvelo {

class BackupOnboardingRestore final : public OnboardingBackupRestore {
public:
    // Larger files are refused as unreadable rather than read into memory.
    static constexpr std::size_t fileLimit = 64u << 20;

    // `service` outlives the restore.
    explicit BackupOnboardingRestore(ConfigBackupService& service) : service_(service) {}

    // Throws OnboardingRestoreFailure in the interface language, or the system's text for a failed read.
    BackupImportPlan loadPlan(const std::string& path, platform::store::ModelContext& context) override;

private:
    ConfigBackupService& service_;
};

} // namespace muvelo
