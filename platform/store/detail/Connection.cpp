#include "platform/store/detail/Connection.h"

#include "platform/store/StoreError.h"

#include <sqlite3.h>

namespace muvelo::platform::store::detail {

void throwSQLite(sqlite3* db, int code) {
    const int extended = db ? sqlite3_extended_errcode(db) : code;
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    // A connection that failed to open may report "out of memory" or nothing useful; the code's own text reads better.
    if (text.empty() || text == "not an error") text = sqlite3_errstr(code);
    throw StoreError(StoreError::Kind::sqlite, text, extended ? extended : code);
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db) {
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement_, nullptr);
    if (rc != SQLITE_OK) throwSQLite(db_, rc);
}

Statement::~Statement() { sqlite3_finalize(statement_); }

namespace {

int bindValue(sqlite3_stmt* statement, int position, const Value& value, sqlite3_destructor_type lifetime) {
    if (std::holds_alternative<std::monostate>(value)) return sqlite3_bind_null(statement, position);
    if (auto* id = std::get_if<UUID>(&value)) return sqlite3_bind_blob(statement, position, id->bytes().data(), 16, lifetime);
    if (auto* text = std::get_if<std::string>(&value))
        return sqlite3_bind_text64(statement, position, text->data(), text->size(), lifetime, SQLITE_UTF8);
    if (auto* flag = std::get_if<bool>(&value)) return sqlite3_bind_int64(statement, position, *flag ? 1 : 0);
    if (auto* number = std::get_if<std::int64_t>(&value)) return sqlite3_bind_int64(statement, position, *number);
    if (auto* date = std::get_if<Date>(&value)) return sqlite3_bind_double(statement, position, date->timeIntervalSinceReferenceDate);
    if (auto* data = std::get_if<Bytes>(&value)) {
        // An empty blob stays a present, empty value rather than NULL.
        return data->empty() ? sqlite3_bind_zeroblob(statement, position, 0)
                             : sqlite3_bind_blob64(statement, position, data->data(), data->size(), lifetime);
    }
    return SQLITE_OK;
}

} // namespace

void Statement::bind(int position, const Value& value) {
    const int rc = bindValue(statement_, position, value, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throwSQLite(db_, rc);
}

void Statement::bindInPlace(int position, const Value& value) {
    const int rc = bindValue(statement_, position, value, SQLITE_STATIC);
    if (rc != SQLITE_OK) throwSQLite(db_, rc);
}

void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

bool Statement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throwSQLite(db_, rc);
}

bool Statement::isNull(int index) const { return sqlite3_column_type(statement_, index) == SQLITE_NULL; }
std::int64_t Statement::integer(int index) const { return sqlite3_column_int64(statement_, index); }
double Statement::real(int index) const { return sqlite3_column_double(statement_, index); }

std::string Statement::text(int index) const {
    const auto* bytes = sqlite3_column_text(statement_, index);
    if (!bytes) return {};
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
}

Value Statement::column(int index, PropertyType type) const {
    if (isNull(index)) return {};
    switch (type) {
    case PropertyType::uuid: {
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement_, index));
        if (!bytes || sqlite3_column_bytes(statement_, index) != 16) return {};
        UUID::Bytes16 raw{};
        std::copy(bytes, bytes + 16, raw.begin());
        return UUID(raw);
    }
    case PropertyType::string: return text(index);
    case PropertyType::boolean: return integer(index) != 0;
    case PropertyType::integer: return integer(index);
    case PropertyType::date: return Date{real(index)};
    case PropertyType::data: {
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement_, index));
        const int size = sqlite3_column_bytes(statement_, index);
        return bytes ? Bytes(bytes, bytes + size) : Bytes{};
    }
    }
    return {};
}

bool Statement::isBlob(int index) const { return sqlite3_column_type(statement_, index) == SQLITE_BLOB; }

Bytes Statement::blob(int index) const {
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement_, index));
    const int size = sqlite3_column_bytes(statement_, index);
    return bytes ? Bytes(bytes, bytes + size) : Bytes{};
}

Connection::Connection(const std::string& address, bool readOnly, std::chrono::milliseconds busyTimeout) {
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_URI |
                      SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(address.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError(StoreError::Kind::sqlite, text, code);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, static_cast<int>(busyTimeout.count()));
}

Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::execute(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message);
    if (rc != SQLITE_OK) throwSQLite(db_, rc);
}

bool Connection::tableExists(const std::string& table) {
    Statement statement(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    statement.bind(1, table);
    return statement.step();
}

std::vector<std::string> Connection::columns(const std::string& table) {
    Statement statement(db_, "SELECT name FROM pragma_table_info(?1)");
    statement.bind(1, table);
    std::vector<std::string> names;
    while (statement.step()) names.push_back(statement.text(0));
    return names;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Connection::Transaction::Transaction(Connection& connection) : connection_(connection) {
    // IMMEDIATE takes the write lock up front, so a busy store fails here and not halfway through.
    connection_.execute("BEGIN IMMEDIATE");
}

Connection::Transaction::~Transaction() {
    if (!done_) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Connection::Transaction::commit() {
    connection_.execute("COMMIT");
    done_ = true;
}

} // namespace muvelo::platform::store::detail
