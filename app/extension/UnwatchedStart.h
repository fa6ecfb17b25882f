#pragma once

// The steps of a proxy start that no screen watches (a notification's Start or Restart): from the
// extension's state and whether this run already asked for a start, what to do next.

#include "app/extension/ExtensionManager.h"
#include "platform/runtime/Awaitable.h"

#include <functional>
#include <optional>
#include <string>

namespace muvelo {

enum class ExtensionUnavailability { disabled, notInstalled, awaitingApproval };

// Why the extension cannot start, from its state; none for a state that can.
std::optional<ExtensionUnavailability> unavailabilityOf(ExtensionState state, const std::string& text);

// The notice a failed start posts.
struct StartFailureNotice {
    enum Kind { unavailable, clickedStartFailed, upgradeRequired, autoStartFailed };
    Kind kind = clickedStartFailed;
    ExtensionUnavailability unavailability = ExtensionUnavailability::notInstalled; // unavailable
    std::string text;                                                               // clickedStartFailed

    friend bool operator==(const StartFailureNotice&, const StartFailureNotice&) = default;
};

struct UnwatchedStart {
    // What the step reads of the extension manager, at the moment of the step.
    struct Inputs {
        ExtensionState state = ExtensionState::notInstalled;
        std::string stateText;
        bool stateKnown = true;
        bool needsUpgrade = false;
        std::optional<ExtensionStartFailure> lastStartFailure;

        static Inputs of(const ExtensionManager& manager);
    };

    struct Step {
        enum Kind { say, wait, issue, join, done };
        Kind kind = wait;
        StartFailureNotice notice; // say
        std::string message;       // say

        friend bool operator==(const Step&, const Step&) = default;
    };

    static Step step(bool started, const Inputs& inputs);

    // What a run reads, asks and tells. The caller gives the live ones: the extension manager's readings,
    // the startup service's start through its single flight, the notifier, a 100 ms look.
    struct Dependencies {
        std::function<Inputs()> inputs;
        std::function<asio::awaitable<void>()> start;
        std::function<void(const StartFailureNotice&)> notify;
        std::function<asio::awaitable<void>()> look;
        // 25 s of 100 ms looks.
        int maxLooks = 250;
    };

    // Follows the steps until the proxy runs (none) or a failure, which is told exactly once through
    // `notify` and returned as its text. At most `maxLooks` looks: a start that has not settled by then
    // ends with a notice.
    static asio::awaitable<std::optional<std::string>> run(Dependencies dependencies);
};

} // namespace muvelo
