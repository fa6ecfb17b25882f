/*
 * Keeps a small record of what the last run had in the store, as JSON in the user defaults, and
 * judges from it whether the store found at launch is the same one. The launch asks verdict before
 * opening, when it knows only which files exist, and emptinessVerdict once the contents can be
 * seen. The running app adds a break through markBroken, and that break outweighs the counts until
 * clearBreak removes it. Text that does not decode counts as no record, so the judgement then
 * falls back on the onboarding flag.
 */
#include "app/store/StoreContinuity.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/foundation/BoundedJSON.h"
#include "platform/foundation/InternetDate.h"

#include <cmath>
#include <limits>

namespace muvelo {

using platform::defaults::UserDefaults;

std::string defaultDateText(Date date) {
    return internetdate::format(date, internetdate::Form::dateAndTimeWithOffset);
}

std::string StoreContinuity::Reason::description() const {
    switch (kind) {
    case brokeWhileRunning: {
        std::string labels;
        for (const std::string& file : files) labels += (labels.empty() ? "" : ", ") + file;
        return "the last run saw the store's files change at " + defaultDateText(at) + " (" + labels + ")";
    }
    case storeMissing: return "no store where the last run left one";
    case storeEmpty: return "the store is empty where the last run left a configuration";
    }
    return "";
}

StoreContinuity::Verdict StoreContinuity::verdict(const std::optional<StoreContinuityRecord>& record, bool storeExists,
                                                  bool legacyStoreExists, bool onboardingCompleted) {
    if (!record) {
        // Without counts to go by, a finished onboarding is the sole sign that a store once
        // existed. A legacy store on disk explains the missing new one, so that case stays
        // continuous.
        if (onboardingCompleted && !storeExists && !legacyStoreExists) return Verdict::replacedBecause(Reason::missing());
        return Verdict::continuous();
    }
    // Tested before the counts and the store's existence: a file can be present at launch and
    // still not be the one the last run had open.
    if (record->brokeAt) {
        return Verdict::replacedBecause(
            Reason::brokeWhileRunningAt(record->brokenFiles.value_or(std::vector<std::string>{}), *record->brokeAt));
    }
    // With 0 outbounds, 0 rules and 1 configuration a missing store passes as continuous, since a
    // fresh store would look the same; with 2 configurations it is a replacement.
    if (record->showsContent() && !storeExists) return Verdict::replacedBecause(Reason::missing());
    return Verdict::continuous();
}

StoreContinuity::Verdict StoreContinuity::emptinessVerdict(const std::optional<StoreContinuityRecord>& record,
                                                           bool storeIsEmpty) {
    if (record && record->showsContent() && storeIsEmpty) return Verdict::replacedBecause(Reason::empty());
    return Verdict::continuous();
}

std::string StoreContinuityRecord::launchSummary() const {
    std::string text = "last recorded " + std::to_string(outbounds) + " outbounds, " + std::to_string(configurations) +
                       " configurations, " + std::to_string(rules) + " rules at " + defaultDateText(recordedAt);
    if (brokeAt) text += ", broke at " + defaultDateText(*brokeAt);
    return text;
}

std::string StoreContinuityRecord::encoded() const {
    // The keys must match those in decoded, which refuses a record that lacks a count or the date.
    nlohmann::json json = {{"outbounds", outbounds},
                           {"configurations", configurations},
                           {"rules", rules},
                           {"recordedAt", recordedAt.timeIntervalSinceReferenceDate}};
    if (brokeAt) json["brokeAt"] = brokeAt->timeIntervalSinceReferenceDate;
    if (brokenFiles) json["brokenFiles"] = *brokenFiles;
    return json.dump();
}

namespace {

// A whole number that fits 64 bits, as the platform's decoder of an integer accepts it (3 or 3.0).
std::optional<std::int64_t> integerValue(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        // The library also reports unsigned numbers as integers. One above the signed maximum
        // would turn negative when read as 64-bit signed, so it is refused first.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 3.0 passes and 3.5 does not. The limit lies just below 2^63 (about 9.223e18), which
        // keeps the cast in range; casting a larger double would be undefined behaviour.
        if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 9.2e18) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

std::optional<Date> dateValue(const nlohmann::json& value) {
    // Reading a string or a list as a double would make the library throw, so the type is tested
    // first.
    if (!value.is_number()) return std::nullopt;
    const double seconds = value.get<double>();
    if (!std::isfinite(seconds)) return std::nullopt;
    return Date{seconds};
}

} // namespace

std::optional<StoreContinuityRecord> StoreContinuityRecord::decoded(std::string_view text) {
    // A record is a few dozen bytes; anything deeper than its one list is not one.
    auto json = parseBoundedJSON(text, nullptr, 4, 4096);
    // From here on, one bad field rejects the whole record: a half-read one with zero counts would
    // look like a store that never held content.
    if (!json || !json->is_object()) return std::nullopt;
    StoreContinuityRecord record;
    std::int64_t* counts[] = {&record.outbounds, &record.configurations, &record.rules};
    const char* countKeys[] = {"outbounds", "configurations", "rules"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto it = json->find(countKeys[i]);
        if (it == json->end()) return std::nullopt;
        auto count = integerValue(*it);
        if (!count) return std::nullopt;
        *counts[i] = *count;
    }
    auto recordedAt = json->find("recordedAt");
    if (recordedAt == json->end()) return std::nullopt;
    auto date = dateValue(*recordedAt);
    if (!date) return std::nullopt;
    record.recordedAt = *date;
    // An option given as null is absent, as the platform's decoder reads it.
    if (auto brokeAt = json->find("brokeAt"); brokeAt != json->end() && !brokeAt->is_null()) {
        // A break date that is present but unusable rejects the record rather than being dropped,
        // which would turn a broken store into a continuous one.
        auto broke = dateValue(*brokeAt);
        if (!broke) return std::nullopt;
        record.brokeAt = *broke;
    }
    if (auto files = json->find("brokenFiles"); files != json->end() && !files->is_null()) {
        if (!files->is_array()) return std::nullopt;
        std::vector<std::string> labels;
        for (const auto& label : *files) {
            if (!label.is_string()) return std::nullopt;
            labels.push_back(label.get<std::string>());
        }
        record.brokenFiles = std::move(labels);
    }
    return record;
}

StoreContinuityRecordStore::StoreContinuityRecordStore(std::function<UserDefaults&()> defaults)
    : defaults_(std::move(defaults)) {}

UserDefaults& StoreContinuityRecordStore::defaults() const {
    // Looked up at each use, not kept as a reference; an empty function means the standard
    // defaults.
    return defaults_ ? defaults_() : UserDefaults::standard();
}

std::optional<StoreContinuityRecord> StoreContinuityRecordStore::load() const {
    auto bytes = defaults().data(key);
    if (!bytes) return std::nullopt;
    // The view borrows the local bytes. That holds because decoded returns a record with its own
    // copies.
    return StoreContinuityRecord::decoded(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

void StoreContinuityRecordStore::save(const StoreContinuityRecord& record) const {
    const std::string json = record.encoded();
    defaults().set(key, Bytes(json.begin(), json.end()));
}

void StoreContinuityRecordStore::markBroken(std::vector<std::string> files, Date at) const {
    // With no usable record, one is made with zero counts and the break's time as its date. It
    // shows no content, but the break alone is enough for verdict to report a replacement.
    StoreContinuityRecord record = load().value_or(StoreContinuityRecord{0, 0, 0, at, std::nullopt, std::nullopt});
    // A later break neither moves the time nor changes the file list of the first.
    if (record.brokeAt) return;
    record.brokeAt = at;
    record.brokenFiles = std::move(files);
    save(record);
}

void StoreContinuityRecordStore::clearBreak() const {
    auto record = load();
    // Nothing is written when there is no break to forget, so undecodable bytes also stay as they
    // are.
    if (!record || !record->brokeAt) return;
    record->brokeAt.reset();
    record->brokenFiles.reset();
    save(*record);
}

} // namespace muvelo
