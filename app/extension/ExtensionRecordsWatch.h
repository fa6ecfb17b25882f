#pragma once

// When the app asks the system about its extension: the gate that holds a properties query back while
// one of the app's own activation or deactivation requests is unanswered, and the watch that re-reads
// the records when something may have changed outside the app. Main actor only.

#include "app/extension/ExtensionPlatform.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ExtensionQueryGate {
public:
    using Instant = platform::runtime::ContinuousInstant;

    // `now` defaults to the main actor's continuous clock.
    explicit ExtensionQueryGate(std::function<Instant()> now = {});

    platform::runtime::Seconds maximumHold{20};
    platform::runtime::Seconds pollInterval{0.1};

    void noteSubmitted(const std::shared_ptr<platform::provider::SystemExtensionRequest>& request);
    void noteAnswered(const platform::provider::SystemExtensionRequest& request);
    // No request noted less than maximumHold ago is unanswered.
    bool isOpen() const;
    // True as soon as the gate is open; false when it is still closed at the deadline or the task was
    // cancelled.
    asio::awaitable<bool> waitForTurn(platform::runtime::Seconds timeout);

private:
    std::function<Instant()> now_;
    struct Noted {
        std::shared_ptr<platform::provider::SystemExtensionRequest> request; // keeps the key unique
        Instant at;
    };
    std::map<const platform::provider::SystemExtensionRequest*, Noted> unanswered_;
};

// What the records watch reads for: the extension's records after a change, and its return after it
// announced it becomes inactive (MuveloCore stopped from outside the app, as a restart of its service
// does).
class ExtensionRecordsReader {
public:
    virtual ~ExtensionRecordsReader() = default;
    // One read of the records; true when it applied a state (the series of reads ends).
    virtual asio::awaitable<bool> readRecords() = 0;
    // One read while the return is awaited; true once it is back or no longer waited for.
    virtual asio::awaitable<bool> readRecordsForReturn() = 0;
    // The reads for the return ended without one: the hour ran out or endReturn() was called.
    virtual void returnEnded() = 0;
};

class ExtensionRecordsWatch {
public:
    // `reader` outlives the watch. Its waits are on the main actor's continuous clock.
    explicit ExtensionRecordsWatch(ExtensionRecordsReader& reader);
    ~ExtensionRecordsWatch();
    ExtensionRecordsWatch(const ExtensionRecordsWatch&) = delete;
    ExtensionRecordsWatch& operator=(const ExtensionRecordsWatch&) = delete;

    // Follows the system's announcements of changes to the extension named `identifier` (the host's
    // records.changed events): each one reads the records after 0.5 s and 2 s more. Where the
    // platform refuses that watch, the records are read each time the app becomes active instead.
    void start(const std::string& identifier, ExtensionPlatform& platform);
    // Replaces the series of reads under way with one read after each delay in turn; a read that
    // reports done ends the series.
    void scheduleReads(std::vector<platform::runtime::Seconds> delays);

    // After "inactive": a read each returnPoll for returnFastSpan, then each returnSlowPoll, for
    // returnLimit in all; a core restarted by its service is back within seconds, one restarted by hand
    // may take longer.
    static constexpr platform::runtime::Seconds returnPoll{2};
    static constexpr platform::runtime::Seconds returnSlowPoll{30};
    static constexpr platform::runtime::Seconds returnFastSpan{120};
    static constexpr platform::runtime::Seconds returnLimit{3600};
    // Root's host installed for this user is read for until it is back, however long it is away, at
    // most this far apart after the fast span: its return is seen within seconds.
    static constexpr platform::runtime::Seconds installedReturnPoll{4};
    // Starts the reads for the extension's return over (a running series is replaced); `untilBack`
    // for root's installed host, which is not given up after returnLimit (once asked, kept until the
    // return or endReturn()).
    void awaitReturn(bool untilBack = false);
    bool awaitingUntilBack() const noexcept { return awaitingReturn_ && untilBack_; }
    // Stops reading for the return (the app removed MuveloCore itself, or its files are gone).
    void endReturn();
    bool awaitingReturn() const noexcept { return awaitingReturn_; }

    static inline const std::vector<platform::runtime::Seconds> activationSchedule{platform::runtime::Seconds(0)};
    static inline const std::vector<platform::runtime::Seconds> announcementSchedule{platform::runtime::Seconds(0.5),
                                                                                      platform::runtime::Seconds(2)};

    // Whether the system's announcements are followed (else the app's activations).
    bool followsAnnouncements() const noexcept { return announcementObserver_ != nullptr; }

private:
    ExtensionRecordsReader& reader_;
    std::optional<platform::runtime::Task<void>> pendingReads_;
    std::optional<platform::runtime::Task<void>> returnReads_;
    bool awaitingReturn_ = false;
    bool untilBack_ = false;
    std::shared_ptr<platform::provider::SystemExtensionsWorkspaceObserver> announcementObserver_;
    PlatformObservation activationObserver_;
    std::shared_ptr<ExtensionRecordsWatch*> self_;
};

} // namespace muvelo
