#pragma once

// The activity entry that says which store keeps the app's secrets: the desktop's secret store, or the
// file store readable only by the user. Said when it differs from what an earlier launch said (kept in
// the user defaults); nothing while the keychain cannot tell yet.

#include "platform/keychain/Keychain.h"

namespace muvelo::platform::defaults {
class UserDefaults;
}

namespace muvelo {

class ActivityLogger;

void recordSecretStoreInUse(ActivityLogger& activity, const platform::keychain::Keychain& keychain,
                            platform::defaults::UserDefaults& defaults);

} // namespace muvelo
