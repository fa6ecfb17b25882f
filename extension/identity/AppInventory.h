#pragma once

// The app bundles installed on this machine: for every `*.app` folder found in the app folders, its
// real path and bundle identifier. Scanned once at start, then rescanned, coalesced, when the
// folders change.

#include "platform/runtime/Clock.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Timer.h"

#include <cstdint>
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

// The outermost `*.app` folder that contains the path.
std::optional<std::string> enclosingAppBundlePath(std::string_view path);

struct AppFolderWatch {
    // Where apps are looked for: the fixed folders in order, then <usersFolder>/<name>/Applications
    // for each entry of the users folder whose name does not begin with ".".
    struct Layout {
        std::vector<std::string> fixedFolders;
        std::string usersFolder;
        // Off: no folder or parent watches (changes come only through handleFolderEvents).
        bool watchesFolders = true;
        // /opt, /usr/local and the users' Applications folders under /home.
        static Layout standard();
    };

    struct Schedule {
        std::optional<double> stretchBegan;
    };

    static constexpr int deepestLevel = 4;
    static constexpr double streamLatency = 2.0;
    static constexpr double quietDelay = 3.0;
    static constexpr double stretchCap = 30.0;
    // Event flags that force a rescan whatever the path.
    static constexpr std::uint32_t rescanOutrightFlags = 0xC7;

    // framework, bundle, plugin, kext, appex, xpc.
    static const std::set<std::string>& skippedExtensions();

    static std::vector<std::string> candidateFolders(const Layout& layout);
    static std::vector<std::string> existingFolders(const Layout& layout);
    // Records the apps of the folder and of its subfolders down to level 4; `walked` gets every
    // folder listed (a root and its plain subfolders), for watching.
    static void scanFolder(const std::string& path, int level, std::map<std::string, std::string>& apps,
                           std::vector<std::string>* walked = nullptr);
    static std::optional<std::string> bundleIdentifier(const std::string& appPath);
    static bool isRelevant(std::string_view eventPath, const std::vector<std::string>& roots, bool rescanOutright);
    // The delay of the rescan for a relevant change at `now` (seconds of uptime); opens a stretch.
    static double rescanDelay(Schedule& schedule, double now);
};

class AppInventory {
public:
    struct Contents {
        std::unordered_map<std::string, std::string> apps;
        bool isReady = false;
    };

    // Its work runs on `target`.
    AppInventory(AppFolderWatch::Layout layout, asio::any_io_executor target,
                 platform::runtime::Clock& clock = platform::runtime::Clock::system());
    ~AppInventory();
    AppInventory(const AppInventory&) = delete;
    AppInventory& operator=(const AppInventory&) = delete;

    // Returns at once; only the first call has an effect.
    void start();
    // The identifier recorded for exactly this path; none before the first scan.
    std::optional<std::string> bundleIdentifier(const std::string& path) const;
    bool isReady() const;

    const platform::runtime::SerialQueue& queue() const noexcept { return queue_; }

    // A batch of folder events (paths with their flag words), as the folder watches deliver them.
    // On the queue.
    void handleFolderEvents(const std::vector<std::string>& paths, const std::vector<std::uint32_t>& flags);
    // How many scans have stored their result (for tests and diagnostics).
    std::uint64_t scanCount() const;

private:
    void startOnQueue();
    void startStream();
    void stopStream();
    void refreshParentWatches();
    void scan(const std::vector<std::string>& roots);
    void parentFolderChanged();
    void scheduleRescan();
    void rescanTimerFired();
    void folderEvent(const std::string& path, unsigned events);
    void flushFolderEvents();
    double uptimeSeconds() const;

    AppFolderWatch::Layout layout_;
    platform::runtime::Clock& clock_;
    platform::runtime::SerialQueue queue_;

    mutable std::mutex lock_;
    Contents contents_;
    std::uint64_t scans_ = 0;

    // On the queue only.
    bool started_ = false;
    std::vector<std::string> watchedRoots_;
    std::vector<std::string> walkedFolders_;
    AppFolderWatch::Schedule schedule_;
    platform::runtime::Timer rescanTimer_;
    bool streamRunning_ = false;
    std::map<std::string, std::unique_ptr<platform::system::FileWatch>> streamWatches_;
    std::vector<std::string> pendingEvents_;
    std::vector<std::uint32_t> pendingFlags_;
    platform::runtime::Timer batchTimer_;
    std::map<std::string, std::unique_ptr<platform::system::FileWatch>> parentWatches_;
    // Held while a watch or timer handler runs; the destructor clears `alive` under it, so no handler
    // runs into a destroyed inventory.
    struct Life {
        std::mutex lock;
        bool alive = true;
    };
    std::shared_ptr<Life> life_ = std::make_shared<Life>();
    // `body` wrapped to run only while the inventory lives.
    std::function<void()> whileAlive(std::function<void()> body) const;
};

} // namespace muvelo
