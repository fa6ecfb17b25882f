#pragma once

// A start of the proxy that no window watches (the tray menu's start, a notice's Start or Restart):
// it issues the start only when one makes sense, or joins one under way, follows the extension's state
// for a bounded number of looks, and when the proxy does not end up running hands the user exactly one
// notice. Main actor only.

#include "app/extension/ExtensionStartFailure.h"
#include "app/extension/ExtensionState.h"
#include "app/extension/StartFailureNotice.h"
#include "platform/runtime/Awaitable.h"

#include <functional>
#include <optional>
#include <string>

namespace muvelo {

struct UnwatchedStart {
    struct Dependencies {
        std::function<ExtensionState()> state;
        std::function<bool()> stateKnown;
        std::function<bool()> needsUpgrade;
        std::function<std::optional<ExtensionStartFailure>()> lastStartFailure;
        std::function<asio::awaitable<void>()> start;
        std::function<void(const StartFailureNotice&)> notify;
        // A pause before the next look; a cancelled task ends it at once.
        std::function<asio::awaitable<void>()> look;
        int maxLooks = 250;

        // The shared extension manager's values, its start through the startup service and the user's
        // notices; 250 looks of 100 ms.
        static Dependencies live();
    };

    struct Step {
        enum Kind { say, wait, issue, join, done };
        Kind kind = wait;
        StartFailureNotice notice; // say
        std::string details;       // say
        friend bool operator==(const Step&, const Step&) = default;
    };

    Dependencies dependencies;

    // Nothing when the proxy runs at the end, else the failure's details (after the one notice).
    asio::awaitable<std::optional<std::string>> run();
    Step nextStep(bool afterIssue);
};

} // namespace muvelo
