#pragma once

#include "app/extension/ExtensionStartFailure.h"

#include <string>

namespace muvelo {

// What the user is told after a start failed.
struct StartFailureNotice {
    enum Kind { unavailable, clickedStartFailed, upgradeRequired, autoStartFailed };
    Kind kind = clickedStartFailed;
    ExtensionUnavailability unavailability = ExtensionUnavailability::notInstalled; // unavailable
    std::string reason;                                                              // clickedStartFailed

    static StartFailureNotice unavailableWith(ExtensionUnavailability u) { return {unavailable, u, {}}; }
    static StartFailureNotice clickedStartFailedWith(std::string reason) {
        return {clickedStartFailed, ExtensionUnavailability::notInstalled, std::move(reason)};
    }
    static StartFailureNotice upgradeRequiredNotice() { return {upgradeRequired, ExtensionUnavailability::notInstalled, {}}; }
    static StartFailureNotice autoStartFailedNotice() { return {autoStartFailed, ExtensionUnavailability::notInstalled, {}}; }

    friend bool operator==(const StartFailureNotice&, const StartFailureNotice&) = default;
};

} // namespace muvelo
