/*
 * Remembers the device and inode of the store's three files at start and compares them with what
 * is at the same paths at each later check. Folder events, the timer and app activation are mere
 * triggers: they all lead to the same comparison, so a missed or repeated one does no harm. The
 * first difference is written to the continuity record, which StoreContinuity::verdict reads as a
 * replaced store. A difference in the main file also ends the watch and calls onStoreGone. Until
 * start has taken a baseline, a check has nothing to compare and answers true.
 */
#include "app/store/StoreBreakWatch.h"

#include "app/shell/AppLog.h"
#include "app/store/StoredValues.h"
#include "platform/foundation/StandardizedPath.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/system/FileWatch.h"

#include <QGuiApplication>

namespace muvelo {

using stored::lastPathComponent;

using Role = StoreFileIdentity::Role;

std::string_view StoreFileIdentity::rawValue(Role role) noexcept {
    switch (role) {
    case Role::store: return "";
    case Role::wal: return "-wal";
    case Role::shm: return "-shm";
    }
    return "";
}

// The main file's suffix is empty and would leave a gap in log lines, so it gets a word of its
// own. These labels are also what the continuity record stores as its broken files.
std::string_view StoreFileIdentity::label(Role role) noexcept {
    return role == Role::store ? std::string_view("store") : rawValue(role);
}

StoreFileIdentity StoreFileIdentity::capture(const std::string& storeURL) {
    StoreFileIdentity identity;
    for (Role role : allRoles) {
        // A file that cannot be examined simply gets no entry. If the baseline has that role,
        // changedRoles later reports it just like a deleted file.
        if (auto file = platform::system::fileIdentity(storeURL + std::string(rawValue(role)))) identity.files[role] = *file;
    }
    return identity;
}

std::string StoreFileIdentity::description() const {
    std::string text;
    for (Role role : allRoles) {
        if (!text.empty()) text += ", ";
        text += label(role);
        auto file = files.find(role);
        text += file == files.end() ? std::string(" absent")
                                    : " " + std::to_string(file->second.device) + ":" + std::to_string(file->second.inode);
    }
    return text;
}

std::vector<Role> StoreFileIdentity::changedRoles(const StoreFileIdentity& later) const {
    std::vector<Role> changed;
    for (Role role : allRoles) {
        auto before = files.find(role);
        // A role without a file in the baseline is no change, whatever `later` holds: a "-wal"
        // that first appears after start is not a break.
        if (before == files.end()) continue;
        auto now = later.files.find(role);
        // With "store 1:20, -wal 1:21" before and "store 1:20, -wal 1:30" now, the result is the
        // wal role alone. Same path but another inode means the file was replaced.
        if (now == later.files.end() || now->second != before->second) changed.push_back(role);
    }
    return changed;
}

StoreFileIdentity StoreFileIdentity::addingNewFiles(const StoreFileIdentity& later) const {
    StoreFileIdentity extended = *this;
    // emplace leaves a role that is already present untouched, so a known identity is never
    // overwritten by a newer one.
    for (const auto& [role, file] : later.files) extended.files.emplace(role, file);
    return extended;
}

namespace {

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    // A path directly under the root, such as "/a", has its slash at 0 and yields "/", not an
    // empty string; so does a path without a slash.
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

} // namespace

StoreDirectoryWatch::StoreDirectoryWatch(MainActor actor) : actor_(std::move(actor)) {}

StoreDirectoryWatch::~StoreDirectoryWatch() {
    stop();
}

std::vector<std::string> StoreDirectoryWatch::directories(const std::string& storeURL, const std::string& containerURL) {
    const std::string container = standardizedPath(containerURL, RelativePath::absolute);
    std::string folder =
        standardizedPath(parentOf(standardizedPath(storeURL, RelativePath::absolute)), RelativePath::absolute);
    std::vector<std::string> list{folder};
    // The added slash keeps a sibling such as "/g2" from passing as inside "/g". For a store in
    // "/g/Library/Support" and the container "/g" the list becomes "/g/Library/Support",
    // "/g/Library", "/g".
    while (folder != container && folder.rfind(container + "/", 0) == 0) {
        folder = parentOf(folder);
        list.push_back(folder);
    }
    return list;
}

void StoreDirectoryWatch::start(const std::vector<std::string>& folders, std::function<void()> onChange) {
    using platform::system::FileWatch;
    stop();
    if (folders.empty()) return;
    // One shared copy of the callback serves all the folder sources and lives as long as any of
    // them holds it.
    auto shared = std::make_shared<std::function<void()>>(std::move(onChange));
    platform::runtime::SerialQueue queue("com.ravik.Muvelo.store-folders", actor_.executor(), actor_.clock());
    for (std::size_t i = 0; i < folders.size(); ++i) {
        unsigned events = FileWatch::remove | FileWatch::rename | FileWatch::revoke;
        // Relies on the order made by directories(), where the store's own folder comes first. The
        // folders above are not watched for writes, so unrelated files made there cause no checks.
        if (i == 0) events |= FileWatch::write;
        int error = 0;
        auto source = FileWatch::open(folders[i], events, queue, [shared](unsigned) { (*shared)(); }, &error);
        if (!source) {
            AppLog::data().error("Store folder watch: cannot open the folder " + lastPathComponent(folders[i]) + " (errno " +
                                 std::to_string(error) + ")");
            continue;
        }
        sources_.push_back(std::move(source));
    }
}

void StoreDirectoryWatch::stop() {
    for (auto& source : sources_) source->cancel();
    sources_.clear();
}

StoreBreakWatch::StoreBreakWatch(StoreContinuityRecordStore records, MainActor actor)
    : records_(std::move(records)), actor_(actor), directoryWatch_(actor) {}

StoreBreakWatch::~StoreBreakWatch() {
    stop();
    alive_.reset();
}

void StoreBreakWatch::checkNow() {
    check(actor_.clock().wallNow());
}

void StoreBreakWatch::start(const std::string& storeURL, const std::optional<std::string>& containerURL, bool polling) {
    storeURL_ = storeURL;
    baseline_ = StoreFileIdentity::capture(storeURL);
    brokenFiles_.reset();
    isStoreGone_ = false;
    AppLog::data().notice("Configuration store files: " + baseline_->description());
    // The callbacks hold only this weak pointer beside `this`, and test it before touching the
    // object, which may be destroyed before they run.
    std::weak_ptr<int> alive = alive_;
    if (containerURL) {
        directoryWatch_.start(StoreDirectoryWatch::directories(storeURL, *containerURL), [this, alive] {
            if (!alive.expired()) checkNow();
        });
    }
    if (!polling) return;
    if (timer_) timer_->cancel();
    auto& clock = actor_.clock();
    auto tick = [this, alive, &clock]() -> asio::awaitable<void> {
        while (true) {
            // The wait comes first, so the first timed check is 30 seconds after start. The object
            // can go away during the wait, hence the test before checkNow.
            co_await platform::runtime::sleepFor(platform::runtime::Seconds(pollSeconds),
                                                 platform::runtime::ClockKind::continuous, clock);
            if (alive.expired()) co_return;
            checkNow();
        }
    };
    timer_ = platform::runtime::Task<void>::spawn(actor_.executor(), tick);
    // Drops the connection of an earlier start, so that one activation does not run the check
    // twice.
    QObject::disconnect(activation_);
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        activation_ = QObject::connect(application, &QGuiApplication::applicationStateChanged, application,
                                       [this, alive](Qt::ApplicationState state) {
                                           if (state == Qt::ApplicationActive && !alive.expired()) checkNow();
                                       });
    }
}

bool StoreBreakWatch::check(Date now) {
    // Final once set: even if the file comes back with its old identity, the answer stays false.
    if (isStoreGone_) return false;
    if (!storeURL_ || !baseline_) return true;
    const StoreFileIdentity current = StoreFileIdentity::capture(*storeURL_);
    const std::vector<Role> changed = baseline_->changedRoles(current);
    if (changed.empty()) {
        // Files that match the baseline again after a break do not undo it. The baseline is not
        // extended any more either.
        if (brokenFiles_) return false;
        // Takes in companions that appeared since the last check. From here on, their removal or
        // replacement counts as a break too.
        baseline_ = baseline_->addingNewFiles(current);
        return true;
    }
    // Only the first break is recorded. If "-wal" changes now and the main file a minute later,
    // brokenFiles_ and the record keep "-wal" alone, while the later change still reaches the test
    // for the main file below.
    if (!brokenFiles_) {
        brokenFiles_ = changed;
        std::vector<std::string> labels;
        std::string joined;
        for (Role role : changed) {
            labels.emplace_back(StoreFileIdentity::label(role));
            joined += (joined.empty() ? "" : ", ") + labels.back();
        }
        records_.markBroken(labels, now);
        AppLog::data().error("The configuration store's files changed under the running app (" + joined + "; opened as " +
                             baseline_->description() + ", now " + current.description() +
                             ") — moved or deleted by another program; the snapshot and the backups stop here, the "
                             "next launch offers the last backup");
    }
    if (std::find(changed.begin(), changed.end(), Role::store) != changed.end()) {
        isStoreGone_ = true;
        // The flag and the stop come before the callback, so the handler finds the watch already
        // ended and isStoreGone() true.
        stop();
        AppLog::data().error("The configuration store's own file is gone from its path (now " + current.description() +
                             ") — the stores are left alone from here; the app asks to be reopened");
        if (onStoreGone) onStoreGone();
    }
    return false;
}

void StoreBreakWatch::stop() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    QObject::disconnect(activation_);
    activation_ = {};
    directoryWatch_.stop();
}

} // namespace muvelo
