#include "platform/store/StoreError.h"

#include <sqlite3.h>

namespace muvelo::platform::store {

bool isCorruptionCode(int sqliteCode) noexcept {
    const int primary = sqliteCode & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool StoreError::isCorruption() const noexcept {
    switch (kind) {
    case Kind::sqlite: return isCorruptionCode(sqliteCode);
    case Kind::migrationFailed: return true;
    default: return false;
    }
}

bool StoreError::isReadOnly() const noexcept { return kind == Kind::sqlite && (sqliteCode & 0xff) == SQLITE_READONLY; }

bool StoreError::isUnopenable() const noexcept {
    return kind == Kind::sqlite && ((sqliteCode & 0xff) == SQLITE_CANTOPEN || (sqliteCode & 0xff) == SQLITE_PERM);
}

} // namespace muvelo::platform::store
