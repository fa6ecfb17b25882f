#include "app/health/ExtensionCrashHarvester.h"

#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/system/CrashRecords.h"
#include "platform/system/FileRead.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <algorithm>
#include <set>

namespace muvelo {

namespace {

// A record is read whole up to this size; ours are a few kilobytes.
constexpr std::size_t crashRecordReadLimit = 4u << 20;

std::optional<std::string> harvestedUTF8(const std::string& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError()) return std::nullopt;
    return text.toStdString();
}

} // namespace

std::optional<std::string> ExtensionCrashHarvester::defaultDirectory() {
    return platform::system::readableCrashRecordFolder(platform::system::systemCrashRecordPath);
}

ExtensionCrashHarvester::ExtensionCrashHarvester(std::optional<std::string> directory,
                                                 platform::defaults::UserDefaults& defaults, const MainActor& actor,
                                                 Records records)
    : directory_(std::move(directory)), defaults_(defaults), records_(records), executor_(actor.executor()),
      clock_(actor.clock()) {}

ExtensionCrashHarvester::~ExtensionCrashHarvester() = default;

std::vector<std::string> ExtensionCrashHarvester::reportFileNames(const std::string& folder, const Records& records) {
    std::vector<std::string> names;
    auto listed = platform::system::listFolder(folder);
    if (!listed) return names;
    const std::string prefix = records.prefix;
    const std::string suffix = reportSuffix;
    for (std::string& name : *listed.value) {
        if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix))
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    return names;
}

void ExtensionCrashHarvester::markSeen(const std::vector<std::string>& names) {
    std::set<std::string, std::greater<>> seen;
    if (auto stored = defaults_.stringArray(records_.seenKey)) seen.insert(stored->begin(), stored->end());
    seen.insert(names.begin(), names.end());
    std::vector<std::string> kept(seen.begin(), seen.end());
    if (kept.size() > maximumSeen) kept.resize(maximumSeen);
    defaults_.set(records_.seenKey, kept);
}

std::vector<std::string> ExtensionCrashHarvester::harvest() {
    const std::vector<std::string> names = directory_ ? reportFileNames(*directory_, records_) : std::vector<std::string>{};
    const std::optional<std::vector<std::string>> stored = defaults_.stringArray(records_.seenKey);
    if (!stored) {
        // The first scan ever: records that were already there are not announced.
        markSeen(names);
        return {};
    }
    const std::set<std::string> seen(stored->begin(), stored->end());
    std::vector<std::string> fresh;
    for (const std::string& name : names)
        if (!seen.contains(name)) fresh.push_back(name);
    if (fresh.empty()) return fresh;
    markSeen(names);
    defaults_.set(records_.pendingKey, true);
    return fresh;
}

void ExtensionCrashHarvester::extensionStateChanged(const ExtensionState& state) {
    const bool leftRunning = lastState_ && *lastState_ == ExtensionState::running && state != ExtensionState::running &&
                             state != ExtensionState::stopping;
    lastState_ = state;
    if (!leftRunning) return;
    std::weak_ptr<int> alive = alive_;
    ExtensionCrashHarvester* self = this;
    platform::runtime::Clock* clock = &clock_;
    platform::runtime::Task<void>::spawn(executor_, [alive, self, clock]() -> asio::awaitable<void> {
        try {
            co_await platform::runtime::sleepFor(platform::runtime::Seconds(scanDelaySeconds),
                                                 platform::runtime::ClockKind::continuous, *clock);
        } catch (...) {
            // A wait cut short still scans.
        }
        if (!alive.expired()) self->harvest();
    });
}

std::string ExtensionCrashHarvester::truncated(const std::string& text, std::size_t byteLimit) {
    if (text.size() <= byteLimit) return text;
    const QString head = QString::fromUtf8(text.data(), static_cast<qsizetype>(byteLimit));
    return head.toStdString() + "\n… [truncated at " + std::to_string(byteLimit) + " bytes]";
}

std::string ExtensionCrashHarvester::report(const std::string& folder, std::size_t count, std::size_t byteLimit,
                                            const Records& records) {
    std::vector<std::string> names = reportFileNames(folder, records);
    if (names.size() > count) names.resize(count);
    if (names.empty()) return "";
    std::string text = std::string("== ") + records.heading + " crash reports (newest " + std::to_string(names.size()) +
                       " on disk) ==\n";
    for (const std::string& name : names) {
        text += "--- " + name + " ---\n";
        auto content = platform::system::readFile(folder + "/" + name, crashRecordReadLimit);
        std::optional<std::string> readable = content ? harvestedUTF8(*content.value) : std::nullopt;
        text += truncated(readable.value_or("(unreadable)"), byteLimit);
        text += "\n";
    }
    return text;
}

} // namespace muvelo
