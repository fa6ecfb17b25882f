#pragma once

#include "app/extension/ExtensionStartFailure.h"

#include <optional>
#include <string>

namespace muvelo {

// What the user is told after a start failed.
struct StartFailureNotice {
    enum Kind { unavailable, clickedStartFailed, upgradeRequired, autoStartFailed };
    Kind kind = clickedStartFailed;
    ExtensionUnavailability unavailability = ExtensionUnavailability::notInstalled; // unavailable
    std::string reason;                                                              // clickedStartFailed
    // clickedStartFailed with a recorded failure: the reason is its userMessage(), told again in the
    // language of the moment the notice is shown.
    std::optional<ExtensionStartFailure> failure;

    static StartFailureNotice unavailableWith(ExtensionUnavailability u) { return {unavailable, u, {}, std::nullopt}; }
    static StartFailureNotice clickedStartFailedWith(std::string reason) {
        return {clickedStartFailed, ExtensionUnavailability::notInstalled, std::move(reason), std::nullopt};
    }
    static StartFailureNotice clickedStartFailedWith(const ExtensionStartFailure& failure) {
        return {clickedStartFailed, ExtensionUnavailability::notInstalled, failure.userMessage(), failure};
    }
    static StartFailureNotice upgradeRequiredNotice() { return {upgradeRequired, ExtensionUnavailability::notInstalled, {}, std::nullopt}; }
    static StartFailureNotice autoStartFailedNotice() { return {autoStartFailed, ExtensionUnavailability::notInstalled, {}, std::nullopt}; }

    friend bool operator==(const StartFailureNotice&, const StartFailureNotice&) = default;
};

} // namespace muvelo
