#include "extension/tcp/BidirectionalPump.h"

#include "shared/logging/PubLog.h"

#include <algorithm>
#include <utility>

// The watchdogs: a half-closed relay that stays quiet, and an app that stopped reading.

namespace muvelo {

// A half-closed relay ends when the open direction stays quiet this long, so that a peer that
// never ends its stream cannot hold the relay for ever.
void BidirectionalPump::armQuietTimer() {
    if (phase_.load(std::memory_order_relaxed) == Phase::over) {
        return;
    }
    if (quietWake_) {
        quietWake_->cancel();
    }
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    const std::uint64_t seen = activity_;
    // Bytes the kernel moves pass no loop of ours: the upstream's own counters tell of them (those
    // of what it was handed and delivered; what went on the wire is not asked).
    auto moved = spliced_ ? upstream_->startApplicationBytesReport() : nullptr;
    quietWake_ = clock_.schedule(platform::runtime::ClockKind::uptime,
                                 clock_.deadlineAfter(platform::runtime::ClockKind::uptime, halfClosedQuiet_),
                                 queue_.executor(), [weak, seen, moved] {
                                     auto pump = weak.lock();
                                     if (!pump) {
                                         return;
                                     }
                                     if (!moved) {
                                         pump->quietCheck(seen, false);
                                         return;
                                     }
                                     moved->collect(pump->queue_, [weak, seen](platform::net::DataTransferReport report) {
                                         if (auto pump = weak.lock()) {
                                             pump->quietCheck(seen, report.applicationBytesSent > 0 ||
                                                                        report.applicationBytesReceived > 0);
                                         }
                                     });
                                 });
}

void BidirectionalPump::quietCheck(std::uint64_t seen, bool movedMeanwhile) {
    if (activity_ == seen && !movedMeanwhile) {
        if (cutShort(std::nullopt)) {
            PubLog::flow().infoHalfClosedRelayQuiet(bundleID_, static_cast<std::int64_t>(halfClosedQuiet_.count()));
        }
    } else {
        armQuietTimer();
    }
}

void BidirectionalPump::setAppWriteStallLimit(platform::runtime::Seconds limit) {
    appWriteStall_ = limit;
}

std::shared_ptr<platform::runtime::ScheduledWake> BidirectionalPump::armAppWriteStall() {
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    return clock_.schedule(platform::runtime::ClockKind::uptime,
                           clock_.deadlineAfter(platform::runtime::ClockKind::uptime, appWriteStall_),
                           queue_.executor(), [weak] {
                               if (auto pump = weak.lock()) pump->appStallCheck();
                           });
}

// A wake waits at most this long before it looks: one that finds the writes done goes, so that an
// idle relay keeps no timer for the rest of a long stall limit.
constexpr std::chrono::seconds kCopiedStallLook{1};

std::shared_ptr<platform::runtime::ScheduledWake> BidirectionalPump::armCopiedAppWriteStall(
    std::optional<std::chrono::nanoseconds> deadline) {
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    const auto look = clock_.now(platform::runtime::ClockKind::uptime) + kCopiedStallLook;
    return clock_.schedule(platform::runtime::ClockKind::uptime, deadline ? std::min(*deadline, look) : look,
                           queue_.executor(), [weak] {
                               if (auto pump = weak.lock()) pump->copiedAppWriteStallCheck();
                           });
}

// One wake a second at most however many writes complete: a wait that saw a completion since the
// wake was armed is looked at again later, given up one limit after that completion, and a wake that
// finds nothing waiting leaves the next write to arm one.
void BidirectionalPump::copiedAppWriteStallCheck() {
    writeStall_ = nullptr;
    if (appBytesAhead_ == 0 || phase_.load(std::memory_order_relaxed) == Phase::over) {
        return;
    }
    const auto deadline = platform::runtime::addDelay(appWriteWaitSince_, appWriteStall_);
    if (!deadline) {
        return;
    }
    if (clock_.now(platform::runtime::ClockKind::uptime) >= *deadline) {
        cutShort("the app stopped reading");
        return;
    }
    writeStall_ = armCopiedAppWriteStall(deadline);
}

void BidirectionalPump::splicedToApp(std::uint64_t moved, bool waitsForApp) {
    meterToApp(moved);
    SplicedAppStall& stall = *appStall_;
    stall.moved += moved;
    stall.waiting = waitsForApp;
    if (!waitsForApp || stall.armed) {
        return;
    }
    stall.armed = true;
    stall.movedWhenArmed = stall.moved;
    stall.wake = armAppWriteStall();
}

// One wake per stall limit however fast the splice pauses: a wait in which bytes still went to the
// app is looked at again one limit later.
void BidirectionalPump::appStallCheck() {
    SplicedAppStall& stall = *appStall_;
    if (!stall.waiting) {
        stall.armed = false;
        return;
    }
    if (stall.moved == stall.movedWhenArmed) {
        stall.armed = false;
        cutShort("the app stopped reading");
        return;
    }
    stall.movedWhenArmed = stall.moved;
    stall.wake = armAppWriteStall();
}

} // namespace muvelo
