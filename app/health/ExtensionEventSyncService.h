#pragma once

// The events poller: while it runs it fetches the extension's user-facing events every interval and
// writes each into the activity log with its own time. The extension keeps every event until the app
// acknowledges it: each request names the events of the last reply that were written, so an event
// whose reply was lost (time-out, decoding failure) comes again. Main actor.

#include "app/health/SyncCadence.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Task.h"
#include "shared/model/ExtensionEventDTO.h"
#include "shared/runtime/LogThrottle.h"

#include <memory>
#include <optional>
#include <vector>

namespace muvelo {

class ActivityLogger;
class ExtensionSyncChannel;
class MainActor;

class ExtensionEventSyncService final : public CadencedPoller {
public:
    // The channel and the activity log outlive the service; polls run on `actor` and read its clock.
    ExtensionEventSyncService(ExtensionSyncChannel& channel, ActivityLogger& activity, const MainActor& actor);
    ~ExtensionEventSyncService() override;

    bool isRunning() const override { return loop_.has_value(); }
    void start(double interval) override;
    void stop() override;

    // One fetch and the entries it writes.
    asio::awaitable<void> syncOnce();
    // One event as an activity entry.
    void record(const ExtensionEventDTO& event);
    // The events written from the last reply, sent with the next request.
    const std::vector<UUID>& unacknowledged() const noexcept { return written_; }

private:
    ExtensionSyncChannel& channel_;
    ActivityLogger& activity_;
    asio::any_io_executor executor_;
    platform::runtime::Clock& clock_;
    LogThrottle syncErrorThrottle_;
    std::optional<platform::runtime::Task<void>> loop_;
    std::vector<UUID> written_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace muvelo
