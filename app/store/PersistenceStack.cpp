#include "app/store/PersistenceStack.h"

#include "app/shell/AppLog.h"
#include "app/store/StoredValues.h"
#include "app/store/detail/SchemaBuilding.h"
#include "platform/foundation/InternetDate.h"
#include "platform/log/LogWriter.h"
#include "platform/store/ModelContext.h"
#include "platform/store/StoreError.h"
#include "platform/store/StoreOpening.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"
#include "platform/system/UserFolders.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace muvelo {

using stored::lastPathComponent;

using platform::store::MigrationPlan;
using platform::store::ModelConfiguration;
using platform::store::StoreError;
using platform::store::StoreOpening;
using platform::store::VersionedSchema;

namespace {

std::string lowercased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

} // namespace

const VersionedSchema& LogSchemaV1::schema() {
    using namespace store_detail;
    static const VersionedSchema schema{{1, 0, 0},
                                        {{activityLog,
                                          {identifier(), indexed(required("timestamp", date)), required("levelRaw", text),
                                           required("categoryRaw", text), required("title", text),
                                           optional("details", text), optional("metadata", data),
                                           required("repeatCount", integer)}}}};
    return schema;
}

PersistenceStack::Outcome PersistenceStack::Outcome::recovered(std::optional<std::string> backup, std::string error) {
    Outcome outcome;
    outcome.kind = recoveredWithFreshStore;
    outcome.backup = std::move(backup);
    outcome.error = std::move(error);
    return outcome;
}

PersistenceStack::Outcome PersistenceStack::Outcome::memory(std::string error) {
    Outcome outcome;
    outcome.kind = inMemory;
    outcome.error = std::move(error);
    return outcome;
}

PersistenceStack::Outcome PersistenceStack::Outcome::memoryKeepingStore(std::string error) {
    Outcome outcome = memory(std::move(error));
    outcome.storeKept = true;
    return outcome;
}

PersistenceStack::Outcome PersistenceStack::Outcome::memoryCopyingStore(std::string error) {
    Outcome outcome = memoryKeepingStore(std::move(error));
    outcome.storeCopied = true;
    return outcome;
}

PersistenceStack::Outcome PersistenceStack::Outcome::replaced(StoreContinuity::Reason reason) {
    Outcome outcome;
    outcome.kind = replacedUnexpectedly;
    outcome.reason = std::move(reason);
    return outcome;
}

std::string PersistenceStack::Outcome::description() const {
    switch (kind) {
    case recoveredWithFreshStore:
        return "recoveredWithFreshStore(backup: " + (backup ? *backup : std::string("nil")) + ", error: \"" + error + "\")";
    case inMemory: return "inMemory(error: \"" + error + "\"" + (storeKept ? ", store kept" : "") +
                           (storeCopied ? ", copied into memory" : "") + ")";
    case replacedUnexpectedly: return "replacedUnexpectedly(" + reason.description() + ")";
    case opened: return "opened";
    }
    return "opened";
}

std::optional<PersistenceStack::PendingRecovery>& PersistenceStack::pendingRecovery() {
    static std::optional<PendingRecovery> pending;
    return pending;
}

std::string PersistenceStack::setAsideStamp(Date date) {
    return internetdate::format(date, internetdate::Form::stamp);
}

std::optional<std::string> PersistenceStack::appGroupBaseURL(std::string_view group) {
    std::optional<std::string> container = platform::system::containerForAppGroup(std::string(group));
    if (!container) return std::nullopt;
    return *container + "/Library/Application Support";
}

PersistenceStack::StoreLocation PersistenceStack::storeLocation(std::string_view group,
                                                                std::optional<std::string_view> storeName) {
    const std::string fileName = storeName ? std::string(*storeName) + ".store" : std::string("default.store");
    std::optional<std::string> root = appGroupBaseURL(group);
    StoreLocation location;
    if (root) location.storeURL = *root + "/" + fileName;
    location.makeConfiguration = [url = location.storeURL] {
        return url ? fileStoreConfiguration(*url) : ModelConfiguration::inMemory();
    };
    return location;
}

ModelConfiguration PersistenceStack::fileStoreConfiguration(const std::string& path,
                                                            std::shared_ptr<platform::store::ValueSealer> sealer) {
    ModelConfiguration configuration = ModelConfiguration::file(path);
    configuration.sealer = std::move(sealer);
    return configuration;
}

std::optional<std::string> PersistenceStack::setAside(const std::string& storeURL, Date date) {
    const std::string target = storeURL + ".broken-" + setAsideStamp(date);
    std::optional<std::string> result;
    for (const char* suffix : {"", "-shm", "-wal"}) {
        const std::string source = storeURL + suffix;
        if (!platform::system::pathExists(source)) continue;
        const std::string destination = target + suffix;
        if (const int error = platform::system::moveItem(source, destination); error != 0) {
            AppLog::data().error("Could not set aside " + lastPathComponent(source) + ": " +
                                 platform::system::errorText(error));
            continue;
        }
        if (*suffix == '\0') result = destination;
        AppLog::data().info("Set aside " + lastPathComponent(source) + " → " + lastPathComponent(destination));
    }
    return result;
}

void PersistenceStack::removeStoreFiles(const std::string& storeURL) {
    for (const std::string& line : platform::store::removeStoreFiles(storeURL)) {
        AppLog::data().error("Could not remove " + line);
    }
}

std::shared_ptr<ModelContainer> PersistenceStack::inMemoryContainer(const MigrationPlan& plan) {
    try {
        return std::make_shared<ModelContainer>(plan, ModelConfiguration::inMemory());
    } catch (const StoreError& error) {
        AppLog::data().error("In-memory model container could not be created — the schema itself is invalid: " +
                             error.description());
        // The log writes off this thread: its last line must not go with the process.
        platform::log::flush();
        std::abort();
    }
}

PersistenceStack::OpenedLogStore PersistenceStack::openStore(std::string_view displayName, const MigrationPlan& plan,
                                                             const StoreLocation& location) {
    const std::string name(displayName);
    if (!location.storeURL) {
        // Without a container there is no file to open: the store lives in memory this launch.
        const std::string error = "The App Group container is not available.";
        AppLog::data().error(name + " store failed to open: " + error + " — running in memory");
        return {inMemoryContainer(plan), {LogStoreOutcome::inMemory, error}};
    }
    StoreOpening opening;
    try {
        opening = StoreOpening::open(plan, location.makeConfiguration());
    } catch (const StoreError& error) {
        AppLog::data().error("In-memory model container could not be created — the schema itself is invalid: " +
                             error.description());
        // The log writes off this thread: its last line must not go with the process.
        platform::log::flush();
        std::abort();
    }
    const std::shared_ptr<ModelContainer> container(std::move(opening.container));
    if (opening.outcome == StoreOpening::Outcome::opened) return {container, {LogStoreOutcome::opened, ""}};

    const std::string first = opening.firstError->localizedDescription();
    if (!opening.firstError->isCorruption()) {
        // Busy, read-only, full or unreadable: the file may well open next time, so it stays.
        AppLog::data().error(name + " store failed to open: " + first +
                             " — left in place; running in memory for this launch");
        return {container, {LogStoreOutcome::inMemory, first}};
    }
    AppLog::data().error(name + " store failed to open: " + first + " — deleting and recreating it");
    for (const std::string& line : opening.removalFailures) AppLog::data().error("Could not remove " + line);
    if (opening.outcome == StoreOpening::Outcome::recreated) return {container, {LogStoreOutcome::reset, first}};
    const std::string second = opening.error->localizedDescription();
    AppLog::data().error("Fresh " + lowercased(displayName) + " store failed too: " + second + " — running in memory");
    return {container, {LogStoreOutcome::inMemory, second}};
}

void PersistenceStack::pruneHistory(platform::store::ModelContext& context, Date now) {
    context.deleteHistory(now.addingTimeInterval(-86400));
}

} // namespace muvelo
