/*
 * Keeps a map from the real path of each app bundle found to its identifier, built by walking the
 * app folders on a serial queue. Folder watches feed events into a short batch; a batch with a
 * relevant event sets the rescan timer, and the rescan replaces the whole map and renews the
 * watches. Separate parent watches notice app folders that appear or vanish and then change the
 * set of roots. Readers on other threads take lock_, while the watch and schedule state belongs to
 * the queue. Handlers run under the lock in life_, which outlives the inventory.
 */
#include "extension/identity/AppInventory.h"

#include "platform/system/Bundle.h"
#include "platform/system/FileRead.h"
#include "platform/system/FileWatch.h"
#include "shared/logging/PubLog.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace muvelo {

namespace {

// Folder watches standing in for the recursive event stream; beyond this many, deeper folders go
// unwatched and are picked up by the next rescan.
constexpr std::size_t inventoryMaxStreamWatches = 512;

std::string inventoryLowerExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    // "Tool.APP" gives "app", while ".app", "Tool." and a name without a dot give an empty
    // extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Empty pieces are dropped, so "/opt//Tool.app/" and "/opt/Tool.app" compare equal. The pieces are
// views into `path` and must not outlive its text.
std::vector<std::string_view> inventoryPieces(std::string_view path) {
    std::vector<std::string_view> pieces;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return pieces;
}

bool inventoryExists(const std::string& path) { return platform::system::pathExists(path); }

// A folder that cannot be read and an empty one both give an empty list; `listed` is what tells
// them apart.
std::vector<std::string> inventoryListing(const std::string& path, bool* listed = nullptr) {
    auto names = platform::system::listFolder(path);
    if (listed) *listed = names.value.has_value();
    return names.value ? std::move(*names.value) : std::vector<std::string>{};
}

} // namespace

std::optional<std::string> enclosingAppBundlePath(std::string_view path) {
    return platform::system::outermostAppFolder(path);
}

// ---- Folder rules ----

AppFolderWatch::Layout AppFolderWatch::Layout::standard() {
    return Layout{{"/opt", "/usr/local"}, "/home", true};
}

const std::set<std::string>& AppFolderWatch::skippedExtensions() {
    static const std::set<std::string> extensions = {"framework", "bundle", "plugin", "kext", "appex", "xpc"};
    return extensions;
}

// The folders returned need not exist: refreshParentWatches relies on the missing ones to know
// which parents to watch.
std::vector<std::string> AppFolderWatch::candidateFolders(const Layout& layout) {
    std::vector<std::string> folders = layout.fixedFolders;
    if (!layout.usersFolder.empty()) {
        for (const std::string& name : inventoryListing(layout.usersFolder)) {
            if (name.starts_with(".")) continue;
            folders.push_back(layout.usersFolder + "/" + name + "/Applications");
        }
    }
    return folders;
}

std::vector<std::string> AppFolderWatch::existingFolders(const Layout& layout) {
    std::vector<std::string> folders;
    for (std::string& folder : candidateFolders(layout))
        if (inventoryExists(folder)) folders.push_back(std::move(folder));
    return folders;
}

std::optional<std::string> AppFolderWatch::bundleIdentifier(const std::string& appPath) {
    auto bundle = platform::system::openAppBundle(appPath);
    if (!bundle || !bundle->identifier || bundle->identifier->empty()) return std::nullopt;
    return bundle->identifier;
}

void AppFolderWatch::scanFolder(const std::string& path, int level, std::map<std::string, std::string>& apps,
                                std::vector<std::string>* walked) {
    // A root is level 0, so below /opt the folder /opt/a/b/c/d is still listed and /opt/a/b/c/d/e
    // is not.
    if (level > deepestLevel) return;
    bool listed = false;
    const std::vector<std::string> names = inventoryListing(path, &listed);
    if (!listed) return;
    if (walked) walked->push_back(path);
    for (const std::string& name : names) {
        if (name.starts_with(".")) continue;
        const std::string entry = path.ends_with("/") ? path + name : path + "/" + name;
        const std::string ext = inventoryLowerExtension(name);
        if (ext == "app") {
            // The real path is the key, so a link to an app and the app itself make one record,
            // and a lookup has to use the resolved path.
            const std::optional<std::string> resolved = platform::system::resolvedPath(entry);
            if (!resolved) continue;
            if (auto identifier = bundleIdentifier(*resolved)) {
                apps.insert_or_assign(*resolved, *identifier);
                // A watch on the parent folder does not report changes inside the bundle, so its
                // Contents folder gets a watch of its own.
                if (walked) walked->push_back(*resolved + "/Contents");
            }
            // The walk never enters an app, with or without an identifier, so apps nested inside
            // another are not recorded.
            continue;
        }
        if (skippedExtensions().contains(ext)) continue;
        // Links to plain folders are not followed, which keeps a link that points back up from
        // sending the walk round in circles.
        if (!platform::system::isFolderNotLink(entry)) continue;
        scanFolder(entry, level + 1, apps, walked);
    }
}

bool AppFolderWatch::isRelevant(std::string_view eventPath, const std::vector<std::string>& roots, bool rescanOutright) {
    if (rescanOutright) return true;
    const auto event = inventoryPieces(eventPath);
    std::optional<std::size_t> best;
    for (const std::string& root : roots) {
        const auto pieces = inventoryPieces(root);
        if (pieces.size() > event.size() || !std::equal(pieces.begin(), pieces.end(), event.begin())) continue;
        // The longest matching root wins, because the check of extensions below starts after the
        // root's own pieces; a root that lies inside a skipped kind of folder still works.
        if (!best || pieces.size() > *best) best = pieces.size();
    }
    // A path under none of the roots cannot be judged, so it leads to a rescan rather than to a
    // missed change.
    if (!best) return true;
    if (*best == event.size()) return true;
    for (std::size_t i = *best; i < event.size(); ++i) {
        const std::string ext = inventoryLowerExtension(event[i]);
        if (ext == "app") {
            const std::size_t below = event.size() - i - 1;
            if (below == 0) return true;
            if (below == 1) {
                std::string piece(event[i + 1]);
                for (char& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return piece == "contents";
            }
            return false;
        }
        if (skippedExtensions().contains(ext)) return false;
    }
    return true;
}

// Each change pushes the rescan back by the quiet delay, but never past the cap counted from the
// first change. With a stretch begun at 100, a change at 100 waits 3 seconds and one at 128 waits
// 2, since 130 comes before 131.
double AppFolderWatch::rescanDelay(Schedule& schedule, double now) {
    const double began = schedule.stretchBegan.value_or(now);
    schedule.stretchBegan = began;
    const double deadline = std::min(began + stretchCap, now + quietDelay);
    // A change can arrive after the deadline but before the timer's handler has run; the delay is
    // then zero instead of negative.
    return std::max(0.0, deadline - now);
}

// ---- Inventory ----

AppInventory::AppInventory(AppFolderWatch::Layout layout, asio::any_io_executor target, platform::runtime::Clock& clock)
    : layout_(std::move(layout)), clock_(clock), queue_("com.ravik.Muvelo.AppInventory", std::move(target), clock) {}

// The watches and timers go with their members; a handler already posted finds the inventory gone.
AppInventory::~AppInventory() {
    // Waits for a handler that is still running, as handlers hold this lock throughout. The lock
    // is not recursive, so the inventory must not be destroyed from inside one of its own
    // handlers.
    std::lock_guard lock(life_->lock);
    life_->alive = false;
}

std::function<void()> AppInventory::whileAlive(std::function<void()> body) const {
    // The closure shares ownership of the lock and flag, so both can be read after the inventory
    // is gone; `body`, which may use `this`, runs only if the flag still stands.
    return [life = life_, body = std::move(body)] {
        std::lock_guard lock(life->lock);
        if (life->alive) body();
    };
}

void AppInventory::start() {
    queue_.async(whileAlive([this] { startOnQueue(); }));
}

std::optional<std::string> AppInventory::bundleIdentifier(const std::string& path) const {
    // Guards the stored result only. A scan walks the disk without this lock, so a lookup waits at
    // most for the result to be stored.
    std::lock_guard lock(lock_);
    if (auto it = contents_.apps.find(path); it != contents_.apps.end()) return it->second;
    return std::nullopt;
}

bool AppInventory::isReady() const {
    std::lock_guard lock(lock_);
    return contents_.isReady;
}

std::uint64_t AppInventory::scanCount() const {
    std::lock_guard lock(lock_);
    return scans_;
}

double AppInventory::uptimeSeconds() const {
    return std::chrono::duration<double>(clock_.uptimeNow().time_since_epoch()).count();
}

void AppInventory::startOnQueue() {
    if (started_) return;
    started_ = true;
    // The roots must be set before startStream reads them, and the watches open before the scan so
    // that a change made while it walks still raises an event.
    watchedRoots_ = AppFolderWatch::existingFolders(layout_);
    startStream();
    refreshParentWatches();
    scan(watchedRoots_);
}

void AppInventory::scan(const std::vector<std::string>& roots) {
    const auto began = clock_.uptimeNow();
    std::map<std::string, std::string> found;
    std::vector<std::string> walked;
    for (const std::string& root : roots) AppFolderWatch::scanFolder(root, 0, found, &walked);
    const std::size_t count = found.size();
    {
        std::lock_guard lock(lock_);
        // The map is replaced, not merged, so apps removed since the last scan disappear from it.
        contents_.apps = std::unordered_map<std::string, std::string>(found.begin(), found.end());
        // Set even when nothing was found, so that callers can tell "no apps" from "not scanned
        // yet".
        contents_.isReady = true;
        ++scans_;
    }
    walkedFolders_ = std::move(walked);
    // The walk may have met new folders or lost old ones, so the watches are brought in line with
    // it. Where watching is off or never got going, this is skipped.
    if (streamRunning_) startStream();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.uptimeNow() - began);
    PubLog::flow().infoAppInventoryScanned(count, roots.size(), static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())));
}

// The folder watches over the roots and the folders the last scan walked.
void AppInventory::startStream() {
    if (!layout_.watchesFolders) return;
    // Roots go in first and regardless of the limit; walked folders then fill the remaining places
    // in the order of the walk. The set keeps a root that was also walked from counting twice.
    std::set<std::string> wanted(watchedRoots_.begin(), watchedRoots_.end());
    for (const std::string& folder : walkedFolders_) {
        if (wanted.size() >= inventoryMaxStreamWatches) break;
        wanted.insert(folder);
    }
    // Watches still wanted stay open, so their folders have no gap in which an event could be
    // lost.
    for (auto it = streamWatches_.begin(); it != streamWatches_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
        } else {
            it->second->cancel();
            it = streamWatches_.erase(it);
        }
    }
    std::size_t rootsWatched = 0;
    for (const std::string& folder : wanted) {
        if (!streamWatches_.contains(folder)) {
            std::shared_ptr<Life> life = life_;
            auto watch = platform::system::FileWatch::open(
                folder, platform::system::FileWatch::allEvents, queue_, [this, life, folder](unsigned events) {
                    std::lock_guard lock(life->lock);
                    if (life->alive) folderEvent(folder, events);
                });
            // A folder whose watch could not be opened gets no entry, so the next call tries it
            // again.
            if (watch) streamWatches_.emplace(folder, std::move(watch));
        }
    }
    for (const std::string& root : watchedRoots_) rootsWatched += streamWatches_.contains(root) ? 1 : 0;
    // Gives up only when there are roots and none of them could be watched. Once the stream runs,
    // a later failure does not switch it off.
    if (!watchedRoots_.empty() && rootsWatched == 0 && !streamRunning_) {
        PubLog::flow().warning("App inventory: cannot watch the app folders; the list is the first scan's");
        return;
    }
    streamRunning_ = true;
}

void AppInventory::stopStream() {
    for (auto& [path, watch] : streamWatches_) watch->cancel();
    streamWatches_.clear();
    streamRunning_ = false;
}

void AppInventory::folderEvent(const std::string& path, unsigned events) {
    std::uint32_t flags = 0;
    // Both bits set here are among rescanOutrightFlags: losing, removing or renaming a watched
    // folder forces a rescan, while other events carry 0 and are judged by their path.
    if (events & platform::system::FileWatch::revoke) flags |= 0x80;
    if (events & (platform::system::FileWatch::remove | platform::system::FileWatch::rename)) flags |= 0x01;
    pendingEvents_.push_back(path);
    pendingFlags_.push_back(flags);
    // Only the first event of a batch sets the timer, so the batch is handed on about 2 seconds
    // after it, however many follow.
    if (pendingEvents_.size() == 1) {
        batchTimer_ = platform::runtime::Timer::once(
            queue_.executor(), platform::runtime::Seconds(AppFolderWatch::streamLatency),
            whileAlive([this] { flushFolderEvents(); }), platform::runtime::ClockKind::uptime, clock_);
    }
}

void AppInventory::flushFolderEvents() {
    std::vector<std::string> paths = std::move(pendingEvents_);
    std::vector<std::uint32_t> flags = std::move(pendingFlags_);
    // A moved-from vector has no guaranteed content. Both must be empty here, or the next event
    // would not be seen as the first of its batch and would set no timer.
    pendingEvents_.clear();
    pendingFlags_.clear();
    handleFolderEvents(paths, flags);
}

void AppInventory::handleFolderEvents(const std::vector<std::string>& paths, const std::vector<std::uint32_t>& flags) {
    for (std::size_t i = 0; i < flags.size(); ++i) {
        // The flags decide how many events there are. One without a path gets an empty path, which
        // isRelevant accepts.
        const std::string path = i < paths.size() ? paths[i] : std::string();
        const bool outright = (flags[i] & AppFolderWatch::rescanOutrightFlags) != 0;
        if (AppFolderWatch::isRelevant(path, watchedRoots_, outright)) {
            scheduleRescan();
            // One relevant event is enough, as the rescan covers all folders; going on would only
            // set the timer again.
            return;
        }
    }
}

void AppInventory::scheduleRescan() {
    const double delay = AppFolderWatch::rescanDelay(schedule_, uptimeSeconds());
    rescanTimer_ = platform::runtime::Timer::once(queue_.executor(), platform::runtime::Seconds(delay),
                                                  whileAlive([this] { rescanTimerFired(); }),
                                                  platform::runtime::ClockKind::uptime, clock_);
}

void AppInventory::rescanTimerFired() {
    // Ends the stretch, so the next change gets a full quiet delay. With the old start kept, every
    // change after the cap would be rescanned at once.
    schedule_.stretchBegan.reset();
    scan(AppFolderWatch::existingFolders(layout_));
}

// Watches the users folder for new entries, and the parent of each missing app folder for its
// creation: without /home/u1/Applications, /home/u1 is watched.
void AppInventory::refreshParentWatches() {
    if (!layout_.watchesFolders) return;
    std::set<std::string> wanted;
    if (!layout_.usersFolder.empty()) wanted.insert(layout_.usersFolder);
    for (const std::string& candidate : AppFolderWatch::candidateFolders(layout_)) {
        if (inventoryExists(candidate)) continue;
        const auto slash = candidate.rfind('/');
        // The parent of a top-level folder such as /opt is "/", which is left unwatched.
        if (slash == std::string::npos || slash == 0) continue;
        const std::string parent = candidate.substr(0, slash);
        if (inventoryExists(parent)) wanted.insert(parent);
    }
    // The users folder was added without a check, and a parent may have vanished since its own.
    for (auto it = wanted.begin(); it != wanted.end();) it = inventoryExists(*it) ? std::next(it) : wanted.erase(it);
    for (auto it = parentWatches_.begin(); it != parentWatches_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
        } else {
            it->second->cancel();
            it = parentWatches_.erase(it);
        }
    }
    using platform::system::FileWatch;
    for (const std::string& folder : wanted) {
        if (parentWatches_.contains(folder)) continue;
        std::shared_ptr<Life> life = life_;
        auto watch = FileWatch::open(folder, FileWatch::write | FileWatch::link | FileWatch::rename | FileWatch::remove,
                                     queue_, [this, life](unsigned) {
                                         std::lock_guard lock(life->lock);
                                         if (life->alive) parentFolderChanged();
                                     });
        if (watch) parentWatches_.emplace(folder, std::move(watch));
    }
}

void AppInventory::parentFolderChanged() {
    // Comes before the comparison because a new users entry without an Applications folder leaves
    // the roots as they are, yet needs a parent watch of its own.
    refreshParentWatches();
    std::vector<std::string> roots = AppFolderWatch::existingFolders(layout_);
    if (roots == watchedRoots_) return;
    PubLog::flow().infoAppInventoryFoldersChanged(watchedRoots_.size(), roots.size());
    watchedRoots_ = std::move(roots);
    // Stopping also clears streamRunning_, so startStream judges afresh whether the new roots can
    // be watched. The roots are assigned first because it reads them.
    stopStream();
    startStream();
    scheduleRescan();
}

} // namespace muvelo
