#pragma once

#include "platform/foundation/Error.h"

#include <string>

namespace muvelo::platform::store {

class StoreError : public Error {
public:
    enum class Kind {
        // SQLite said no; `sqliteCode` is its extended result code.
        sqlite,
        // The store was written by a newer schema than the plan's last one.
        newerStore,
        // The store's recorded version or its tables do not fit the plan.
        migrationFailed,
        // The schema or plan itself is not valid (a defect of the build).
        invalidSchema,
        // A save found an object without a value for a property that is not optional.
        missingValue,
        // A property, entity or value type that the schema does not have.
        unknownProperty,
        // A sealed property's value could not be put in its protected form (the store's key is not
        // available); nothing of that save was written.
        sealingFailed,
    };

    StoreError(Kind kind, std::string description, int sqliteCode = 0)
        : Error(std::move(description)), kind(kind), sqliteCode(sqliteCode) {}

    // The text a user may see: SQLite's own ("file is not a database", "database disk image is malformed").
    const std::string& localizedDescription() const noexcept { return description(); }

    // Damage that only a fresh file mends: a corrupt image, a file that is no database, a failed
    // migration. Busy, read-only, full or unreadable files are not: they may well open next time.
    bool isCorruption() const noexcept;
    // The file or its folder takes no write from this user (SQLite's read-only class): what it holds
    // may still be read.
    bool isReadOnly() const noexcept;
    // The file or a companion it needs could not be opened or made (SQLite's cannot-open and permission
    // classes): a folder that takes no new file gives it for a store whose log has no index beside it.
    bool isUnopenable() const noexcept;

    Kind kind;
    int sqliteCode;
};

// Whether an SQLite result code (primary or extended) is of the corruption class.
bool isCorruptionCode(int sqliteCode) noexcept;

} // namespace muvelo::platform::store
