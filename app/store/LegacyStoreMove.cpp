#include "app/store/LegacyStoreMove.h"

#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/LegacyConfigSchema.h"
#include "app/store/LegacyModeConversion.h"
#include "app/store/OutboundOrder.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreMoveLock.h"
#include "app/store/StoredValues.h"
#include "platform/runtime/Clock.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/StoreError.h"
#include "platform/store/StoreMetadata.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"
#include "platform/system/FileWrite.h"

#include <algorithm>
#include <cerrno>
#include <map>

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelConfiguration;
using platform::store::ModelContext;
using platform::store::ModelObject;
using platform::store::StoreError;
using platform::store::Value;
using Rows = std::vector<std::shared_ptr<ModelObject>>;
using namespace stored;

namespace {

// Whatever the per-kind copy threw: a failure to write the new store, told apart from a failure to
// read the legacy one.
struct WriteFailure {
    std::string underlying;
};

// Copies every property of the new record's model that the legacy row has under the same name, but
// for those in `except`.
void copySameNames(ModelObject& record, const ModelObject& row, std::initializer_list<const char*> except) {
    for (const auto& property : record.entity().properties) {
        if (property.name == "id") continue;
        if (std::any_of(except.begin(), except.end(), [&](const char* name) { return property.name == name; })) continue;
        if (!row.entity().indexOf(property.name)) continue;
        record.setValue(property.name, row.value(property.name));
    }
}

void copyRenamed(ModelObject& record, const ModelObject& row,
                 std::initializer_list<std::pair<const char*, const char*>> legacyToNew) {
    for (const auto& [legacy, current] : legacyToNew) record.setValue(current, row.value(legacy));
}

// Proxy rows (of no entry kind) whose legacy password is set: their id and password.
std::map<UUID, std::string> legacyPasswords(const Rows& proxies) {
    std::map<UUID, std::string> passwords;
    for (const auto& row : proxies) {
        if (!std::holds_alternative<std::monostate>(row->value("entryKindRaw"))) continue;
        const std::string* password = storedText(*row, "password");
        if (password && !password->empty()) passwords[row->id()] = *password;
    }
    return passwords;
}

// The version-1 store has no place for a password: the new store is brought to the current version
// while it is still staged, and the passwords are set there, so the commit carries them or nothing.
void carryPasswords(const std::string& newStoreURL, const std::map<UUID, std::string>& passwords,
                    LegacyStoreMove::Summary& summary) {
    if (passwords.empty()) return;
    platform::store::ModelContainer container(ConfigurationMigrationPlan::plan(), ModelConfiguration::file(newStoreURL));
    auto& context = container.mainContext();
    std::int64_t carried = 0;
    for (const auto& proxy : context.fetch(FetchDescriptor(ConfigurationModel::proxyServerProfile))) {
        auto password = passwords.find(proxy->id());
        if (password == passwords.end()) continue;
        proxy->setValue("password", password->second);
        ++carried;
    }
    context.save();
    summary.passwords += carried;
}

} // namespace

bool LegacyStoreMove::isOrderedBefore(const ModelObject& a, const ModelObject& b) {
    auto key = [](const ModelObject& row) {
        const std::string* name = storedText(row, "name");
        return OutboundOrder::Key{storedInteger(row, "sortOrder"), name ? *name : std::string(), row.id()};
    };
    return key(a).precedes(key(b));
}

std::string LegacyStoreMove::copyStoreFiles(const std::string& storeURL, const std::string& directory) {
    const std::string copy = directory + "/" + lastPathComponent(storeURL);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string source = storeURL + suffix;
        if (!platform::system::pathExists(source)) continue;
        // The legacy store holds passwords: its copy is as private as the store.
        if (const int error = platform::system::copyFile(source, copy + suffix, 0600); error != 0) {
            throw FileFailure("Could not copy " + lastPathComponent(source) + ": " + platform::system::errorText(error));
        }
    }
    return copy;
}

std::string LegacyStoreMove::readLegacyVersion(const std::string& storeURL) {
    std::vector<std::string> identifiers;
    try {
        identifiers = platform::store::StoreMetadata::read(storeURL).versionIdentifiers;
    } catch (const StoreError&) {
        return "metadata unreadable";
    }
    if (identifiers.empty()) return "none";
    std::string joined;
    for (const auto& identifier : identifiers) joined += (joined.empty() ? "" : ", ") + identifier;
    return joined;
}

LegacyStoreMove::Outcome LegacyStoreMove::abandon(const std::string& error, const std::string& stagingDirectory) {
    AppLog::data().error("The store move failed: " + error + " — default.store left as it was");
    platform::system::removeItem(stagingDirectory);
    return Outcome::failure(error);
}

LegacyStoreMove::Outcome LegacyStoreMove::perform(const std::string& storeRoot, Date launchDate,
                                                  double lockTimeoutSeconds) {
    namespace fs = platform::system;
    const std::string current = storeRoot + "/" + currentDirectoryName;
    const std::string legacy = storeRoot + "/" + legacyStoreName;
    const std::string staging = storeRoot + "/" + stagingDirectoryName;
    const std::string stagedCopyDirectory = staging + "/legacy-source";
    const std::string newStore = staging + "/Configuration.store";

    if (fs::pathExists(current) || !fs::pathExists(legacy)) return Outcome::nothing();
    std::unique_ptr<StoreMoveLock> lock;
    try {
        lock = StoreMoveLock::acquire(storeRoot, lockTimeoutSeconds);
    } catch (const StoreMoveLock::Failure& failure) {
        AppLog::data().error("The store move did not start: " + failure.description() + " — default.store left as it was");
        return Outcome::failure(failure.description());
    }
    // Another launch may have moved it while this one waited.
    if (fs::pathExists(current) || !fs::pathExists(legacy)) return Outcome::nothing();

    auto& clock = platform::runtime::Clock::system();
    const auto start = clock.uptimeNow();
    if (fs::pathExists(staging)) {
        AppLog::data().info("Deleting the unfinished store move an earlier launch left");
        if (const int error = fs::removeItem(staging); error != 0) {
            return abandon("Could not remove " + lastPathComponent(staging) + ": " + fs::errorText(error), staging);
        }
    }
    for (const std::string& folder : {staging, stagedCopyDirectory}) {
        if (const int error = fs::makeFolder(folder, 0700); error != 0) {
            return abandon("Could not create " + lastPathComponent(folder) + ": " + fs::errorText(error), staging);
        }
    }
    std::string stagedMain;
    try {
        stagedMain = copyStoreFiles(legacy, stagedCopyDirectory);
    } catch (const FileFailure& failure) {
        return abandon(failure.description(), staging);
    }
    if (!fs::pathExists(stagedMain)) {
        return abandon("The file " + lastPathComponent(stagedMain) + " does not exist: " + fs::errorText(ENOENT), staging);
    }

    Summary summary;
    summary.legacyVersion = readLegacyVersion(stagedMain);
    std::optional<std::string> readFailure;
    std::optional<WriteFailure> writeFailure;
    {
        // The rows refer to their container's schema: they go before it does.
        std::unique_ptr<platform::store::ModelContainer> legacyContainer;
        std::unique_ptr<ModelContext> context;
        Rows proxies, rules, configurations;
        try {
            legacyContainer = std::make_unique<platform::store::ModelContainer>(LegacyConfigMigrationPlan::plan(),
                                                                                ModelConfiguration::file(stagedMain));
            context = legacyContainer->makeContext();
            proxies = context->fetch(FetchDescriptor(LegacyConfigModel::proxyProfile));
            rules = context->fetch(FetchDescriptor(LegacyConfigModel::appRule));
            configurations = context->fetch(FetchDescriptor(LegacyConfigModel::appConfiguration));
        } catch (const StoreError& error) {
            readFailure = error.localizedDescription();
        }
        if (!readFailure) {
            try {
                auto passwords = legacyPasswords(proxies);
                copyRecords(proxies, rules, configurations, newStore, summary);
                carryPasswords(newStore, passwords, summary);
            } catch (const StoreError& error) {
                writeFailure = WriteFailure{error.localizedDescription()};
            } catch (const std::exception& error) {
                writeFailure = WriteFailure{error.what()};
            }
        }
        proxies.clear();
        rules.clear();
        configurations.clear();
        context.reset();
    }
    if (writeFailure) return abandon(writeFailure->underlying, staging);
    if (readFailure) {
        fs::removeItem(staging);
        AppLog::data().error("default.store could not be opened for the move: " + *readFailure + " — setting it aside");
        return Outcome::unreadable(PersistenceStack::setAside(legacy, launchDate), *readFailure);
    }
    if (const int error = fs::removeItem(stagedCopyDirectory); error != 0) {
        return abandon("Could not remove " + lastPathComponent(stagedCopyDirectory) + ": " + fs::errorText(error), staging);
    }
    if (const int error = fs::moveItem(staging, current); error != 0) {
        return abandon("Could not rename " + lastPathComponent(staging) + " to " + lastPathComponent(current) + ": " +
                           fs::errorText(error),
                       staging);
    }
    summary.milliseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.uptimeNow() - start).count() / 1'000'000;
    AppLog::data().info("Moved the configuration out of default.store (" + summary.legacyVersion +
                        "): " + std::to_string(summary.proxies) + " proxies, " + std::to_string(summary.directEntries) +
                        " direct entries, " + std::to_string(summary.groups) + " groups, " +
                        std::to_string(summary.subscriptions) + " subscriptions, " + std::to_string(summary.rules) +
                        " rules, " + std::to_string(summary.configurations) + " configurations, " +
                        std::to_string(summary.passwords) + " passwords; " + std::to_string(summary.unrecognized) +
                        " of an unknown kind left behind; " + std::to_string(summary.milliseconds) + " ms");
    return Outcome::movedWith(std::move(summary));
}

void LegacyStoreMove::copyRecords(Rows proxies, const Rows& rules, const Rows& configurations,
                                  const std::string& newStoreURL, Summary& summary) {
    platform::store::ModelContainer container(ConfigurationPlanUpTo<ConfigurationSchemaV1>::plan(),
                                              ModelConfiguration::file(newStoreURL));
    ModelContext& context = container.mainContext();
    std::stable_sort(proxies.begin(), proxies.end(),
                     [](const auto& a, const auto& b) { return isOrderedBefore(*a, *b); });
    std::int64_t outboundPosition = 0, groupPosition = 0, subscriptionPosition = 0;
    for (const auto& row : proxies) {
        const Value& kind = row->value("entryKindRaw");
        const auto* text = std::get_if<std::string>(&kind);
        if (std::holds_alternative<std::monostate>(kind)) {
            copyProxy(context, *row, outboundPosition++);
            ++summary.proxies;
        } else if (text && *text == "direct") {
            copyDirectEntry(context, *row, outboundPosition++);
            ++summary.directEntries;
        } else if (text && *text == "group") {
            copyGroup(context, *row, groupPosition++);
            ++summary.groups;
        } else if (text && *text == "subscription") {
            copySubscription(context, *row, subscriptionPosition++);
            ++summary.subscriptions;
        } else {
            const std::string* name = storedText(*row, "name");
            AppLog::data().warning("Not moving \"" + (name ? *name : std::string()) + "\": its kind (" +
                                   (text ? *text : std::string()) + ") is one this build does not know");
            ++summary.unrecognized;
        }
    }
    for (const auto& row : rules) copyRule(context, *row);
    summary.rules += static_cast<std::int64_t>(rules.size());
    for (const auto& row : configurations) copyConfiguration(context, *row);
    summary.configurations += static_cast<std::int64_t>(configurations.size());
    context.save();
}

std::shared_ptr<ModelObject> LegacyStoreMove::copyProxy(ModelContext& into, const ModelObject& row, std::int64_t position) {
    auto record = into.insert(ConfigurationModel::proxyServerProfile, row.id());
    // The password stays behind here: version 1 has no place for it (the move carries it afterwards).
    copySameNames(*record, row, {"sortOrder"});
    record->setValue("sortOrder", position);
    return record;
}

std::shared_ptr<ModelObject> LegacyStoreMove::copyDirectEntry(ModelContext& into, const ModelObject& row,
                                                              std::int64_t position) {
    auto record = into.insert(ConfigurationModel::directEntryProfile, row.id());
    copySameNames(*record, row, {"sortOrder"});
    record->setValue("sortOrder", position);
    return record;
}

std::shared_ptr<ModelObject> LegacyStoreMove::copyGroup(ModelContext& into, const ModelObject& row, std::int64_t position) {
    auto record = into.insert(ConfigurationModel::proxyGroupProfile, row.id());
    copyRenamed(*record, row,
                {{"name", "name"},
                 {"isEnabled", "isEnabled"},
                 {"createdAt", "createdAt"},
                 {"updatedAt", "updatedAt"},
                 {"groupKindRaw", "kindRaw"},
                 {"groupMembers", "members"},
                 {"groupSelection", "selection"},
                 {"groupTestURL", "testURL"},
                 {"groupIntervalSeconds", "intervalSeconds"},
                 {"groupToleranceMilliseconds", "toleranceMilliseconds"},
                 {"groupTimeoutMilliseconds", "timeoutMilliseconds"},
                 {"groupBalanceStrategyRaw", "balanceStrategyRaw"},
                 {"groupNotifiesOnChange", "notifiesOnChange"},
                 {"groupSubscriptionSources", "subscriptionSources"},
                 {"groupNodeFilter", "nodeFilter"},
                 {"groupNodeExcludeFilter", "nodeExcludeFilter"}});
    record->setValue("sortOrder", position);
    return record;
}

std::shared_ptr<ModelObject> LegacyStoreMove::copySubscription(ModelContext& into, const ModelObject& row,
                                                               std::int64_t position) {
    auto record = into.insert(ConfigurationModel::subscriptionProfile, row.id());
    copyRenamed(*record, row,
                {{"name", "name"},
                 {"isEnabled", "isEnabled"},
                 {"createdAt", "createdAt"},
                 {"updatedAt", "updatedAt"},
                 {"outboundInterfaceName", "outboundInterfaceName"},
                 {"outboundInterfaceDisplayName", "outboundInterfaceDisplayName"},
                 {"outboundInterfaceFallsBack", "outboundInterfaceFallsBack"},
                 {"subscriptionIntervalHours", "intervalHours"},
                 {"subscriptionIncludeFilter", "includeFilter"},
                 {"subscriptionExcludeFilter", "excludeFilter"},
                 {"subscriptionNamePrefix", "namePrefix"},
                 {"subscriptionUDP", "udp"},
                 {"subscriptionUserAgent", "userAgent"},
                 {"subscriptionContentData", "contentData"},
                 {"subscriptionCheckedAt", "checkedAt"},
                 {"subscriptionFailureData", "failureData"},
                 {"passwordKeychainMigrated", "secretsInKeychain"}});
    record->setValue("sortOrder", position);
    return record;
}

std::shared_ptr<ModelObject> LegacyStoreMove::copyRule(ModelContext& into, const ModelObject& row) {
    auto record = into.insert(ConfigurationModel::appRule, row.id());
    copySameNames(*record, row, {"proxyMode", "targetProxyID"});
    auto [mode, target] = LegacyModeConversion::storedPair(LegacyModeConversion::legacyRule(
        LegacyModeConversion::storedMode(row.value("proxyMode")), storedUUID(row, "targetProxyID"), row));
    record->setValue("proxyMode", std::string(rawValue(mode)));
    record->setValue("targetProxyID", target ? Value(*target) : Value());
    return record;
}

std::shared_ptr<ModelObject> LegacyStoreMove::copyConfiguration(ModelContext& into, const ModelObject& row) {
    auto record = into.insert(ConfigurationModel::appConfiguration, row.id());
    copySameNames(*record, row, {"defaultMode", "defaultProxyID"});
    auto [mode, target] = LegacyModeConversion::storedPair(LegacyModeConversion::legacyConfiguration(
        LegacyModeConversion::storedMode(row.value("defaultMode")), storedUUID(row, "defaultProxyID"), row));
    record->setValue("defaultMode", std::string(rawValue(mode)));
    record->setValue("defaultProxyID", target ? Value(*target) : Value());
    return record;
}

} // namespace muvelo
