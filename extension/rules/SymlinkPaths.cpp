/*
 * Finds the directories whose links decide where a rule path leads, and watches sets of
 * directories for changes. A watch event reaches handleEvent on the serial queue, which forgets a
 * vanished directory and restarts the delay after which onChange_ runs. The lock guards watched_
 * and pendingNotification_, and handles are cancelled only after it is released. Blocks on the
 * queue hold alive_ weakly and check it before they touch the watcher.
 */
#include "extension/rules/SymlinkPaths.h"

#include "platform/system/FileRead.h"
#include "platform/system/FileWatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>

namespace muvelo {

namespace {

// Empty pieces vanish, so "/a//b/" gives a and b. After a trailing slash start equals the size,
// which find and substr still accept, and the last piece is empty.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty()) parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Expects an absolute path without a trailing slash: "/usr/lib" gives "/usr", "/usr" gives "/",
// and the root is its own parent, so surplus ".." pieces stay at the root.
std::string parentOf(const std::string& directory) {
    if (directory == "/") return directory;
    std::size_t slash = directory.rfind('/');
    return slash == 0 ? "/" : directory.substr(0, slash);
}

std::string joined(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// Expands "~" and "~/x" only; "~name/x" names another user's home and is returned as written.
std::string expandingTilde(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    if (path.size() > 1 && path[1] != '/') return std::string(path);
    return platform::system::homeFolder() + std::string(path.substr(1));
}

} // namespace

std::string resolvingSymlinks(std::string_view path) {
    if (path.empty()) return {};
    return platform::system::resolvedPathAsFarAsItExists(std::string(path));
}

// With targets a, b, c, recording b gives a, c, b, and recording d instead gives b, c, d. A
// changed stored path drops the old targets, since they belonged to another path.
std::vector<std::string> SymlinkTargetHistory::record(const UUID& ruleID, const std::string& storedPath,
                                                      const std::string& target) {
    std::vector<std::string> list;
    auto it = entries.find(ruleID);
    if (it != entries.end() && it->second.storedPath == storedPath) {
        list = it->second.targets;
        std::erase(list, target);
    }
    list.push_back(target);
    if (list.size() > kept) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kept));
    entries.insert_or_assign(ruleID, Entry{storedPath, list});
    return list;
}

void SymlinkTargetHistory::prune(const std::set<UUID>& ruleIDs) {
    std::erase_if(entries, [&](const auto& entry) { return !ruleIDs.contains(entry.first); });
}

SymlinkDirectoryWatcher::SymlinkDirectoryWatcher(std::string label, std::function<void()> onChange, double debounce)
    : SymlinkDirectoryWatcher(platform::runtime::SerialQueue(std::move(label)), std::move(onChange), debounce) {}

SymlinkDirectoryWatcher::SymlinkDirectoryWatcher(platform::runtime::SerialQueue queue, std::function<void()> onChange,
                                                 double debounce)
    : queue_(std::move(queue)), debounce_(debounce), onChange_(std::move(onChange)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

// The flag goes down first, so a block that starts from here on returns without using the members;
// the empty block at the end waits for one that had already passed its check.
SymlinkDirectoryWatcher::~SymlinkDirectoryWatcher() {
    {
        std::lock_guard lock(lock_);
        *alive_ = false;
    }
    stop();
    // Let a callback already under way on the queue finish before the members go.
    queue_.syncOrInline([] {});
}

// The handles move out under the lock and are cancelled after it. alive_ stays true, so a later
// call of watch can start afresh.
void SymlinkDirectoryWatcher::stop() {
    std::map<std::string, std::unique_ptr<platform::system::FileWatch>> dropped;
    {
        std::lock_guard lock(lock_);
        dropped = std::move(watched_);
        watched_.clear();
        if (pendingNotification_) pendingNotification_->cancel();
        pendingNotification_.reset();
    }
    for (auto& [directory, source] : dropped) source->cancel();
}

// Walks the path piece by piece, with current holding the part already resolved. For "/a/link/x",
// where link points to "../b", it notes "/a", puts ".." and "b" in front of "x", and goes on
// through "/" and "/b" to "/b/x".
std::set<std::string> SymlinkDirectoryWatcher::linkDirectories(std::string_view path) {
    std::set<std::string> directories;
    std::deque<std::string> pending;
    for (auto& part : components(expandingTilde(path))) pending.push_back(std::move(part));
    std::string current = "/";
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        // Links before this piece are already followed, so the parent is that of the real
        // directory: with "/a" leading to "/b/c", "/a/.." is "/b", not "/".
        if (part == "..") {
            current = parentOf(current);
            continue;
        }
        std::string candidate = joined(current, part);
        // Reading the link answers both questions: EINVAL means the piece exists and is no link; any
        // other failure means it cannot be walked further.
        auto destination = platform::system::readLink(candidate, PATH_MAX - 1);
        if (!destination) {
            if (destination.errnoValue != EINVAL) break;
            current = std::move(candidate);
            continue;
        }
        if (current != "/") directories.insert(current);
        // Ends cycles such as two links that point at each other. The directory of the 33rd link
        // is already noted by now, but its target is not followed.
        if (++links > 32) break;
        const std::string& target = *destination.value;
        // A relative target continues from the directory that holds the link, so current moves
        // only for an absolute one.
        if (!target.empty() && target.front() == '/') current = "/";
        auto parts = components(target);
        pending.insert(pending.begin(), parts.begin(), parts.end());
    }
    return directories;
}

// Works out the difference to the present list: directories in both keep their open handle, and
// only the rest are cancelled or opened. Of 65 directories the last in sorted order is not watched
// and is returned.
std::vector<std::string> SymlinkDirectoryWatcher::watch(const std::set<std::string>& directories) {
    std::vector<std::string> notWatched;
    std::set<std::string> wanted;
    for (const auto& directory : directories) {  // a set iterates in ascending order
        if (wanted.size() < maxWatched) {
            wanted.insert(directory);
        } else {
            notWatched.push_back(directory);
        }
    }
    std::vector<std::unique_ptr<platform::system::FileWatch>> dropped;
    std::vector<std::string> toAdd;
    {
        std::lock_guard lock(lock_);
        for (auto it = watched_.begin(); it != watched_.end();) {
            if (wanted.contains(it->first)) {
                ++it;
            } else {
                dropped.push_back(std::move(it->second));
                it = watched_.erase(it);
            }
        }
        for (const auto& directory : wanted)
            if (!watched_.contains(directory)) toAdd.push_back(directory);
    }
    for (auto& source : dropped) source->cancel();
    for (const auto& directory : toAdd) {
        std::weak_ptr<std::atomic<bool>> alive = alive_;
        // The handler is built before its handle exists, so it learns the handle's address through
        // this slot. handleEvent needs it to tell a late event of a dropped handle from one of the
        // handle now watching the same directory.
        auto sourceSlot = std::make_shared<const platform::system::FileWatch*>(nullptr);
        auto handle = platform::system::FileWatch::open(
            directory, platform::system::FileWatch::allEvents, queue_, [this, alive, directory, sourceSlot](unsigned events) {
                auto held = alive.lock();
                if (held && *held) handleEvent(directory, *sourceSlot, events);
            });
        // A directory that cannot be opened is reported to the caller, and the others are still
        // tried.
        if (!handle) {
            notWatched.push_back(directory);
            continue;
        }
        *sourceSlot = handle.get();
        std::lock_guard lock(lock_);
        watched_.emplace(directory, std::move(handle));
    }
    // Directories over the limit and those that failed to open were appended in two separate
    // passes, so the list is not yet in order.
    std::sort(notWatched.begin(), notWatched.end());
    return notWatched;
}

std::set<std::string> SymlinkDirectoryWatcher::watched() const {
    std::lock_guard lock(lock_);
    std::set<std::string> directories;
    for (const auto& [directory, handle] : watched_) directories.insert(directory);
    return directories;
}

void SymlinkDirectoryWatcher::handleEvent(const std::string& directory, const platform::system::FileWatch* source,
                                          unsigned events) {
    using Event = platform::system::FileWatch::Event;
    // Declared outside the locked block so that the handle outlives it and is cancelled without
    // the lock.
    std::unique_ptr<platform::system::FileWatch> gone;
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    platform::runtime::WorkItem item([this, alive] {
        auto held = alive.lock();
        if (held && *held && onChange_) onChange_();
    });
    {
        std::lock_guard lock(lock_);
        if (events & (Event::remove | Event::rename | Event::revoke)) {
            auto found = watched_.find(directory);
            // A source that differs from the stored handle leaves the entry alone; a null source
            // matches whichever handle is stored.
            if (found != watched_.end() && (!source || found->second.get() == source)) {
                gone = std::move(found->second);
                watched_.erase(found);
            }
        }
        // Each event replaces the waiting callback. With a debounce of 1 second, events at 0 and
        // 0.4 seconds lead to one call at about 1.4 seconds, and a steady stream of events keeps
        // putting it off.
        if (pendingNotification_) pendingNotification_->cancel();
        pendingNotification_ = item;
    }
    if (gone) {
        gone->cancel();
        // Released after this handler returns, not from inside it.
        std::shared_ptr<platform::system::FileWatch> released = std::move(gone);
        queue_.async([released] {});
    }
    queue_.asyncAfter(platform::runtime::Seconds(debounce_), item);
}

} // namespace muvelo
