#pragma once

// What the last run left in the configuration store, kept outside it (in the user defaults), and the
// launch's judgement whether the store it finds is that one.

#include "platform/foundation/Date.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

namespace platform::defaults {
class UserDefaults;
}

// The counts of the last configuration snapshot, its date, and a break the running app saw. Coded as
// one JSON object with these keys; dates are seconds since 2001 as a number; absent options are left
// out, never null.
struct StoreContinuityRecord {
    std::int64_t outbounds = 0;
    std::int64_t configurations = 0;
    std::int64_t rules = 0;
    Date recordedAt;
    std::optional<Date> brokeAt;
    std::optional<std::vector<std::string>> brokenFiles;

    // Any outbound, any rule, or a second configuration: one configuration alone is what a fresh
    // store gets too.
    bool showsContent() const noexcept { return outbounds > 0 || rules > 0 || configurations >= 2; }
    // "last recorded N outbounds, N configurations, N rules at <date>[, broke at <date>]".
    std::string launchSummary() const;

    std::string encoded() const;
    // None for anything that is not such an object (a missing key, a wrong type, not JSON).
    static std::optional<StoreContinuityRecord> decoded(std::string_view json);

    friend bool operator==(const StoreContinuityRecord&, const StoreContinuityRecord&) = default;
};

struct StoreContinuity {
    // Why the configuration store is not the one the last run left.
    struct Reason {
        enum Kind { brokeWhileRunning, storeMissing, storeEmpty };
        Kind kind = storeMissing;
        // brokeWhileRunning only: the labels of the files that changed, and when.
        std::vector<std::string> files;
        Date at;

        static Reason brokeWhileRunningAt(std::vector<std::string> files, Date at) {
            return {brokeWhileRunning, std::move(files), at};
        }
        static Reason missing() { return {storeMissing, {}, {}}; }
        static Reason empty() { return {storeEmpty, {}, {}}; }

        std::string description() const;
        friend bool operator==(const Reason&, const Reason&) = default;
    };

    struct Verdict {
        // None: continuous.
        std::optional<Reason> replaced;

        static Verdict continuous() { return {}; }
        static Verdict replacedBecause(Reason reason) { return {std::move(reason)}; }
        bool isContinuous() const noexcept { return !replaced.has_value(); }
        friend bool operator==(const Verdict&, const Verdict&) = default;
    };

    // Before the store opens. Without a record only a completed onboarding with neither store nor
    // legacy store on disk is a replacement; a recorded break always is; otherwise a missing store is
    // one when the record shows content.
    static Verdict verdict(const std::optional<StoreContinuityRecord>& record, bool storeExists, bool legacyStoreExists,
                           bool onboardingCompleted);
    // After a plain open: an empty store where the record shows content.
    static Verdict emptinessVerdict(const std::optional<StoreContinuityRecord>& record, bool storeIsEmpty);
};

// The one record, as JSON bytes under "com.ravik.Muvelo.storeContinuity" in the user defaults. Main
// actor only; every read and write replaces the whole value.
class StoreContinuityRecordStore {
public:
    static constexpr const char* key = "com.ravik.Muvelo.storeContinuity";

    // The user defaults to use; the standard ones unless a test gives its own.
    explicit StoreContinuityRecordStore(std::function<platform::defaults::UserDefaults&()> defaults = {});

    // None when absent or undecodable, exactly alike.
    std::optional<StoreContinuityRecord> load() const;
    void save(const StoreContinuityRecord& record) const;
    // Records a break seen while running; the first break is kept until a launch clears it.
    void markBroken(std::vector<std::string> files, Date at) const;
    // Forgets a recorded break, keeping the counts.
    void clearBreak() const;

private:
    platform::defaults::UserDefaults& defaults() const;
    std::function<platform::defaults::UserDefaults&()> defaults_;
};

// A date in the platform's default text: "2025-01-02 03:04:05 +0000".
std::string defaultDateText(Date date);

} // namespace muvelo
