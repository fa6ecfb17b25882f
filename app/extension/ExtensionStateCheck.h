#pragma once

// What one extension manager reads of the system's records of MuveloCore: the state check at launch
// (with its retries), the reads the records watch asks for after a change, the approval watch, the
// states the records report, and the wait for a MuveloCore that said it goes (or, root's, went without a
// word) until it is back. The manager owns it. Main actor only.

#include "app/extension/ExtensionRecords.h"
#include "app/extension/ExtensionRecordsWatch.h"
#include "app/extension/ExtensionState.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"

#include <memory>

namespace muvelo {

class ExtensionManager;
struct PendingExtensionRequest;

// It is its records watch's reader.
class ExtensionStateCheck final : private ExtensionRecordsReader {
public:
    static constexpr int maxStateLoadRetries = 2;

    // The manager and its pending request outlive it.
    ExtensionStateCheck(ExtensionManager& manager, const PendingExtensionRequest& pending);
    ~ExtensionStateCheck() override;
    ExtensionStateCheck(const ExtensionStateCheck&) = delete;
    ExtensionStateCheck& operator=(const ExtensionStateCheck&) = delete;

    // Follows the system's announcements for the extension from now on.
    void startWatch();

    asio::awaitable<void> checkExtensionState();
    // True when it applied a state (the records watch's series then ends).
    asio::awaitable<bool> refreshFromSystemRecords();
    int stateLoadRetryCount() const noexcept { return stateLoadRetryCount_; }
    void resetStateLoadRetries() noexcept { stateLoadRetryCount_ = 0; }
    asio::awaitable<void> watchApproval(platform::runtime::Seconds every, platform::runtime::Seconds span,
                                        platform::runtime::Seconds thenEvery);
    void applyReportedState(ExtensionState state, ExtensionState previous, const ExtensionSystemReport& report);

    bool awaitingCoreReturn() const noexcept { return !removedByApp_ && watch_ && watch_->awaitingReturn(); }
    // Root's MuveloCore went without saying it goes; only while its return is awaited.
    bool endedWithoutWord() const noexcept { return endedWithoutWord_; }
    // Why root's installed MuveloCore does not answer, as systemd last told; only while its return is
    // awaited.
    const std::optional<platform::provider::SystemHostDown>& hostDown() const noexcept { return hostDown_; }
    // Root's host installed for this user is in `report` only as not answering: shown stopped, failed or
    // silent as systemd tells, and waited for, never as a host to set up. False when it is not so.
    bool takeHostDown(const ExtensionSystemReport& report);
    // No return is awaited any more: the app removed MuveloCore itself or its files are gone.
    void endCoreReturnWatch();
    // The app itself takes MuveloCore away: its going is not waited out.
    void noteRemovedByApp();
    // An activation completed: when it brought MuveloCore back while its return was awaited, the proxy
    // starts again if it was on.
    void activationCompleted();
    // MuveloCore serves: its end, when it comes, is heard at once.
    void noteServing() noexcept { endedWithoutWord_ = false; }
    // The connection to the host ended; root's host that went is waited for, as one that said it goes is.
    void hostConnectionEnded();

private:
    // After MuveloCore said it goes: true once it is back (taken as installed, the proxy started again
    // by the silent restart when it was on) or once the user's own request decides instead.
    asio::awaitable<bool> readRecordsForReturn() override;
    asio::awaitable<bool> readRecords() override { return refreshFromSystemRecords(); }
    void returnEnded() override;
    // MuveloCore came back after it went: the proxy starts again when it was on.
    void restartProxyIfItWasOn();
    // A running tunnel of another build than this copy's, which the app must be reopened to drive.
    void stopOutdatedTunnel();
    // Root's host installed for this user does not answer: its version, and why, as `record` tells.
    void noteHostDown(const ExtensionSystemRecord& found);

    ExtensionManager& manager_;
    const PendingExtensionRequest& pending_;
    int stateLoadRetryCount_ = 0;
    bool removedByApp_ = false;
    bool endedWithoutWord_ = false;
    std::optional<platform::provider::SystemHostDown> hostDown_;
    std::unique_ptr<ExtensionRecordsWatch> watch_;
};

} // namespace muvelo
