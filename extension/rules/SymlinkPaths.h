#pragma once

// Rule paths through symbolic links: their resolution, the directories that hold the links on the
// way, a watch on those directories, and the short history of the files a rule path led to.

#include "platform/foundation/UUID.h"
#include "platform/runtime/SerialQueue.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace muvelo {

namespace platform::system {
class FileWatch;
}

// The absolute path with every symbolic link in it resolved; the part that does not exist is kept
// as written (lexically normalised). The empty path stays empty.
std::string resolvingSymlinks(std::string_view path);

struct SymlinkTargetHistory {
    struct Entry {
        std::string storedPath;
        std::vector<std::string> targets;  // oldest first, at most 3
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    static constexpr std::size_t kept = 3;

    std::unordered_map<UUID, Entry> entries;

    // Appends `target` (moving it to the end when present) for the same stored path, or starts a
    // fresh history; returns the new list.
    std::vector<std::string> record(const UUID& ruleID, const std::string& storedPath, const std::string& target);
    // Keeps only the histories of these rules.
    void prune(const std::set<UUID>& ruleIDs);
};

class SymlinkDirectoryWatcher {
public:
    static constexpr std::size_t maxWatched = 64;

    SymlinkDirectoryWatcher(std::string label, std::function<void()> onChange, double debounce);
    SymlinkDirectoryWatcher(platform::runtime::SerialQueue queue, std::function<void()> onChange, double debounce);
    ~SymlinkDirectoryWatcher();
    SymlinkDirectoryWatcher(const SymlinkDirectoryWatcher&) = delete;
    SymlinkDirectoryWatcher& operator=(const SymlinkDirectoryWatcher&) = delete;

    // The directories that hold a symbolic link met while resolving `path` ("/" itself excluded);
    // the walk stops at a component it cannot examine, at an unreadable link, or after 32 links.
    static std::set<std::string> linkDirectories(std::string_view path);

    // Watches exactly these directories from now on (the first 64 in sorted order); returns, sorted,
    // those it does not watch.
    std::vector<std::string> watch(const std::set<std::string>& directories);
    std::set<std::string> watched() const;
    // Stops every watch and drops a pending callback.
    void stop();

    // What a directory's watch runs on the queue: a directory deleted, moved or revoked leaves the
    // watch list; every event (re)schedules the callback `debounce` seconds later.
    void handleEvent(const std::string& directory, const platform::system::FileWatch* source, unsigned events);

private:
    platform::runtime::SerialQueue queue_;
    double debounce_;
    std::function<void()> onChange_;
    mutable std::mutex lock_;
    std::map<std::string, std::unique_ptr<platform::system::FileWatch>> watched_;
    std::optional<platform::runtime::WorkItem> pendingNotification_;
    // Lets queued work notice that the watcher is gone.
    std::shared_ptr<std::atomic<bool>> alive_;
};

} // namespace muvelo
