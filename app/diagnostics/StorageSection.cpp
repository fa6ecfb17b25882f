/*
 * Turns two folder listings and a few recorded facts into one text section. collect reads the
 * folders through list and hands the results to render, which touches no files itself and works on
 * ready-made entries. Missing sizes and dates travel as empty optionals and become dashes only
 * when a line is written.
 */
#include "app/diagnostics/StorageSection.h"

#include "app/entities/SubscriptionDates.h"
#include "platform/system/NetworkEnvironment.h"

#include <algorithm>

namespace muvelo::storagesnapshot {

namespace {

// Folders nest at most this deep in one listing; deeper ones are listed but not opened.
constexpr int deepestListing = 2;

std::string storageDate(Date date) { return subscriptiondates::iso8601(date); }

// Folders come from list without a size, so they show a dash there and then their date.
std::string entryLine(const Entry& entry) {
    return "  " + entry.name + "  " + (entry.size ? std::to_string(*entry.size) + " B" : std::string("\u2014")) + "  " +
           (entry.modified ? storageDate(*entry.modified) : std::string("\u2014"));
}

} // namespace

std::vector<Entry> list(const std::string& folder, int depth) {
    std::vector<Entry> entries;
    auto items = platform::system::listFolderItems(folder);
    if (!items) return entries;
    // Sorting gives the report the same order whatever order the platform lists in, and doing it
    // before the loop keeps a folder's contents right behind the folder.
    std::sort(items->begin(), items->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& item : *items) {
        // Without attributes the kind of the item is not relied on either: it gets just its name,
        // with no slash and no attempt to open it.
        if (!item.attributesRead) {
            entries.push_back({item.name, std::nullopt, std::nullopt});
        } else if (item.isFolder) {
            entries.push_back({item.name + "/", std::nullopt, item.modified});
            // Both tests hold only for a depth of 2. The call below passes 1, which ends the
            // nesting, so a folder inside a subfolder is listed but not opened.
            if (depth >= 2 && depth <= deepestListing)
                for (Entry inner : list(folder + "/" + item.name, depth - 1)) {
                    // The inner names are relative to the subfolder; the prefix makes them
                    // relative to the listed folder, as a.txt in logs becomes logs/a.txt.
                    inner.name = item.name + "/" + inner.name;
                    entries.push_back(std::move(inner));
                }
        } else {
            entries.push_back({item.name, item.size, item.modified});
        }
    }
    return entries;
}

std::string render(const std::optional<std::vector<Entry>>& appGroup, bool storeFilesAsOpened,
                   const std::optional<StoreContinuityRecord>& continuity, const std::vector<Entry>& backups) {
    std::vector<std::string> lines = {"## Configuration Storage", "", "App Group Application Support:"};
    if (!appGroup) lines.emplace_back("  (not available)");
    else if (appGroup->empty()) lines.emplace_back("  (empty)");
    else
        for (const Entry& entry : *appGroup) lines.push_back(entryLine(entry));
    lines.push_back(std::string("Store files as opened: ") +
                    (storeFilesAsOpened ? "still in place" : "CHANGED while running \u2014 moved or deleted by another program"));
    if (!continuity) {
        lines.emplace_back("Last recorded: nothing");
    } else {
        std::string line = "Last recorded: " + std::to_string(continuity->outbounds) + " outbounds, " +
                           std::to_string(continuity->configurations) + " configurations, " +
                           std::to_string(continuity->rules) + " rules at " + storageDate(continuity->recordedAt);
        if (continuity->brokeAt) {
            std::string files;
            // The text is still empty at the first name, so commas go only between names.
            if (continuity->brokenFiles)
                for (const std::string& file : *continuity->brokenFiles) files += (files.empty() ? "" : ", ") + file;
            line += "; broke at " + storageDate(*continuity->brokeAt) + " (" + files + ")";
        }
        lines.push_back(line);
    }
    lines.push_back("Backups outside the container (" + std::to_string(backups.size()) + "):");
    if (backups.empty()) lines.emplace_back("  (none)");
    for (const Entry& entry : backups) lines.push_back(entryLine(entry));
    // The join below puts line feeds between lines only, so this empty last line is what ends the
    // text with a line feed.
    lines.emplace_back();
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// The container is listed one level deeper than the backups. An absent container folder prints as
// not available, whereas one that cannot be read gives an empty list and prints as empty. An
// absent backups folder becomes an empty list and prints as (none) with a count of 0.
std::string collect(const Inputs& inputs) {
    std::optional<std::vector<Entry>> appGroup;
    if (inputs.appGroupFolder) appGroup = list(*inputs.appGroupFolder, 2);
    const std::vector<Entry> backups = inputs.backupsFolder ? list(*inputs.backupsFolder, 1) : std::vector<Entry>{};
    return render(appGroup, inputs.storeFilesAsOpened, inputs.continuity, backups);
}

} // namespace muvelo::storagesnapshot
