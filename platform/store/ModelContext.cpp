/*
 * Turns fetches, counts and sums into SQL over one connection, and keeps changed objects in memory
 * until save writes them in a single transaction. Objects are shared through an identity map of
 * weak references, so a row already loaded comes back as the same object; the pending list holds
 * strong references, so a changed object lives until save or rollback. When an entity has pending
 * changes, queries merge the stored rows with the objects' current values, which is why predicates
 * exist twice: compiled to SQL, and evaluated in memory. Sealed properties are converted on their
 * way to and from the file and are refused in predicates, sorts and sums. Saves end in a
 * notification, and can be started by a handler posted to an executor.
 */
#include "platform/store/ModelContext.h"

#include "platform/log/Logger.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/StoreError.h"
#include "platform/store/ValueSealer.h"
#include "platform/store/detail/Connection.h"
#include "platform/store/detail/Tables.h"

#include <asio/post.hpp>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>

namespace muvelo::platform::store {

namespace {

const log::Logger& logger() {
    static const log::Logger l("com.ravik.Muvelo", "data");
    return l;
}

// SQL text together with the values for its numbered marks. The text and the list grow in step:
// the value at index i belongs to mark ?i+1, which is how the callers bind them.
struct Compiled {
    std::string sql;
    std::vector<Value> parameters;

    // Stores the value and returns its mark: the first call gives "?1", the second "?2". Values
    // thus stay out of the text, so the same query with other values has the same text and finds
    // its prepared statement in the cache.
    std::string parameter(Value value) {
        parameters.push_back(std::move(value));
        return "?" + std::to_string(parameters.size());
    }
};

// Appends the node's condition to `out`, children first to last, so marks are numbered in the
// order they are written. Groups and negations are put in parentheses, which keeps the tree's
// nesting whatever SQL's own precedence is. Throws StoreError for an unknown or sealed property or
// a value of the wrong type.
void compile(const Predicate::Node& node, const Entity& entity, Compiled& out) {
    using Op = Predicate::Operator;
    switch (node.op) {
    case Op::always: out.sql += "1"; return;
    case Op::andAll:
    case Op::orAny:
        out.sql += "(";
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            if (i > 0) out.sql += node.op == Op::andAll ? " AND " : " OR ";
            compile(*node.children[i], entity, out);
        }
        out.sql += ")";
        return;
    case Op::negation:
        out.sql += "(NOT ";
        compile(*node.children.at(0), entity, out);
        out.sql += ")";
        return;
    default: break;
    }
    // From here on the node compares one property. The name is looked up in the schema before it
    // enters the text, since a column name cannot be passed as a parameter.
    auto index = entity.indexOf(node.property);
    if (!index) throw StoreError(StoreError::Kind::unknownProperty, entity.name + " has no property " + node.property);
    const auto& property = entity.properties[*index];
    // The file holds a sealed value in a form no comparison there can read.
    if (property.sealed) throw StoreError(StoreError::Kind::unknownProperty, entity.name + "." + property.name + " is sealed: not searchable");
    if (!holds(property.type, node.value)) {
        throw StoreError(StoreError::Kind::unknownProperty, "A value of the wrong type for " + entity.name + "." + property.name);
    }
    const std::string column = detail::quoted(property.name);
    const bool absent = std::holds_alternative<std::monostate>(node.value);
    switch (node.op) {
    case Op::isNil: out.sql += column + " IS NULL"; return;
    case Op::notNil: out.sql += column + " IS NOT NULL"; return;
    // With an absent value the test has to be IS NULL: in SQL "= NULL" is unknown for each row and
    // would match nothing.
    case Op::equal: out.sql += absent ? column + " IS NULL" : column + " = " + out.parameter(node.value); return;
    // An absent property differs from every present value, as an optional does.
    case Op::notEqual: out.sql += absent ? column + " IS NOT NULL" : column + " IS NOT " + out.parameter(node.value); return;
    default: break;
    }
    // NULL has no order in SQL, so less and greater are refused here; evaluate relies on this and
    // does not check the wanted value again.
    if (absent) throw StoreError(StoreError::Kind::unknownProperty, "An absent value cannot be ordered: " + entity.name + "." + property.name);
    const char* symbol = node.op == Op::less ? " < " : node.op == Op::lessOrEqual ? " <= " : node.op == Op::greater ? " > " : " >= ";
    out.sql += column + symbol + out.parameter(node.value);
}

// The predicate over values held in memory, with SQL's three-valued logic (none is "unknown"), so an
// object changed here matches exactly when its saved row would.
std::optional<bool> evaluate(const Predicate::Node& node, const Entity& entity, const std::vector<Value>& values) {
    using Op = Predicate::Operator;
    switch (node.op) {
    case Op::always: return true;
    case Op::andAll:
    case Op::orAny: {
        // `all` is the result that stands if no child decides otherwise: true for AND, false for
        // OR. One child with the opposite result settles the group even when another is unknown:
        // AND of unknown and false is false, but AND of unknown and true stays unknown.
        const bool all = node.op == Op::andAll;
        bool unknown = false;
        for (const auto& child : node.children) {
            auto result = evaluate(*child, entity, values);
            if (!result) unknown = true;
            else if (*result != all) return !all;
        }
        if (unknown) return std::nullopt;
        return all;
    }
    case Op::negation: {
        auto result = evaluate(*node.children.at(0), entity, values);
        // The negation of unknown is unknown, so a row with an absent value matches neither "x =
        // 5" nor its negation, just as in the file.
        if (!result) return std::nullopt;
        return !*result;
    }
    default: break;
    }
    // The index is used unchecked because fetch first compiles the same predicate through
    // fetchStored, which throws for a property the entity lacks. Evaluating a predicate that was
    // not compiled before would need a check here.
    const Value& value = values[*entity.indexOf(node.property)];
    const bool absent = std::holds_alternative<std::monostate>(value);
    const bool wanted = std::holds_alternative<std::monostate>(node.value);
    switch (node.op) {
    case Op::isNil: return absent;
    case Op::notNil: return !absent;
    case Op::equal:
        if (wanted) return absent;
        if (absent) return std::nullopt;
        return value == node.value;
    // This gives true or false, not unknown, to agree with the IS NOT that compile writes: an
    // absent value differs from a present one because the two hold different alternatives.
    case Op::notEqual:
        if (wanted) return !absent;
        return value != node.value;
    default: break;
    }
    // An absent stored value makes an ordering comparison unknown, as NULL does in SQL, so the
    // object is left out.
    if (absent) return std::nullopt;
    switch (node.op) {
    case Op::less: return value < node.value;
    case Op::lessOrEqual: return !(node.value < value);
    case Op::greater: return node.value < value;
    default: return !(value < node.value);
    }
}

// Builds the SELECT that fetches, counts and sums share; they differ in `columns`. The predicate's
// parameters come first, then limit and offset, and the caller has to bind them in that order.
Compiled selection(const Entity& entity, const FetchDescriptor& descriptor, const std::string& columns) {
    Compiled out;
    out.sql = "SELECT " + columns + " FROM " + detail::quoted(entity.name);
    if (descriptor.predicate) {
        out.sql += " WHERE ";
        compile(descriptor.predicate->root(), entity, out);
    }
    if (!descriptor.sortBy.empty()) {
        out.sql += " ORDER BY ";
        for (std::size_t i = 0; i < descriptor.sortBy.size(); ++i) {
            const auto& sort = descriptor.sortBy[i];
            // A sealed column is refused because the file would order it by its protected bytes
            // rather than by the value. The check also lets fetch look up the same sort properties
            // later without testing them.
            const auto sortIndex = entity.indexOf(sort.property);
            if (!sortIndex || entity.properties[*sortIndex].sealed) {
                throw StoreError(StoreError::Kind::unknownProperty, entity.name + " has no sortable property " + sort.property);
            }
            if (i > 0) out.sql += ", ";
            out.sql += detail::quoted(sort.property) + (sort.ascending ? " ASC" : " DESC");
        }
        // Equal keys keep the order they were stored in.
        out.sql += ", rowid ASC";
    }
    // SQLite accepts OFFSET only after a LIMIT, so an offset alone is written with LIMIT -1,
    // meaning no limit. A negative limit is raised to 0 because SQLite would otherwise take it as
    // unlimited: a limit of -5 returns nothing, and an offset of -5 skips nothing.
    if (descriptor.fetchLimit || descriptor.fetchOffset) {
        out.sql += " LIMIT " + out.parameter(std::int64_t{descriptor.fetchLimit ? std::max<std::int64_t>(*descriptor.fetchLimit, 0) : -1});
        out.sql += " OFFSET " + out.parameter(std::int64_t{descriptor.fetchOffset ? std::max<std::int64_t>(*descriptor.fetchOffset, 0) : 0});
    }
    return out;
}

// The objects a save touched in one way: always counted for the history, named only for a notice
// somebody will read.
struct SavedSet {
    explicit SavedSet(bool named) : named(named) {}
    bool named;
    std::int64_t count = 0;
    std::vector<ObjectReference> references;

    void add(const Entity& entity, const UUID& id) {
        ++count;
        if (named) references.push_back({entity.name, id});
    }
};

runtime::NotificationCenter& centerOf(const ModelContainer& container) {
    auto* center = container.configuration().notificationCenter;
    return center ? *center : runtime::NotificationCenter::defaultCenter();
}

// The quoted column names in property order. Column i of a SELECT and mark ?i+1 of an INSERT are
// therefore property i, which modelFormOf and save depend on.
std::string columnList(const Entity& entity) {
    std::string list;
    for (std::size_t i = 0; i < entity.properties.size(); ++i) {
        if (i > 0) list += ", ";
        list += detail::quoted(entity.properties[i].name);
    }
    return list;
}

} // namespace

// Statements prepared once and run again: a lookup or a save repeats the same few texts, and
// preparing one costs more than running it. The oldest idle one goes first when the cache is full.
struct ModelContext::StatementCache {
    static constexpr std::size_t capacity = 32;
    // Statements not in use, with their SQL text as key. The one given back longest ago is at the
    // front and is the first to go; the same text may occur more than once.
    std::deque<std::pair<std::string, std::unique_ptr<detail::Statement>>> idle;

    // Takes the statement out of the list, so its holder has it alone until it is given back. The
    // text must match exactly; without a match a new statement is prepared.
    std::unique_ptr<detail::Statement> take(sqlite3* db, const std::string& sql) {
        for (auto it = idle.begin(); it != idle.end(); ++it) {
            if (it->first != sql) continue;
            auto statement = std::move(it->second);
            idle.erase(it);
            return statement;
        }
        return std::make_unique<detail::Statement>(db, sql);
    }
    // Resets before storing, since a SELECT left in the middle of its rows would keep its read
    // transaction open while it lies idle. When the list is full, the front entry is dropped to
    // make room for this one.
    void give(std::string sql, std::unique_ptr<detail::Statement> statement) {
        statement->reset();
        if (idle.size() >= capacity) idle.pop_front();
        idle.emplace_back(std::move(sql), std::move(statement));
    }
};

// One statement in use; a statement taken twice at once is simply prepared twice.
class ModelContext::StatementLease {
public:
    StatementLease(StatementCache& cache, std::string sql, std::unique_ptr<detail::Statement> statement)
        : cache_(cache), sql_(std::move(sql)), statement_(std::move(statement)) {}
    StatementLease(const StatementLease&) = delete;
    StatementLease& operator=(const StatementLease&) = delete;
    // Gives the statement back on each way out of the scope, exceptions included. Copying is
    // deleted because two leases on one statement would return it twice.
    ~StatementLease() { cache_.give(std::move(sql_), std::move(statement_)); }
    detail::Statement* operator->() const { return statement_.get(); }
    detail::Statement& operator*() const { return *statement_; }

private:
    StatementCache& cache_;
    std::string sql_;
    std::unique_ptr<detail::Statement> statement_;
};

// Returns the lease as a temporary built directly in the caller's variable; this form is needed
// because the lease can be neither copied nor moved.
ModelContext::StatementLease ModelContext::statement(const std::string& sql) {
    return StatementLease(*statements_, sql, statements_->take(connection_->handle(), sql));
}

ModelContext::ModelContext(ModelContainer& container, std::unique_ptr<detail::Connection> connection)
    : container_(container), connection_(std::move(connection)), statements_(std::make_unique<StatementCache>()) {}

// Does not save: changes still pending are lost here. Dropping the autosave flag makes the weak
// reference in a posted handler expire, so the handler returns without touching the destroyed
// context.
ModelContext::~ModelContext() {
    autosaveScheduled_.reset();
    // First, so that no object let go below, nor any kept elsewhere, calls back into this context.
    alive_.reset();
}

// The reference points into the container's schema. Its address is the identity map's key and is
// compared directly elsewhere, so an entity has to come from here or from an object, not from a
// copy.
const Entity& ModelContext::entityNamed(std::string_view name) const {
    const Entity* entity = container_.schema().entity(name);
    if (!entity) throw StoreError(StoreError::Kind::unknownProperty, "The store has no entity " + std::string(name));
    return *entity;
}

// Gives null both for an id that was not registered and for one whose object has since been
// released.
std::shared_ptr<ModelObject> ModelContext::known(const Entity& entity, const UUID& id) const {
    auto objects = identityMap_.find(&entity);
    if (objects == identityMap_.end()) return nullptr;
    auto it = objects->second.find(id);
    return it == objects->second.end() ? nullptr : it->second.lock();
}

// Runs no SQL; the row is written by the next save. Properties start absent apart from the id,
// which is property 0, and those that default to false. Required values may stay absent until
// save, which then throws missingValue.
std::shared_ptr<ModelObject> ModelContext::insert(std::string_view entityName, UUID id) {
    const Entity& entity = entityNamed(entityName);
    std::vector<Value> values(entity.properties.size());
    values[0] = id;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (entity.properties[i].defaultsToFalse) values[i] = false;
    }
    auto object = std::make_shared<ModelObject>(ModelObject::Making{}, this, entity, std::move(values), ModelObject::State::inserted);
    registerObject(entity, id, object);
    markPending(object);
    return object;
}

// Adds the object to the pending list once, with the flag guarding against duplicates that would
// insert or delete a row twice. The list's strong reference keeps a changed object alive after its
// caller has let go, since the identity map holds it weakly.
void ModelContext::markPending(const std::shared_ptr<ModelObject>& object) {
    if (!object->pending_) {
        object->pending_ = true;
        pending_.push_back(object);
    }
    scheduleAutosave();
}

// Once pending, further changes of the object take no new reference to it.
void ModelContext::objectChanged(ModelObject& object) {
    if (object.pending_) scheduleAutosave();
    else markPending(object.shared_from_this());
}

// Makes this the object found under the id. An older live object under the same id is marked
// unregistered, so a later forget of it leaves the new entry alone.
void ModelContext::registerObject(const Entity& entity, const UUID& id, const std::shared_ptr<ModelObject>& object) {
    std::weak_ptr<ModelObject>& entry = identityMap_[&entity][id];
    if (auto displaced = entry.lock()) displaced->registered_ = false;
    entry = object;
    object->registered_ = true;
}

// Removes the object's own entry, and does nothing if another object has taken the id over.
void ModelContext::forget(ModelObject& object) {
    if (!object.registered_) return;
    object.registered_ = false;
    auto& objects = identityMap_[&object.entity()];
    auto it = objects.find(object.id());
    if (it != objects.end() && it->second.lock().get() == &object) objects.erase(it);
}

// Erases the entry only if its reference has expired. If a new object was registered under the
// same id in the meantime, the entry is live again and has to stay.
void ModelContext::objectGone(const ModelObject& object) noexcept {
    auto objects = identityMap_.find(&object.entity());
    if (objects == identityMap_.end()) return;
    auto it = objects->second.find(object.id());
    if (it != objects->second.end() && it->second.expired()) objects->second.erase(it);
}

// Counts map entries without testing them, so one that has expired but is not yet erased is
// included.
std::size_t ModelContext::registeredObjectCount() const {
    std::size_t count = 0;
    for (const auto& [entity, objects] : identityMap_) count += objects.size();
    return count;
}

void ModelContext::remove(const std::shared_ptr<ModelObject>& object) {
    if (!object || object->context() != this) {
        throw StoreError(StoreError::Kind::unknownProperty, "The object belongs to another context");
    }
    switch (object->state_) {
    case ModelObject::State::inserted:
        // The object has no row yet, so nothing needs deleting: it leaves the identity map and the
        // pending list at once, and save will not see it.
        object->state_ = ModelObject::State::removed;
        forget(*object);
        std::erase(pending_, object);
        object->pending_ = false;
        return;
    case ModelObject::State::persisted:
        // The row stays until save. Meanwhile the object remains in the identity map, so that
        // fetchStored can recognise its row and leave it out, and rollback can bring it back.
        object->state_ = ModelObject::State::deleted;
        markPending(object);
        return;
    default: return;
    }
}

void ModelContext::remove(const std::string& entity, const Predicate& predicate) {
    // Works on the list fetch returned, not on the pending list, which remove changes as it goes.
    // Unsaved insertions that match are removed too, and stored rows go with the next save.
    for (auto& object : fetch(FetchDescriptor(entity, predicate))) remove(object);
}

namespace {

// A value as the file holds it: a sealed property's in its protected form (a BLOB) where the container
// has a sealer.
Value fileFormOf(ValueSealer* sealer, const Entity& entity, std::size_t index, const Value& value) {
    const Property& property = entity.properties[index];
    if (!property.sealed || !sealer) return value;
    // This name is passed when sealing and is built again in modelFormOf for opening. The two have
    // to stay identical.
    const std::string context = entity.name + "." + property.name;
    if (const auto* text = std::get_if<std::string>(&value)) {
        return sealer->seal(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), context);
    }
    if (const auto* bytes = std::get_if<Bytes>(&value)) return sealer->seal(*bytes, context);
    // Values that are neither text nor bytes pass through unchanged, so an absent sealed property
    // is stored as NULL.
    return value;
}

// A column's value as the model reads it: a protected form opened (absent when it does not open, and
// `unopened` set), a value still in the clear as it is.
Value modelFormOf(ValueSealer* sealer, const Entity& entity, std::size_t index, const detail::Statement& statement,
                  bool& unopened) {
    unopened = false;
    const Property& property = entity.properties[index];
    const int column = static_cast<int>(index);
    // A sealed property whose column is not a BLOB is either absent or text still in the clear,
    // and is read like any other column.
    if (!property.sealed || !statement.isBlob(column)) return statement.column(column, property.type);
    Bytes stored = statement.blob(column);
    // A BLOB without the protected form is a bytes value still in the clear, and is returned below
    // as it is. With the protected form but no sealer, the value counts as unopened.
    if (ValueSealer::isSealed(stored)) {
        std::optional<Bytes> plain = sealer ? sealer->open(stored, entity.name + "." + property.name) : std::nullopt;
        if (!plain) {
            unopened = true;
            return {};
        }
        stored = std::move(*plain);
    }
    if (property.type == PropertyType::string) return std::string(stored.begin(), stored.end());
    return stored;
}

} // namespace

// Reads the matching rows as objects, without regard to matches that exist only in memory. A row
// whose object is already loaded refreshes that object and returns it; others get a new registered
// object. Rows of objects awaiting deletion are left out.
std::vector<std::shared_ptr<ModelObject>> ModelContext::fetchStored(const Entity& entity, const FetchDescriptor& descriptor) {
    Compiled compiled = selection(entity, descriptor, columnList(entity));
    ValueSealer* sealer = container_.configuration().sealer.get();
    // The parameters are bound in place, so `compiled` has to outlive their use. It is declared
    // before the lease and is therefore destroyed after the statement has been reset.
    StatementLease lease = this->statement(compiled.sql);
    detail::Statement& statement = *lease;
    for (std::size_t i = 0; i < compiled.parameters.size(); ++i) statement.bindInPlace(static_cast<int>(i + 1), compiled.parameters[i]);
    std::vector<std::shared_ptr<ModelObject>> objects;
    while (statement.step()) {
        std::vector<Value> values(entity.properties.size());
        // Left empty while every value opened, as it does for every store without sealed values.
        std::vector<bool> unopened;
        for (std::size_t i = 0; i < values.size(); ++i) {
            bool closed = false;
            values[i] = modelFormOf(sealer, entity, i, statement, closed);
            if (!closed) continue;
            unopened.resize(values.size(), false);
            unopened[i] = true;
        }
        // A row whose id does not read as a UUID cannot be registered and is skipped.
        const auto* id = std::get_if<UUID>(&values[0]);
        if (!id) continue;
        if (auto object = known(entity, *id)) {
            if (object->state_ == ModelObject::State::deleted) continue;
            if (object->state_ == ModelObject::State::persisted) {
                // The flags are replaced along with the values, so a value that opens this time is
                // no longer marked. Index 0 is left out of the refresh because the id is what the
                // object was found by.
                object->unopened_ = std::move(unopened);
                for (std::size_t i = 1; i < values.size(); ++i) object->refresh(i, std::move(values[i]));
                objects.push_back(std::move(object));
                continue;
            }
            // An unsaved insertion or a removed object under the same id: the stored row is another object.
        }
        // Copied, because `id` points into `values`, which the next line moves away.
        const UUID key = *id;
        auto object = std::make_shared<ModelObject>(ModelObject::Making{}, this, entity, std::move(values), ModelObject::State::persisted);
        object->unopened_ = std::move(unopened);
        registerObject(entity, key, object);
        objects.push_back(std::move(object));
    }
    return objects;
}

bool ModelContext::hasPendingChanges(const Entity& entity) const {
    for (const auto& object : pending_) {
        if (&object->entity() == &entity && object->hasChanges()) return true;
    }
    return false;
}

namespace {
// Unknown counts as no match, as in a WHERE clause.
bool matches(const Predicate::Node& node, const Entity& entity, const std::vector<Value>& values) {
    return evaluate(node, entity, values) == true;
}
} // namespace

// Without pending changes for the entity, the database does all the work, page included. Otherwise
// the merge below loads each stored row that matches, so a small limit does not make it cheap.
std::vector<std::shared_ptr<ModelObject>> ModelContext::fetch(const FetchDescriptor& descriptor) {
    const Entity& entity = entityNamed(descriptor.entity);
    if (!hasPendingChanges(entity)) return fetchStored(entity, descriptor);

    // Pending changes count as if saved: the stored rows are read without limit or offset, objects
    // changed here are judged by their current values, and the page is cut from the merged list.
    FetchDescriptor unbounded(descriptor.entity, descriptor.predicate, descriptor.sortBy);
    std::vector<std::shared_ptr<ModelObject>> objects;
    for (auto& object : fetchStored(entity, unbounded)) {
        // A changed object was found here by its old stored values, so it is dropped and judged
        // again below. If x goes from 1 to 2 unsaved, a fetch for x = 1 drops it here and does not
        // take it back, while a fetch for x = 2 gets it from the pending list.
        if (!object->hasChanges()) objects.push_back(std::move(object));
    }
    for (const auto& object : pending_) {
        if (&object->entity() != &entity || !object->hasChanges() || object->state_ == ModelObject::State::deleted) continue;
        if (!descriptor.predicate || matches(descriptor.predicate->root(), entity, object->values_)) objects.push_back(object);
    }
    if (!descriptor.sortBy.empty()) {
        std::vector<std::size_t> keys;
        for (const auto& sort : descriptor.sortBy) keys.push_back(*entity.indexOf(sort.property));
        // The sort is stable, so objects with equal keys keep their merged order: unchanged rows
        // in stored order, then pending objects in the order they became pending.
        std::stable_sort(objects.begin(), objects.end(), [&](const auto& a, const auto& b) {
            for (std::size_t k = 0; k < keys.size(); ++k) {
                const Value& x = a->values_[keys[k]];
                const Value& y = b->values_[keys[k]];
                if (x == y) continue;
                // Absent sorts first, as SQLite's NULL does.
                return descriptor.sortBy[k].ascending ? x < y : y < x;
            }
            return false;
        });
    }
    // Clamped to the list's size, so an offset of 10 over 3 objects gives an empty result instead
    // of erasing past the end.
    const auto offset = static_cast<std::size_t>(std::clamp<std::int64_t>(descriptor.fetchOffset.value_or(0), 0,
                                                                          static_cast<std::int64_t>(objects.size())));
    objects.erase(objects.begin(), objects.begin() + static_cast<std::ptrdiff_t>(offset));
    // A negative limit counts as 0, as in the SQL that selection writes.
    if (descriptor.fetchLimit && objects.size() > static_cast<std::size_t>(std::max<std::int64_t>(*descriptor.fetchLimit, 0))) {
        objects.resize(static_cast<std::size_t>(std::max<std::int64_t>(*descriptor.fetchLimit, 0)));
    }
    return objects;
}

// With pending changes this counts what fetch returns, so it costs as much as fetching the
// objects.
std::int64_t ModelContext::fetchCount(const FetchDescriptor& descriptor) {
    const Entity& entity = entityNamed(descriptor.entity);
    if (hasPendingChanges(entity)) return static_cast<std::int64_t>(fetch(descriptor).size());
    Compiled compiled = selection(entity, descriptor, "1");
    // The selection is wrapped so that limit and offset apply before counting: 25 matching rows
    // with a limit of 10 count as 10. Directly beside count(*), the limit would apply to the
    // single result row instead.
    StatementLease statement = this->statement("SELECT count(*) FROM (" + compiled.sql + ")");
    for (std::size_t i = 0; i < compiled.parameters.size(); ++i) statement->bindInPlace(static_cast<int>(i + 1), compiled.parameters[i]);
    statement->step();
    return statement->integer(0);
}

namespace {

// A stored counter as a sum counts it.
std::uint64_t counterValue(const Value& value) {
    // Absent, non-integer and negative values add 0, in line with the max(..., 0) of the SQL path.
    const auto* number = std::get_if<std::int64_t>(&value);
    return number && *number > 0 ? static_cast<std::uint64_t>(*number) : 0;
}

// Stops at the largest 64-bit value instead of wrapping round to a small sum.
std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Checks a column for fetchSums and returns its index. Columns to be summed must also be integers;
// columns to group by may have any type that is not sealed.
std::size_t sumColumn(const Entity& entity, const std::string& name, bool counter) {
    const auto index = entity.indexOf(name);
    if (!index) throw StoreError(StoreError::Kind::unknownProperty, entity.name + " has no property " + name);
    const Property& property = entity.properties[*index];
    if (property.sealed) throw StoreError(StoreError::Kind::unknownProperty, entity.name + "." + name + " is sealed: not summable");
    if (counter && property.type != PropertyType::integer) {
        throw StoreError(StoreError::Kind::unknownProperty, entity.name + "." + name + " is no integer");
    }
    return *index;
}

} // namespace

// Groups and sums in the database, or in memory when the entity has pending changes. Both ways
// leave out negative counters, cap a sum at the largest unsigned 64-bit value and give no line
// when nothing matches. The map yields its lines in key order while the SQL asks for none, so
// callers cannot count on an order.
std::vector<GroupedSums> ModelContext::fetchSums(const SumDescriptor& descriptor) {
    const Entity& entity = entityNamed(descriptor.entity);
    std::vector<std::size_t> grouped, summed;
    for (const std::string& name : descriptor.groupBy) grouped.push_back(sumColumn(entity, name, false));
    for (const std::string& name : descriptor.summed) summed.push_back(sumColumn(entity, name, true));
    std::vector<GroupedSums> lines;
    if (hasPendingChanges(entity)) {
        std::map<std::vector<Value>, GroupedSums> groups;
        for (const auto& object : fetch(FetchDescriptor(descriptor.entity, descriptor.predicate))) {
            std::vector<Value> key;
            key.reserve(grouped.size());
            for (std::size_t index : grouped) key.push_back(object->values_[index]);
            // The key is copied into the map here because the original is still needed: a new
            // group takes it over as its own.
            auto [slot, made] = groups.try_emplace(key);
            if (made) {
                slot->second.group = std::move(key);
                slot->second.sums.assign(summed.size(), 0);
            }
            for (std::size_t k = 0; k < summed.size(); ++k) {
                slot->second.sums[k] = saturatingSum(slot->second.sums[k], counterValue(object->values_[summed[k]]));
            }
            ++slot->second.objects;
        }
        for (auto& [key, line] : groups) lines.push_back(std::move(line));
        return lines;
    }
    // Each counter is summed in two halves, so that no sum the store makes can overflow its 64-bit
    // integers; a value is read as a fetch reads it.
    std::string columns, groupList;
    for (std::size_t index : grouped) {
        if (!groupList.empty()) groupList += ", ";
        groupList += detail::quoted(entity.properties[index].name);
    }
    columns = groupList;
    for (std::size_t index : summed) {
        const std::string counter = "max(CAST(" + detail::quoted(entity.properties[index].name) + " AS INTEGER), 0)";
        if (!columns.empty()) columns += ", ";
        // The high part is the value divided by 2^32 and the low part the remainder: 4294967298
        // gives 1 and 2. Each part is below 2^32, so a sum would need at least 2^31 rows to pass a
        // signed 64-bit integer.
        columns += "sum(" + counter + " >> 32), sum(" + counter + " & 4294967295)";
    }
    columns += columns.empty() ? "count(*)" : ", count(*)";
    Compiled compiled = selection(entity, FetchDescriptor(descriptor.entity, descriptor.predicate), columns);
    if (!groupList.empty()) compiled.sql += " GROUP BY " + groupList;
    StatementLease lease = this->statement(compiled.sql);
    detail::Statement& statement = *lease;
    for (std::size_t i = 0; i < compiled.parameters.size(); ++i) statement.bindInPlace(static_cast<int>(i + 1), compiled.parameters[i]);
    // The count comes after the group columns and two columns per sum. With one group and two
    // sums, column 0 is the group, 1 to 4 are the halves and 5 is the count.
    const int countColumn = static_cast<int>(grouped.size() + 2 * summed.size());
    while (statement.step()) {
        GroupedSums line;
        line.objects = statement.integer(countColumn);
        // An ungrouped sum over nothing still gives its one line.
        if (line.objects == 0) continue;
        for (std::size_t i = 0; i < grouped.size(); ++i) {
            line.group.push_back(statement.column(static_cast<int>(i), entity.properties[grouped[i]].type));
        }
        for (std::size_t k = 0; k < summed.size(); ++k) {
            const int column = static_cast<int>(grouped.size() + 2 * k);
            const auto high = static_cast<unsigned __int128>(statement.integer(column));
            const auto low = static_cast<unsigned __int128>(statement.integer(column + 1));
            // Joined in 128 bits, since the total may pass 64. Two counters of 2^63-1 still fit
            // the unsigned result; three do not and give its largest value.
            const unsigned __int128 total = (high << 32) + low;
            constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
            line.sums.push_back(total > largest ? largest : static_cast<std::uint64_t>(total));
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

bool ModelContext::hasChanges() const {
    return std::any_of(pending_.begin(), pending_.end(), [](const auto& object) { return object->hasChanges(); });
}

// Writes the pending objects and one history entry in one transaction, then settles the objects in
// memory, then notifies. Objects are not altered before the commit, so if anything throws they
// stay pending with their changes and a later save can try again.
void ModelContext::save() {
    if (!hasChanges()) return;
    // Asked once, before the work, so that collecting the references and posting the notice follow
    // the same answer.
    const bool heard = centerOf(container_).hasObservers(storeDidSaveNotification);
    SavedSet inserted(heard), updated(heard), deleted(heard);
    ValueSealer* sealer = container_.configuration().sealer.get();
    {
        detail::Connection::Transaction transaction(*connection_);
        // One INSERT per entity is held for the whole loop, since its text is the same for all
        // objects of that entity. An UPDATE's text depends on which properties changed, so it is
        // leased per object.
        std::map<const Entity*, std::unique_ptr<StatementLease>> inserts;
        // A value bound as the file holds it; one in the clear is bound where it is, without a copy: the
        // pending objects hold their values until every statement here is reset.
        auto bindStored = [&](detail::Statement& target, int position, const Entity& entity, std::size_t i,
                              const Value& value) {
            if (sealer && entity.properties[i].sealed) target.bind(position, fileFormOf(sealer, entity, i, value));
            else target.bindInPlace(position, value);
        };
        for (const auto& object : pending_) {
            const Entity& entity = object->entity();
            switch (object->state_) {
            case ModelObject::State::inserted: {
                // A required property still without a value ends the whole save, not just this
                // object's part.
                for (std::size_t i = 0; i < entity.properties.size(); ++i) {
                    if (!entity.properties[i].optional && std::holds_alternative<std::monostate>(object->values_[i])) {
                        throw StoreError(StoreError::Kind::missingValue,
                                         entity.name + "." + entity.properties[i].name + " needs a value");
                    }
                }
                auto& lease = inserts[&entity];
                if (!lease) {
                    std::string marks;
                    for (std::size_t i = 0; i < entity.properties.size(); ++i) marks += (i ? ", ?" : "?") + std::to_string(i + 1);
                    // Built with new because make_unique would have to copy or move the lease, and
                    // it allows neither.
                    lease.reset(new StatementLease(statement("INSERT INTO " + detail::quoted(entity.name) + " (" +
                                                             columnList(entity) + ") VALUES (" + marks + ")")));
                }
                detail::Statement& insert = **lease;
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so this has to come before binding the next object.
                insert.reset();
                for (std::size_t i = 0; i < entity.properties.size(); ++i)
                    bindStored(insert, static_cast<int>(i + 1), entity, i, object->values_[i]);
                insert.step();
                inserted.add(entity, object->id());
                break;
            }
            case ModelObject::State::persisted: {
                std::string assignments;
                int changedCount = 0;
                // Writes only the changed columns, starting at 1 because the id stays as it is. If
                // properties b and d changed, the text sets "b" = ?1 and "d" = ?2, with the id as
                // ?3.
                for (std::size_t i = 1; i < entity.properties.size(); ++i) {
                    if (!object->changed_[i]) continue;
                    if (!entity.properties[i].optional && std::holds_alternative<std::monostate>(object->values_[i])) {
                        throw StoreError(StoreError::Kind::missingValue,
                                         entity.name + "." + entity.properties[i].name + " needs a value");
                    }
                    ++changedCount;
                    assignments += (changedCount > 1 ? ", " : "") + detail::quoted(entity.properties[i].name) + " = ?" +
                                   std::to_string(changedCount);
                }
                // An object can be pending with nothing changed; it then gets no statement and is
                // not counted as updated.
                if (changedCount == 0) break;
                StatementLease update = statement("UPDATE " + detail::quoted(entity.name) + " SET " + assignments +
                                                  " WHERE \"id\" = ?" + std::to_string(changedCount + 1));
                int position = 0;
                // Has to visit the changed properties in the same order as the loop that numbered
                // the marks, or values would land in the wrong columns.
                for (std::size_t i = 1; i < entity.properties.size(); ++i) {
                    if (object->changed_[i]) bindStored(*update, ++position, entity, i, object->values_[i]);
                }
                update->bindInPlace(position + 1, object->values_[0]);
                update->step();
                updated.add(entity, object->id());
                break;
            }
            case ModelObject::State::deleted: {
                StatementLease removal = statement("DELETE FROM " + detail::quoted(entity.name) + " WHERE \"id\" = ?1");
                removal->bindInPlace(1, object->values_[0]);
                removal->step();
                deleted.add(entity, object->id());
                break;
            }
            case ModelObject::State::removed: break;
            }
        }
        // Written inside the same transaction, so the history entry and the changes it counts are
        // committed together.
        StatementLease history = statement(std::string("INSERT INTO ") + detail::historyTable +
                                           " (timestamp, inserted, updated, deleted) VALUES (?1, ?2, ?3, ?4)");
        history->bind(1, container_.configuration().now());
        history->bind(2, inserted.count);
        history->bind(3, updated.count);
        history->bind(4, deleted.count);
        history->step();
        transaction.commit();
    }
    // The local list keeps the objects alive while their states are settled, and leaves the
    // context's list empty for changes made from now on.
    auto saved = std::move(pending_);
    pending_.clear();
    for (const auto& object : saved) {
        object->pending_ = false;
        if (object->state_ == ModelObject::State::deleted) {
            // The row is gone, so the object leaves the identity map, and an insertion or fetch
            // under the same id makes a new object.
            object->state_ = ModelObject::State::removed;
            forget(*object);
            continue;
        }
        object->state_ = ModelObject::State::persisted;
        object->savedValues_.clear();
        // A value just written is known in memory, so it no longer counts as unopened even if the
        // old one could not be read. This has to precede the fill below, which clears the flags it
        // reads. An empty list means that nothing was unopened.
        for (std::size_t i = 0; i < object->changed_.size(); ++i) {
            if (object->changed_[i] && !object->unopened_.empty()) object->unopened_[i] = false;
        }
        std::fill(object->changed_.begin(), object->changed_.end(), false);
    }
    // The notice goes out last, so an observer that uses this context finds the save complete.
    // Kinds of change that did not occur are left unset.
    if (!heard) return;
    StoreDidSave notification;
    if (inserted.count) notification.inserted = std::move(inserted.references);
    if (updated.count) notification.updated = std::move(updated.references);
    if (deleted.count) notification.deleted = std::move(deleted.references);
    post(std::move(notification));
}

// Undoes what has happened since the last save, in memory alone. Insertions become removed
// objects; deletions are taken back together with any changes made to the object before it was
// deleted.
void ModelContext::rollback() {
    auto dropped = std::move(pending_);
    pending_.clear();
    for (const auto& object : dropped) {
        object->pending_ = false;
        switch (object->state_) {
        case ModelObject::State::inserted:
            object->state_ = ModelObject::State::removed;
            forget(*object);
            break;
        case ModelObject::State::deleted: object->state_ = ModelObject::State::persisted; [[fallthrough]];
        case ModelObject::State::persisted:
            for (std::size_t i = 0; i < object->values_.size(); ++i) {
                // The saved values are cleared after each save and rollback, so they may be read
                // only for a property marked as changed.
                if (!object->changed_[i]) continue;
                object->changed_[i] = false;
                // The old value and the cleared flag are in place before the announcement, so
                // whoever hears it reads the restored value.
                object->values_[i] = object->savedValues_[i];
                object->announce(i);
            }
            object->savedValues_.clear();
            break;
        case ModelObject::State::removed: break;
        }
    }
}

// Rolls back, then cuts the live objects loose: with no context they are refused by remove, and
// later fetches make new objects. The file is not changed.
void ModelContext::reset() {
    rollback();
    for (auto& [entity, objects] : identityMap_) {
        for (auto& [id, weak] : objects) {
            if (auto object = weak.lock()) object->context_ = nullptr;
        }
    }
    identityMap_.clear();
    StoreDidSave notification;
    notification.invalidatedAll = true;
    post(std::move(notification));
}

// Tries again to open sealed values that could not be read before, for instance once the sealer is
// able to open them. Returns the number of objects that gained at least one value, not the number
// of values.
std::size_t ModelContext::reopenSealedValues() {
    const auto closedCount = [](const ModelObject& object) {
        return static_cast<std::size_t>(std::count(object.unopened_.begin(), object.unopened_.end(), true));
    };
    // Collected before any fetch, because fetchStored may add to the identity map, which must not
    // happen while it is being iterated. The strong references keep the objects alive, so the
    // fetch finds and refreshes these same objects.
    std::vector<std::shared_ptr<ModelObject>> closed;
    for (auto& [entity, objects] : identityMap_) {
        for (auto& [id, weak] : objects) {
            auto object = weak.lock();
            if (object && object->state_ == ModelObject::State::persisted && closedCount(*object) > 0) closed.push_back(std::move(object));
        }
    }
    std::vector<ObjectReference> opened;
    for (const auto& object : closed) {
        const std::size_t before = closedCount(*object);
        // The returned list is not needed: the fetch updates the object and its unopened flags in
        // place.
        fetchStored(object->entity(), FetchDescriptor(object->entity().name, Predicate::equal("id", object->id())));
        // Partial success counts: going from 3 closed values to 1 reports the object, and a later
        // call can pick up the last one.
        if (closedCount(*object) < before) opened.push_back({object->entity().name, object->id()});
    }
    if (!opened.empty() && centerOf(container_).hasObservers(storeDidSaveNotification)) {
        StoreDidSave notification;
        // Copied rather than moved, as the size of `opened` is still to be returned.
        notification.updated = opened;
        post(std::move(notification));
    }
    return opened.size();
}

// Adds the store's path in one place, so that callers fill in only what changed.
void ModelContext::post(StoreDidSave&& saved) const {
    saved.storePath = container_.configuration().path.value_or("");
    centerOf(container_).post({storeDidSaveNotification, std::make_any<StoreDidSave>(std::move(saved))});
}

// Without an executor autosave stays off, even if `enabled` is true. Changes made before it was
// turned on are scheduled at once. A handler already posted when it is turned off finds the flag
// cleared and does nothing.
void ModelContext::setAutosave(bool enabled, asio::any_io_executor executor) {
    autosave_ = enabled && executor;
    autosaveExecutor_ = std::move(executor);
    if (autosave_ && hasChanges()) scheduleAutosave();
}

// Posts at most one save at a time: ten changes before the handler runs lead to one post and one
// save. The shared flag has two uses: its value says whether a handler is waiting, and its
// lifetime tells the handler whether the context still exists.
void ModelContext::scheduleAutosave() {
    if (!autosave_ || (autosaveScheduled_ && *autosaveScheduled_)) return;
    if (!autosaveScheduled_) autosaveScheduled_ = std::make_shared<bool>(false);
    *autosaveScheduled_ = true;
    // The handler uses the context without a lock, so the executor has to run it where the context
    // is otherwise used. It clears the flag before saving, so a change made during or after the
    // save can schedule another.
    asio::post(autosaveExecutor_, [this, alive = std::weak_ptr<bool>(autosaveScheduled_)] {
        auto scheduled = alive.lock();
        if (!scheduled) return;
        *scheduled = false;
        if (!autosave_) return;
        // There is no caller to receive a StoreError here, so it is logged. The changes stay
        // pending, and the next change schedules another attempt.
        try {
            save();
        } catch (const StoreError& error) {
            logger().log(log::Level::error, "Autosave failed: " + error.description());
        }
    });
}

// Takes effect at once, without waiting for a save. An entry made exactly at `before` is kept.
void ModelContext::deleteHistory(Date before) {
    detail::Statement statement(connection_->handle(),
                                std::string("DELETE FROM ") + detail::historyTable + " WHERE timestamp < ?1");
    statement.bind(1, before);
    statement.step();
}

// In the order of the rows, not of the times: if the clock was set back between two saves, the
// list is not ascending.
std::vector<Date> ModelContext::historyTimes() {
    detail::Statement statement(connection_->handle(),
                                std::string("SELECT timestamp FROM ") + detail::historyTable + " ORDER BY rowid");
    std::vector<Date> times;
    while (statement.step()) times.push_back(Date{statement.real(0)});
    return times;
}

} // namespace muvelo::platform::store
