#pragma once

#include "platform/store/Schema.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace muvelo::platform::store::detail {

// One prepared statement; values are bound by position, never pasted into the text.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int position, const Value& value);
    // Binds without a copy: `value` must stay alive and unchanged until the next reset().
    void bindInPlace(int position, const Value& value);
    // Ready to run again with new bindings.
    void reset();
    // True while a row is available.
    bool step();
    // The column read as the property type says; NULL is absent.
    Value column(int index, PropertyType type) const;
    std::int64_t integer(int index) const;
    double real(int index) const;
    std::string text(int index) const;
    bool isNull(int index) const;
    // Whether the column holds a BLOB, and its bytes (empty for NULL).
    bool isBlob(int index) const;
    Bytes blob(int index) const;

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// One SQLite connection; every failure throws StoreError with SQLite's text.
class Connection {
public:
    Connection(const std::string& address, bool readOnly, std::chrono::milliseconds busyTimeout);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }
    void execute(const std::string& sql);
    bool tableExists(const std::string& table);
    std::vector<std::string> columns(const std::string& table);
    std::int64_t changes() const;

    // A transaction that rolls back unless committed.
    class Transaction {
    public:
        explicit Transaction(Connection& connection);
        ~Transaction();
        void commit();

    private:
        Connection& connection_;
        bool done_ = false;
    };

private:
    sqlite3* db_ = nullptr;
};

// Throws the StoreError of the connection's last failure.
[[noreturn]] void throwSQLite(sqlite3* db, int code);

// A name of ours (entity or property) quoted as an SQL identifier. The names come from the schema,
// which validate() has checked, never from outside.
std::string quoted(const std::string& name);

} // namespace muvelo::platform::store::detail
