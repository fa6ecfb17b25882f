#include "app/launch/LaunchServices.h"

#include "platform/defaults/UserDefaults.h"

namespace muvelo {

std::optional<StoreContinuityRecord> LaunchServices::lastContinuityRecord() {
    return StoreContinuityRecordStore([this]() -> platform::defaults::UserDefaults& { return userDefaults(); }).load();
}

bool LaunchServices::onboardingCompleted() {
    return userDefaults().boolForKey("com.ravik.Muvelo.onboardingCompleted");
}

} // namespace muvelo
