#pragma once

// Rewrites the stored host lists that the extension's filters read (each proxy's private-network
// routes, the always-real-address domains of the proxy settings) into the forms the current filter
// accepts: older wildcard spellings are replaced, entries that match everything are dropped as
// redundant, and entries no current form can express are removed and reported. A list that needs
// nothing is left exactly as stored.

#include "platform/store/ModelContext.h"
#include "shared/model/ProxySettings.h"

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct HostListMigration {
    struct Change {
        std::string before;
        std::string after;
        friend bool operator==(const Change&, const Change&) = default;
    };

    struct Outcome {
        // The entries that remain, in their order, joined by ", "; empty when none is left.
        std::string text;
        std::vector<Change> changes;
        std::vector<std::string> redundant;
        std::vector<std::string> lost;

        bool hasChanged() const noexcept { return !changes.empty() || !redundant.empty() || !lost.empty(); }
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    // The activity category of a list's entry.
    enum class Category { proxy, settings };

    // What the user reads about one changed list (the activity log's entry).
    struct Notice {
        bool entriesLost = false; // a warning then, else information
        Category category = Category::proxy;
        std::string title;
        std::string details;
    };

    // What the pass reaches beyond the store: the proxy settings in the user defaults, and the activity
    // log. The launch and the snapshot restore give the app's own.
    class Environment {
    public:
        virtual ~Environment() = default;
        virtual ProxySettings loadSettings() = 0;
        virtual void saveSettings(const ProxySettings& settings) = 0;
        virtual void record(const Notice& notice) = 0;
    };

    // What a pass may rewrite. A launch on a store in memory keeps nothing of its run, so it leaves the
    // settings' list as stored for the launch that can keep its changes (and report them).
    enum class Reach { storeAndSettings, storeOnly };

    // Migrates every proxy's routes (the changes stay pending in `context`) and, when `reach` takes them
    // in, the settings' list (saved at once); the number of lists rewritten.
    static int run(platform::store::ModelContext& context, Environment& environment, Reach reach = Reach::storeAndSettings);
    static Outcome migrate(const std::optional<std::string>& text);
    // Writes the system-log line of a changed list and hands its notice to the environment's record.
    static void postNotice(const Outcome& outcome, const std::string& listName, const std::string& owner,
                           Category category, Environment& environment);
};

} // namespace muvelo
