#include "app/launch/SecretStoreActivity.h"

#include "app/activity/ActivityLogger.h"
#include "platform/defaults/UserDefaults.h"

namespace muvelo {

namespace {

constexpr const char* secretStoreInUseKey = "com.ravik.Muvelo.secretStoreInUse";

} // namespace

void recordSecretStoreInUse(ActivityLogger& activity, const platform::keychain::Keychain& keychain,
                            platform::defaults::UserDefaults& defaults) {
    using Kind = platform::keychain::KeychainStoreKind;
    const platform::keychain::KeychainStore store = keychain.store();
    std::string place;
    switch (store.kind) {
    case Kind::secretService: place = "secret service"; break;
    case Kind::file: place = store.path; break;
    case Kind::none: place = "none"; break;
    case Kind::unknown: return;
    }
    if (defaults.string(secretStoreInUseKey) == place) return;
    defaults.set(secretStoreInUseKey, place);
    switch (store.kind) {
    case Kind::secretService:
        activity.record(ActivityLogLevel::info, ActivityLogCategory::app, "Secrets Kept in the Secret Store",
                        "Secrets are kept in the desktop's secret store.");
        break;
    case Kind::file:
        activity.record(ActivityLogLevel::warning, ActivityLogCategory::app, "Secrets Kept in a File",
                        "No secret store runs in this session: secrets are kept in " + store.path + ", readable only by you.");
        break;
    case Kind::none:
        activity.record(ActivityLogLevel::error, ActivityLogCategory::app, "No Secret Store",
                        "No secret store runs in this session: passwords and subscription links cannot be saved.");
        break;
    case Kind::unknown: break;
    }
}

} // namespace muvelo
