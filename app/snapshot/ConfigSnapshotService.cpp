#include "app/snapshot/ConfigSnapshotService.h"

#include "app/shell/AppLog.h"
#include "app/snapshot/SnapshotBuilding.h"
#include "app/snapshot/SnapshotSealing.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreContinuity.h"
#include "app/store/StoreDidSavePublisher.h"
#include "platform/store/ModelContainer.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"
#include "platform/system/PrivateFiles.h"

#include <asio/post.hpp>
#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace muvelo {

ConfigSnapshotService::ConfigSnapshotService(Parts parts, MainActor actor, platform::runtime::NotificationCenter& center)
    : parts_(std::move(parts)), actor_(std::move(actor)), center_(center) {}

ConfigSnapshotService::~ConfigSnapshotService() {
    keyArrival_.reset();
    // A pending write finds the service gone and does nothing.
    alive_.reset();
    if (pendingWrite_) pendingWrite_->cancel();
}

void ConfigSnapshotService::start() {
    if (saves_ || !parts_.context) return;
    writeNowLogged();
    std::weak_ptr<int> alive = alive_;
    saves_.emplace(storeDidSavePublisher(
        PersistenceStack::configurationEntityNames(),
        [this, alive] {
            if (alive.lock()) scheduleWrite();
        },
        actor_.executor(), center_));
    // A file written without its secrets for want of the key is written again once the key is there,
    // though nothing in the store changed.
    if (auto* keyed = dynamic_cast<platform::store::KeyedValueSealer*>(parts_.sealer.get())) {
        keyArrival_ = keyed->observeKeyArrival([this, alive, executor = actor_.executor()] {
            asio::post(executor, [this, alive] {
                if (alive.lock() && saidSecretsLeftOut_) scheduleWrite();
            });
        });
    }
}

void ConfigSnapshotService::scheduleWrite() {
    if (pendingWrite_) pendingWrite_->cancel();
    std::weak_ptr<int> alive = alive_;
    platform::runtime::Clock* clock = &actor_.clock();
    pendingWrite_ = platform::runtime::Task<void>::spawn(actor_.executor(), [this, alive, clock]() -> asio::awaitable<void> {
        const bool waited = co_await platform::runtime::sleepUnlessCancelled(
            platform::runtime::Seconds(delaySeconds), platform::runtime::ClockKind::continuous, *clock);
        if (!waited || !alive.lock()) co_return;
        writeNowLogged();
    });
}

bool ConfigSnapshotService::runsOnCopyInMemory() const {
    return parts_.context != nullptr && parts_.context->container().configuration().copiedFrom.has_value();
}

bool ConfigSnapshotService::writeNow() {
    if (!parts_.context || !parts_.fileURL) return false;
    if (leavesFilesAsTheyAre()) {
        if (!saidInMemory_) {
            saidInMemory_ = true;
            AppLog::data().info(runsOnCopyInMemory()
                                    ? "Configuration snapshot not written: the store runs on a copy in memory, whose "
                                      "changes are not kept \u2014 the last snapshot stays as it is"
                                    : "Configuration snapshot not written: the store runs in memory, whose changes are "
                                      "not kept \u2014 the last snapshot stays as it is");
        }
        return false;
    }
    if (parts_.storeWatch && !parts_.storeWatch->check(actor_.clock().wallNow())) return false;

    const ConfigSnapshot snapshot = SnapshotBuilding::makeSnapshot(*parts_.context, parts_.appVersion, actor_.clock().wallNow());
    SnapshotSealing::Written written =
        SnapshotSealing::write(snapshot, parts_.sealer.get(), SnapshotBuilding::lockedSecrets(*parts_.context));
    std::string fingerprint = std::move(written.fingerprint);
    if (lastFingerprint_ && *lastFingerprint_ == fingerprint) return false;
    const std::string bytes = std::move(written.bytes);
    if (written.leftOut.empty()) {
        saidSecretsLeftOut_ = false;
    } else {
        const std::string reason = written.leftOut.front().reason.empty() ? written.sealingFailure.value_or("no key")
                                                                          : written.leftOut.front().reason;
        // The file that holds them stays until they can be written again: the key's arrival writes then.
        if (const std::size_t withheld = withheldFromFile(written.leftOut); withheld > 0) {
            if (!saidSecretsLeftOut_) {
                AppLog::data().error("Configuration snapshot not replaced: " + std::to_string(withheld) +
                                     " passwords, keys and links it holds cannot be read or sealed now (" + reason +
                                     "); it is written again once they can be");
            }
            saidSecretsLeftOut_ = true;
            return false;
        }
        if (!saidSecretsLeftOut_) {
            AppLog::data().error("Configuration snapshot written without its " + std::to_string(written.leftOut.size()) +
                                 " passwords, keys and links: they cannot be read or sealed now (" + reason + ")");
        }
        saidSecretsLeftOut_ = true;
    }

    if (parts_.archive) parts_.archive->write(snapshot, bytes, fingerprint);
    if (parts_.records) {
        StoreContinuityRecord record = parts_.records->load().value_or(StoreContinuityRecord{0, 0, 0, snapshot.exportedAt, {}, {}});
        record.outbounds = std::int64_t(snapshot.proxies.size());
        record.configurations = std::int64_t(snapshot.configurations.size());
        record.rules = std::int64_t(snapshot.rules.size());
        record.recordedAt = snapshot.exportedAt;
        parts_.records->save(record);
    }
    if (const int error = platform::system::writePrivateFile(*parts_.fileURL, bytes); error != 0) {
        throw std::runtime_error(platform::system::errorText(error));
    }
    lastFingerprint_ = std::move(fingerprint);
    if (written.leftOut.empty() && !preservedCopiesSealed_) preservedCopiesSealed_ = sealPreservedCopies();
    AppLog::data().info("Configuration snapshot written: " + std::to_string(snapshot.proxies.size()) + " proxies, " +
                        std::to_string(snapshot.configurations.size()) + " configurations, " +
                        std::to_string(snapshot.rules.size()) + " rules");
    return true;
}

void ConfigSnapshotService::writeNowLogged() {
    try {
        writeNow();
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Configuration snapshot failed: ") + error.what());
    }
}

std::size_t ConfigSnapshotService::withheldFromFile(const std::vector<SnapshotSealing::NotCarried>& leftOut) const {
    if (!parts_.fileURL) return 0;
    auto file = platform::system::readFile(*parts_.fileURL, ConfigSnapshot::maximumFileSize + 1);
    if (!file || file.value->size() > ConfigSnapshot::maximumFileSize) return 0;
    const std::optional<SnapshotSealing::Inventory> held = SnapshotSealing::inventory(*file.value);
    if (!held) return 0;
    return std::size_t(std::count_if(leftOut.begin(), leftOut.end(), [&](const auto& item) { return held->held.contains(item); }));
}

bool ConfigSnapshotService::sealPreservedCopies() {
    if (!parts_.fileURL || !parts_.sealer) return false;
    const std::size_t slash = parts_.fileURL->find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : parts_.fileURL->substr(0, slash);
    const std::string prefix = parts_.fileURL->substr(slash == std::string::npos ? 0 : slash + 1) + ".before-recovery-";
    auto listed = platform::system::listFolder(folder);
    if (!listed) return false;
    bool allSealed = true;
    for (const std::string& name : *listed.value) {
        if (!name.starts_with(prefix)) continue;
        const std::string path = folder + "/" + name;
        std::optional<SnapshotSealing::Read> read = SnapshotSealing::read(path, parts_.sealer.get());
        if (!read || read->wasSealed) continue;
        SnapshotSealing::Written sealed;
        try {
            sealed = SnapshotSealing::write(read->snapshot, parts_.sealer.get());
        } catch (const std::exception&) {
            continue;
        }
        // Without the key the clear copy is the only one of its secrets: it stays.
        if (!sealed.leftOut.empty()) return false;
        if (const int error = platform::system::writePrivateFile(path, sealed.bytes); error != 0) {
            allSealed = false;
            AppLog::data().error("Could not seal the preserved configuration snapshot " + name + ": " +
                                 platform::system::errorText(error));
        }
    }
    return allSealed;
}

std::optional<std::string> ConfigSnapshotService::preserveSnapshot(Date at) {
    if (!parts_.fileURL) return std::nullopt;
    // Nothing will take its place: it is still the snapshot of the store on disk.
    if (leavesFilesAsTheyAre()) return std::nullopt;
    if (!platform::system::pathExists(*parts_.fileURL)) return std::nullopt;
    const std::string target = *parts_.fileURL + ".before-recovery-" + platform::system::fileStamp(at);
    // A move that refuses an existing target: an earlier preserved copy is never lost.
    if (const int error = platform::system::moveItem(*parts_.fileURL, target); error != 0) {
        AppLog::data().error("Could not preserve configuration snapshot: " + platform::system::errorText(error));
        return std::nullopt;
    }
    // The copy holds the secrets as the snapshot did: the user's alone, never wider than it was.
    platform::system::narrowFileMode(target, 0600);
    AppLog::data().info("Preserved configuration snapshot as " + target.substr(target.find_last_of('/') + 1));
    return target;
}

} // namespace muvelo
