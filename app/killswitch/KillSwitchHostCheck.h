#pragma once

// Keeps the kill switch's word about the filter true: MuveloCore holds the filter, and when it dies or
// hangs nothing else tells the app. While the coordinator would claim that the filter holds apps, the
// filter is read again every few seconds (each read bounded by the coordinator's budget), so that a
// silent MuveloCore shows as a shortfall within one interval and one budget; a read that reaches an
// app-started MuveloCore which died brings it back. While it stays silent the reads come less often.
// A running proxy that drops without stopping is read after at once. Main actor only.

#include "app/extension/ExtensionState.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"

#include <memory>
#include <optional>

namespace muvelo {

class KillSwitchCoordinator;

class KillSwitchHostCheck {
public:
    using Seconds = platform::runtime::Seconds;

    struct Timing {
        // Between two reads while MuveloCore answers.
        Seconds every{5};
        // The longest pause while it does not: each silent read doubles the pause up to this.
        Seconds slowest{60};
    };

    // `coordinator` outlives the check.
    KillSwitchHostCheck(KillSwitchCoordinator& coordinator, Timing timing, MainActor actor = MainActor::current());
    ~KillSwitchHostCheck();
    KillSwitchHostCheck(const KillSwitchHostCheck&) = delete;
    KillSwitchHostCheck& operator=(const KillSwitchHostCheck&) = delete;

    // Once: the reads begin.
    void start();
    // Each state the extension manager publishes: a proxy that left running other than by stopping
    // (MuveloCore died under it, or its provider did) is read after at once.
    void extensionStateChanged(const ExtensionState& state);
    // Reads made by the check so far.
    int reads() const noexcept { return reads_; }

private:
    // The coordinator would say the filter holds apps, or it waits to hear from MuveloCore again.
    bool wantsReading() const;
    asio::awaitable<void> run();

    KillSwitchCoordinator& coordinator_;
    Timing timing_;
    MainActor actor_;
    int reads_ = 0;
    std::optional<ExtensionState> lastState_;
    std::optional<platform::runtime::Task<void>> loop_;
    // What the loop sees of the check: empty once it is gone.
    std::shared_ptr<KillSwitchHostCheck*> self_;
};

} // namespace muvelo
