#pragma once

// What the snapshot service asks before a write and hands each changed snapshot to, as interfaces: the
// store-break watch and the archive of backups live elsewhere.

#include "app/snapshot/ConfigSnapshot.h"

#include <string_view>

namespace muvelo {

// Whether the store's files are still the ones opened (the store-break watch answers it).
class SnapshotWriteGate {
public:
    virtual ~SnapshotWriteGate() = default;
    virtual bool check(Date now) = 0;
};

// Where each changed snapshot also goes, with the bytes written for it (its secrets sealed) and the
// fingerprint of the content those bytes carry (the archive of backups).
class SnapshotArchive {
public:
    virtual ~SnapshotArchive() = default;
    virtual void write(const ConfigSnapshot& snapshot, std::string_view bytes, std::string_view fingerprint) const = 0;
};

} // namespace muvelo
