#pragma once

// A start of the proxy that no window watches (the tray menu's start, a notice's Start or Restart):
// it issues the start only when one makes sense, or joins one under way, follows the extension's state
// for a bounded number of looks, and when the proxy does not end up running hands the user exactly one
// notice. Main actor only.

#include "app/extension/ExtensionStartFailure.h"
#include "app/extension/ExtensionState.h"
#include "app/extension/StartFailureNotice.h"
#include "platform/runtime/Awaitable.h"

#include <memory>
#include <optional>
#include <string>

namespace muvelo {

// What the start reads and does outside itself; the app's over the extension manager is
// LiveUnwatchedStartServices (app/launch/ExtensionWiring.h).
class UnwatchedStartServices {
public:
    virtual ~UnwatchedStartServices() = default;
    virtual ExtensionState state() = 0;
    virtual bool stateKnown() = 0;
    virtual bool needsUpgrade() = 0;
    virtual std::optional<ExtensionStartFailure> lastStartFailure() = 0;
    virtual asio::awaitable<void> start() = 0;
    virtual void notify(const StartFailureNotice& notice) = 0;
    // A pause before the next look; a cancelled task ends it at once.
    virtual asio::awaitable<void> look() = 0;
};

struct UnwatchedStart {
    // 25 s of looks 100 ms apart.
    static constexpr int defaultMaxLooks = 250;

    struct Step {
        enum Kind { say, wait, issue, join, done };
        Kind kind = wait;
        StartFailureNotice notice; // say
        std::string details;       // say
        friend bool operator==(const Step&, const Step&) = default;
    };

    std::shared_ptr<UnwatchedStartServices> services;
    int maxLooks = defaultMaxLooks;

    // Nothing when the proxy runs at the end, else the failure's details (after the one notice).
    asio::awaitable<std::optional<std::string>> run();
    Step nextStep(bool afterIssue);
};

} // namespace muvelo
