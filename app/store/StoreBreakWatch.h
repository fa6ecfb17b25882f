#pragma once

// While the app runs, another program can move, delete or replace the configuration store's files. The
// break watch compares what the file system says the store file and its "-wal" and "-shm" companions
// are (device and inode) with what they were at start: on a timer, when the app becomes active, and
// whenever a watched folder reports an event. A change marks the continuity record once; a store file
// that is no longer the one opened stops the watch and hands over to the app.

#include "app/shell/MainActor.h"
#include "app/store/StoreContinuity.h"
#include "platform/foundation/Date.h"
#include "platform/runtime/Task.h"
#include "platform/system/FileManager.h"

#include <QMetaObject>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo::platform::system {
class FileWatch;
}

namespace muvelo {

// The store's three files, named by what the file system says they are.
struct StoreFileIdentity {
    enum class Role { store, wal, shm };
    static constexpr std::array<Role, 3> allRoles{Role::store, Role::wal, Role::shm};
    // The suffix of the store path: "", "-wal", "-shm".
    static std::string_view rawValue(Role role) noexcept;
    // "store", "-wal", "-shm".
    static std::string_view label(Role role) noexcept;

    using File = platform::system::FileIdentity;
    // A role is absent when its file did not exist, or could not be examined.
    std::map<Role, File> files;

    static StoreFileIdentity capture(const std::string& storeURL);
    // "store 1:20, -wal 1:21, -shm absent".
    std::string description() const;
    // The roles this identity has whose file `later` lacks or names differently, in role order.
    std::vector<Role> changedRoles(const StoreFileIdentity& later) const;
    // This identity with the files of roles it lacks taken from `later`.
    StoreFileIdentity addingNewFiles(const StoreFileIdentity& later) const;

    friend bool operator==(const StoreFileIdentity&, const StoreFileIdentity&) = default;
};

// A prompt wake-up when anything happens to the store's folder or to a folder above it, up to the
// app-group container. Main actor only.
class StoreDirectoryWatch {
public:
    explicit StoreDirectoryWatch(MainActor actor = MainActor::current());
    ~StoreDirectoryWatch();
    StoreDirectoryWatch(const StoreDirectoryWatch&) = delete;
    StoreDirectoryWatch& operator=(const StoreDirectoryWatch&) = delete;

    // The store's folder, then each folder above it up to and including the container's; the store's
    // folder alone when it lies outside the container.
    static std::vector<std::string> directories(const std::string& storeURL, const std::string& containerURL);

    // Replaces any earlier watch. The store's own folder reports files made in or removed from it, its
    // deletion, renaming and revocation; the folders above only the last three. A folder that cannot be
    // watched is logged and left out.
    void start(const std::vector<std::string>& folders, std::function<void()> onChange);
    void stop();
    std::size_t watchedFolders() const noexcept { return sources_.size(); }

private:
    MainActor actor_;
    std::vector<std::unique_ptr<platform::system::FileWatch>> sources_;
};

class StoreBreakWatch {
public:
    static constexpr double pollSeconds = 30;

    explicit StoreBreakWatch(StoreContinuityRecordStore records = StoreContinuityRecordStore(),
                             MainActor actor = MainActor::current());
    ~StoreBreakWatch();
    StoreBreakWatch(const StoreBreakWatch&) = delete;
    StoreBreakWatch& operator=(const StoreBreakWatch&) = delete;

    // Takes the files' identities as they are now and watches them: the folders up to `containerURL`
    // when given, and with `polling` a check every 30 s and at each activation of the app.
    void start(const std::string& storeURL, const std::optional<std::string>& containerURL, bool polling);
    // True while the files are the ones opened (or before start); false from the first break on.
    bool check(Date now);
    // Ends the timer, the activation observer and the folder watch.
    void stop();

    // Called once, on the main actor, when the store's own file is no longer the one opened.
    std::function<void()> onStoreGone;

    bool isStoreGone() const noexcept { return isStoreGone_; }
    const std::optional<std::vector<StoreFileIdentity::Role>>& brokenFiles() const noexcept { return brokenFiles_; }
    std::size_t watchedFolders() const noexcept { return directoryWatch_.watchedFolders(); }

private:
    void checkNow();

    StoreContinuityRecordStore records_;
    MainActor actor_;
    std::optional<std::string> storeURL_;
    std::optional<StoreFileIdentity> baseline_;
    std::optional<std::vector<StoreFileIdentity::Role>> brokenFiles_;
    bool isStoreGone_ = false;
    std::optional<platform::runtime::Task<void>> timer_;
    QMetaObject::Connection activation_;
    StoreDirectoryWatch directoryWatch_;
    // What the timer, the observer and the folder watch hold: nothing happens once it is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace muvelo
