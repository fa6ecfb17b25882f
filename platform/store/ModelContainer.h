#pragma once

#include "platform/store/ModelConfiguration.h"
#include "platform/store/Schema.h"

#include <memory>
#include <string>

namespace muvelo::platform::store {

class ModelContext;
namespace detail {
class Connection;
}

// A store opened with a migration plan: the file is brought to the plan's last schema in one
// transaction (tables and columns only added), or the constructor throws StoreError and leaves the
// file as it was. One SQLite file in WAL mode, so its companions are exactly "-wal" and "-shm".
//
// The container outlives its contexts and their objects.
class ModelContainer {
public:
    ModelContainer(MigrationPlan plan, ModelConfiguration configuration);
    ~ModelContainer();
    ModelContainer(const ModelContainer&) = delete;
    ModelContainer& operator=(const ModelContainer&) = delete;

    // The plan's last schema: what the store holds now.
    const VersionedSchema& schema() const { return plan_.schemas.back(); }
    const MigrationPlan& plan() const { return plan_; }
    const ModelConfiguration& configuration() const { return configuration_; }
    // Whether the file opened for reading only (this user may not write it or its folder): it reads as
    // ever, and every save fails.
    bool isReadOnly() const { return readOnly_; }

    // The context of the thread that made the container (the app's GUI thread).
    ModelContext& mainContext();
    // A further context with a connection of its own, for another thread or strand.
    std::unique_ptr<ModelContext> makeContext();

    // Puts every sealed value that the file still holds in the clear into its protected form, in one
    // transaction, and empties the write-ahead log so that no clear copy stays behind in it. The number
    // of values sealed; 0 without a sealer. Throws StoreError (sealingFailed, or SQLite's) and then
    // leaves the file as it was.
    std::size_t sealClearValues();

    // Whether the store file at `path` holds any value of `schema`'s sealed properties in its protected
    // form (whose key is then not to be replaced). False for a missing file; throws StoreError when the
    // file cannot be read, since then nobody can tell.
    static bool fileHoldsSealedValues(const std::string& path, const VersionedSchema& schema);
    // One such value as the file holds it, with the context it was sealed in ("Entity.property"), by
    // which a key can be told to be this store's; none as fileHoldsSealedValues gives false.
    struct SealedSample {
        Bytes stored;
        std::string context;
    };
    static std::optional<SealedSample> sealedSampleOf(const std::string& path, const VersionedSchema& schema);

private:
    friend class ModelContext;
    std::unique_ptr<detail::Connection> connect() const;

    MigrationPlan plan_;
    ModelConfiguration configuration_;
    // The address every connection opens: the file, or a database in memory shared by name.
    std::string address_;
    std::unique_ptr<ModelContext> mainContext_;
    bool readOnly_ = false;
};

} // namespace muvelo::platform::store
