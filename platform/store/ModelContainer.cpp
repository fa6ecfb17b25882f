#include "platform/store/ModelContainer.h"

#include "platform/crypto/SecureBytes.h"
#include "platform/foundation/BoundedJSON.h"
#include "platform/store/ModelContext.h"
#include "platform/store/StoreError.h"
#include "platform/store/ValueSealer.h"
#include "platform/store/detail/Connection.h"
#include "platform/store/detail/Tables.h"

#include <atomic>
#include <sqlite3.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform::store {

namespace detail {

std::string fileAddress(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string address = "file:";
    for (const unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            address += static_cast<char>(c);
        } else {
            address += '%';
            address += hex[c >> 4];
            address += hex[c & 0xf];
        }
    }
    return address;
}

} // namespace detail

namespace {

std::atomic<std::uint64_t> memoryStores{0};

std::string columnType(PropertyType type) {
    switch (type) {
    case PropertyType::uuid: return "BLOB";
    case PropertyType::string: return "TEXT";
    case PropertyType::boolean: return "INTEGER";
    case PropertyType::integer: return "INTEGER";
    case PropertyType::date: return "REAL";
    case PropertyType::data: return "BLOB";
    }
    return "BLOB";
}

std::string columnDefinition(const Property& property) {
    std::string definition = detail::quoted(property.name) + " " + columnType(property.type);
    if (property.defaultsToFalse) definition += " NOT NULL DEFAULT 0";
    return definition;
}

std::string versionsJSON(const VersionedSchema& schema) { return nlohmann::json::array({schema.version.text()}).dump(); }

std::string columnsJSON(const Entity& entity) {
    auto list = nlohmann::json::array();
    for (const auto& property : entity.properties) list.push_back(property.name);
    return list.dump();
}

std::optional<std::string> metadataValue(detail::Connection& connection, const std::string& key) {
    detail::Statement statement(connection.handle(),
                                std::string("SELECT value FROM ") + detail::metadataTable + " WHERE key = ?1");
    statement.bind(1, key);
    if (!statement.step()) return std::nullopt;
    return statement.text(0);
}

[[noreturn]] void notOurs() {
    throw StoreError(StoreError::Kind::migrationFailed, "The file holds a database that is not a store of this app.");
}

// The newest version the store records, or migrationFailed when it records none that can be read.
SchemaVersion recordedVersion(detail::Connection& connection) {
    auto text = metadataValue(connection, "NSStoreModelVersionIdentifiersKey");
    if (!text) notOurs();
    auto json = parseBoundedJSON(*text);
    std::optional<SchemaVersion> newest;
    if (json && json->is_array()) {
        for (const auto& item : *json) {
            if (!item.is_string()) continue;
            auto version = SchemaVersion::parse(item.get<std::string>());
            if (version && (!newest || *newest < *version)) newest = version;
        }
    }
    if (!newest) notOurs();
    return *newest;
}

// Whether the file already holds the plan's last schema; throws when it never can.
bool isCurrent(detail::Connection& connection, const MigrationPlan& plan) {
    const auto& target = plan.schemas.back();
    if (!connection.tableExists(detail::metadataTable)) {
        detail::Statement tables(connection.handle(),
                                 "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        tables.step();
        if (tables.integer(0) > 0) notOurs();
        return false;
    }
    const SchemaVersion stored = recordedVersion(connection);
    if (target.version < stored) {
        throw StoreError(StoreError::Kind::newerStore, "The store was written by version " + stored.text() +
                                                           ", newer than the newest this build knows (" +
                                                           target.version.text() + ").");
    }
    bool known = false;
    for (const auto& schema : plan.schemas) known = known || schema.version == stored;
    if (!known) {
        throw StoreError(StoreError::Kind::migrationFailed,
                         "The store's version " + stored.text() + " is not one that this build can migrate.");
    }
    if (stored != target.version) return false;
    for (const auto& entity : target.entities) {
        if (connection.columns(entity.name).size() != entity.properties.size()) return false;
    }
    return true;
}

void migrate(detail::Connection& connection, const MigrationPlan& plan) {
    detail::Connection::Transaction transaction(connection);
    // Checked again under the write lock: another process may have migrated it meanwhile.
    if (isCurrent(connection, plan)) return;
    const auto& target = plan.schemas.back();
    connection.execute(std::string("CREATE TABLE IF NOT EXISTS ") + detail::metadataTable +
                       " (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
    connection.execute(std::string("CREATE TABLE IF NOT EXISTS ") + detail::historyTable +
                       " (timestamp REAL NOT NULL, inserted INTEGER NOT NULL, updated INTEGER NOT NULL, deleted INTEGER NOT NULL)");
    for (const auto& entity : target.entities) {
        const auto table = detail::quoted(entity.name);
        auto existing = connection.columns(entity.name);
        if (existing.empty()) {
            std::string sql = "CREATE TABLE " + table + " (";
            for (std::size_t i = 0; i < entity.properties.size(); ++i) {
                if (i > 0) sql += ", ";
                sql += columnDefinition(entity.properties[i]);
            }
            connection.execute(sql + ")");
            connection.execute("CREATE UNIQUE INDEX " + detail::quoted(entity.name + "_id") + " ON " + table + " (\"id\")");
        } else {
            for (const auto& property : entity.properties) {
                if (std::find(existing.begin(), existing.end(), property.name) != existing.end()) continue;
                connection.execute("ALTER TABLE " + table + " ADD COLUMN " + columnDefinition(property));
            }
        }
        detail::Statement columns(connection.handle(), std::string("INSERT OR REPLACE INTO ") + detail::metadataTable +
                                                           " (key, value) VALUES (?1, ?2)");
        columns.bind(1, std::string("columns.") + entity.name);
        columns.bind(2, columnsJSON(entity));
        columns.step();
    }
    detail::Statement version(connection.handle(), std::string("INSERT OR REPLACE INTO ") + detail::metadataTable +
                                                        " (key, value) VALUES ('NSStoreModelVersionIdentifiersKey', ?1)");
    version.bind(1, versionsJSON(target));
    version.step();
    transaction.commit();
}

// The indexes the schema asks for, made where missing: a store written before a property was indexed
// gains its index at the next open.
void ensureIndexes(detail::Connection& connection, const VersionedSchema& schema) {
    for (const auto& entity : schema.entities) {
        for (const auto& property : entity.properties) {
            if (!property.indexed) continue;
            const std::string name = entity.name + "_" + property.name;
            detail::Statement exists(connection.handle(), "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
            exists.bind(1, name);
            if (exists.step()) continue;
            connection.execute("CREATE INDEX IF NOT EXISTS " + detail::quoted(name) + " ON " + detail::quoted(entity.name) +
                               " (" + detail::quoted(property.name) + ")");
        }
    }
}

// A store may hold secrets: its folders are made 0700 and its file 0600 before SQLite opens it, and
// SQLite gives the "-wal" and "-shm" companions the main file's mode. Folders that exist already are
// not ours to change; a file of ours that is wider is narrowed.
void prepareFile(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path file(path);
    std::vector<fs::path> missing;
    for (fs::path folder = file.parent_path(); !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
        std::error_code ec;
        if (fs::exists(folder, ec)) break;
        missing.push_back(folder);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            throw StoreError(StoreError::Kind::sqlite, "The store's folder cannot be made: " + std::string(std::strerror(errno)),
                             SQLITE_CANTOPEN);
        }
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // SQLite's own open reports the failure with its code.
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        ::fchmod(fd, st.st_mode & 0700);
    }
    ::close(fd);
}

// A connection that only reads the file: without a log beside it, as a file nobody changes, since a
// reader of a log-mode file would otherwise make the log and its index beside it (in a folder that may
// be someone's read-only one).
std::unique_ptr<detail::Connection> readingConnection(const std::string& path, std::chrono::milliseconds busyTimeout) {
    std::error_code missing;
    const bool logged = std::filesystem::exists(path + "-wal", missing);
    return std::make_unique<detail::Connection>(
        detail::fileAddress(path) + (logged ? "?mode=ro" : "?mode=ro&immutable=1"), true, busyTimeout);
}

// The file's committed contents, its write-ahead log's included, written into the empty database in
// memory at `destination`. It gets pages of its own format (a memory database has no log), which a
// page-by-page backup would carry over from the file.
void vacuumInto(const std::string& path, const std::string& destination, std::chrono::milliseconds busyTimeout) {
    const auto source = readingConnection(path, busyTimeout);
    detail::Statement copy(source->handle(), "VACUUM INTO ?1");
    copy.bind(1, destination);
    copy.step();
}

// A private folder of its own under the system's temporary one, gone with the object.
class PrivateScratch {
public:
    PrivateScratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "muvelo-store-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~PrivateScratch() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    PrivateScratch(const PrivateScratch&) = delete;
    PrivateScratch& operator=(const PrivateScratch&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void copyStoreFile(const std::string& path, const std::string& destination, std::chrono::milliseconds busyTimeout) {
    try {
        vacuumInto(path, destination, busyTimeout);
        return;
    } catch (const StoreError& error) {
        std::error_code missing;
        if (!error.isUnopenable() || !std::filesystem::exists(path + "-wal", missing)) throw;
    }
    // A log whose index cannot be made beside it (a folder that takes no new file) is read from a copy of
    // the two files where the index can be made; the copy is the user's alone and goes at once.
    const PrivateScratch scratch;
    if (scratch.path().empty()) throw StoreError(StoreError::Kind::sqlite, "unable to open database file", SQLITE_CANTOPEN);
    const std::string copied = scratch.path() + "/store";
    for (const char* suffix : {"", "-wal"}) {
        std::error_code failed;
        std::filesystem::copy_file(path + suffix, copied + suffix, failed);
        if (failed) throw StoreError(StoreError::Kind::sqlite, "unable to open database file", SQLITE_CANTOPEN);
        std::filesystem::permissions(copied + suffix, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, failed);
    }
    vacuumInto(copied, destination, busyTimeout);
}

// Whether the connection can take a write: a file opened for writing whose log or its index takes none
// fails every save, though SQLite calls it writable.
bool takesWrites(detail::Connection& connection) {
    const int began = sqlite3_exec(connection.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (began == SQLITE_OK) {
        sqlite3_exec(connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        return true;
    }
    const int primary = began & 0xff;
    return primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN && primary != SQLITE_PERM;
}

} // namespace

ModelContainer::ModelContainer(MigrationPlan plan, ModelConfiguration configuration)
    : plan_(std::move(plan)), configuration_(std::move(configuration)) {
    validate(plan_);
    if (!configuration_.now) configuration_.now = [] { return Date::now(); };
    address_ = configuration_.path ? detail::fileAddress(*configuration_.path)
                                   // memdb shares a database between this process's connections by its "/" name,
                                   // with ordinary locking (busy waits), unlike a shared cache.
                                   : "file:/muvelo-memory-" + std::to_string(++memoryStores) + "?vfs=memdb";
    if (configuration_.path) prepareFile(*configuration_.path);
    auto connection = connect();
    if (!configuration_.path && configuration_.copiedFrom) {
        copyStoreFile(*configuration_.copiedFrom, address_, configuration_.busyTimeout);
    }
    if (!isCurrent(*connection, plan_)) migrate(*connection, plan_);
    ensureIndexes(*connection, plan_.schemas.back());
    readOnly_ = sqlite3_db_readonly(connection->handle(), "main") == 1 || (configuration_.path && !takesWrites(*connection));
    mainContext_ = std::make_unique<ModelContext>(*this, std::move(connection));
}

ModelContainer::~ModelContainer() = default;

ModelContext& ModelContainer::mainContext() { return *mainContext_; }

std::unique_ptr<ModelContext> ModelContainer::makeContext() { return std::make_unique<ModelContext>(*this, connect()); }

std::unique_ptr<detail::Connection> ModelContainer::connect() const {
    auto connection = std::make_unique<detail::Connection>(address_, false, configuration_.busyTimeout);
    if (configuration_.path) connection->execute("PRAGMA journal_mode = WAL");
    // A value rewritten in its protected form leaves no clear remnant in the page it left.
    if (configuration_.sealer) connection->execute("PRAGMA secure_delete = ON");
    return connection;
}

bool ModelContainer::fileHoldsSealedValues(const std::string& path, const VersionedSchema& schema) {
    return sealedSampleOf(path, schema).has_value();
}

std::optional<ModelContainer::SealedSample> ModelContainer::sealedSampleOf(const std::string& path, const VersionedSchema& schema) {
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) return std::nullopt;
    const auto reading = readingConnection(path, std::chrono::milliseconds(5000));
    detail::Connection& connection = *reading;
    for (const Entity& entity : schema.entities) {
        std::set<std::string> columns;
        {
            detail::Statement info(connection.handle(), "PRAGMA table_info(" + detail::quoted(entity.name) + ")");
            while (info.step()) columns.insert(info.text(1));
        }
        for (const Property& property : entity.properties) {
            if (!property.sealed || !columns.contains(property.name)) continue;
            const std::string column = detail::quoted(property.name);
            detail::Statement rows(connection.handle(), "SELECT " + column + " FROM " + detail::quoted(entity.name) +
                                                            " WHERE typeof(" + column + ") = 'blob'");
            while (rows.step()) {
                Bytes stored = rows.blob(0);
                if (ValueSealer::isSealed(stored)) return SealedSample{std::move(stored), entity.name + "." + property.name};
            }
        }
    }
    return std::nullopt;
}

std::size_t ModelContainer::sealClearValues() {
    ValueSealer* sealer = configuration_.sealer.get();
    if (!sealer) return 0;
    auto connection = connect();
    std::size_t sealed = 0;
    {
        detail::Connection::Transaction transaction(*connection);
        for (const Entity& entity : schema().entities) {
            std::vector<std::size_t> indices;
            for (std::size_t i = 0; i < entity.properties.size(); ++i) {
                if (entity.properties[i].sealed) indices.push_back(i);
            }
            if (indices.empty()) continue;
            std::string columns = "\"id\"";
            for (const std::size_t i : indices) columns += ", " + detail::quoted(entity.properties[i].name);
            struct Rewrite {
                Value id;
                std::size_t property;
                Bytes sealed;
            };
            std::vector<Rewrite> rewrites;
            {
                detail::Statement rows(connection->handle(), "SELECT " + columns + " FROM " + detail::quoted(entity.name));
                while (rows.step()) {
                    for (std::size_t k = 0; k < indices.size(); ++k) {
                        const int column = static_cast<int>(k + 1);
                        if (rows.isNull(column)) continue;
                        Bytes stored = rows.isBlob(column) ? rows.blob(column) : [&] {
                            const std::string text = rows.text(column);
                            return Bytes(text.begin(), text.end());
                        }();
                        if (ValueSealer::isSealed(stored)) continue;
                        const Property& property = entity.properties[indices[k]];
                        rewrites.push_back({rows.column(0, PropertyType::uuid), indices[k],
                                            sealer->seal(stored, entity.name + "." + property.name)});
                        crypto::secureZero(stored);
                    }
                }
            }
            for (const Rewrite& rewrite : rewrites) {
                detail::Statement update(connection->handle(), "UPDATE " + detail::quoted(entity.name) + " SET " +
                                                                   detail::quoted(entity.properties[rewrite.property].name) +
                                                                   " = ?1 WHERE \"id\" = ?2");
                update.bind(1, rewrite.sealed);
                update.bind(2, rewrite.id);
                update.step();
            }
            sealed += rewrites.size();
        }
        transaction.commit();
    }
    if (sealed > 0 && configuration_.path) {
        // Readers elsewhere may keep the log from being emptied now; the next checkpoint overwrites it then.
        sqlite3_wal_checkpoint_v2(connection->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    return sealed;
}

} // namespace muvelo::platform::store
