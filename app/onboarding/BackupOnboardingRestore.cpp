/*
 * Turns a chosen backup file into an import plan, reporting read, size and decoding problems as
 * OnboardingRestoreFailure with text for the user.
 */
#include "app/onboarding/BackupOnboardingRestore.h"

#include "app/shell/AppLanguage.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"

#include <cerrno>

namespace muvelo {

BackupImportPlan BackupOnboardingRestore::loadPlan(const std::string& path, platform::store::ModelContext&) {
    // The plan is made against the store the service imports into: the one the wizard edits.
    auto read = platform::system::readFile(path, fileLimit + 1);
    if (!read.value) throw OnboardingRestoreFailure{platform::system::errorText(read.errnoValue)};
    // The read asks for one byte past the limit, so a file of exactly 67108864 bytes passes and a
    // longer one is caught here.
    if (read.value->size() > fileLimit) throw OnboardingRestoreFailure{platform::system::errorText(EFBIG)};
    try {
        const ConfigBackup backup = service_.decodeValidated(*read.value).expandingHomePaths(service_.home());
        return service_.makePlan(backup);
    } catch (const ConfigBackupError& error) {
        // Other exception types pass through unchanged.
        throw OnboardingRestoreFailure{error.errorDescription(AppLanguage::currentChoice()).toStdString()};
    }
}

} // namespace muvelo
