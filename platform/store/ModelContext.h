#pragma once

#include "platform/foundation/Date.h"
#include "platform/store/ModelObject.h"
#include "platform/store/Predicate.h"
#include "platform/store/StoreDidSave.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace muvelo::platform::store {

class ModelContainer;
namespace detail {
class Connection;
class Statement;
}

// One connection to a store, confined to one thread or strand. Changes stay pending here until
// save(); rollback() drops them. Fetches and counts see this context's pending changes as if saved
// (insertions included, deletions left out, changed objects judged by their current values); an
// object already known to this context comes back as the same object.
class ModelContext {
public:
    ModelContext(ModelContainer& container, std::unique_ptr<detail::Connection> connection);
    ~ModelContext();
    ModelContext(const ModelContext&) = delete;
    ModelContext& operator=(const ModelContext&) = delete;

    ModelContainer& container() const { return container_; }

    // A new object of the entity, pending; its Bools with a default are false, everything else absent.
    std::shared_ptr<ModelObject> insert(std::string_view entity, UUID id = UUID::random());
    // Marks the object deleted (pending). Deleting an unsaved insertion just forgets it.
    void remove(const std::shared_ptr<ModelObject>& object);
    // Marks every stored object that the predicate matches deleted (pending).
    void remove(const std::string& entity, const Predicate& predicate);

    std::vector<std::shared_ptr<ModelObject>> fetch(const FetchDescriptor& descriptor);
    // The number of objects that fetch() would give.
    std::int64_t fetchCount(const FetchDescriptor& descriptor);
    // The objects fetch() would give, summed where they are stored instead of read one by one. Grouping
    // and summed properties may not be sealed.
    std::vector<GroupedSums> fetchSums(const SumDescriptor& descriptor);

    bool hasChanges() const;
    // Writes every pending change in one transaction and posts StoreDidSave. A failure (a second
    // object with an existing `id`, a missing value, a busy store) throws StoreError and leaves the
    // store and the pending changes as they were. Saving nothing posts nothing.
    void save();
    // Drops every pending change: inserted objects are forgotten, changed values return to the saved ones.
    void rollback();
    // Forgets every object of this context (pending changes too) and posts StoreDidSave with
    // invalidatedAll.
    void reset();

    // Reads again the sealed values of this context's objects that did not open (their key was not
    // available then), announces those that open now, and posts one StoreDidSave naming their objects
    // as updated, so that readers show them. The number of objects with a value opened now.
    std::size_t reopenSealedValues();

    // With autosave on, a change posts one save to `executor` (the context's own thread or strand);
    // a failing autosave is logged and its changes stay pending.
    void setAutosave(bool enabled, asio::any_io_executor executor = {});
    bool autosaveEnabled() const { return autosave_; }

    // Removes the store's history of saves made before `date`.
    void deleteHistory(Date before);
    // The times of the saves that the history holds, oldest first.
    std::vector<Date> historyTimes();

    // The objects this context knows that are still alive: held somewhere, or pending.
    std::size_t registeredObjectCount() const;

private:
    friend class ModelObject;

    const Entity& entityNamed(std::string_view name) const;
    std::vector<std::shared_ptr<ModelObject>> fetchStored(const Entity& entity, const FetchDescriptor& descriptor);
    bool hasPendingChanges(const Entity& entity) const;
    void markPending(const std::shared_ptr<ModelObject>& object);
    void forget(ModelObject& object);
    // An object of this context is being destroyed: its entry goes, unless another object holds the id now.
    void objectGone(const ModelObject& object) noexcept;
    void objectChanged(ModelObject& object);
    void scheduleAutosave();
    void post(StoreDidSave&& saved) const;
    std::shared_ptr<ModelObject> known(const Entity& entity, const UUID& id) const;
    // Makes `object` the one for its id here, in place of any other.
    void registerObject(const Entity& entity, const UUID& id, const std::shared_ptr<ModelObject>& object);

    // A prepared statement of this connection, taken from the ones kept since their last use or
    // prepared now; handed back reset when the lease ends.
    class StatementLease;
    StatementLease statement(const std::string& sql);
    struct StatementCache;

    ModelContainer& container_;
    std::unique_ptr<detail::Connection> connection_;
    // After the connection: its statements are finalized before it closes.
    std::unique_ptr<StatementCache> statements_;
    // Only live objects: each one's entry goes with it, so a long-lived context does not grow with
    // every object it ever fetched or inserted.
    std::unordered_map<const Entity*, std::unordered_map<UUID, std::weak_ptr<ModelObject>>> identityMap_;
    // Objects with pending changes in the order they first changed, kept alive until saved or rolled back.
    std::vector<std::shared_ptr<ModelObject>> pending_;
    bool autosave_ = false;
    asio::any_io_executor autosaveExecutor_;
    std::shared_ptr<bool> autosaveScheduled_;
    // Held only here: its objects watch it to learn that the context is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

} // namespace muvelo::platform::store
