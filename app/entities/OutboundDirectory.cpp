/*
 * Turns stored configuration records into sorted lists of entries plus a map of subscription
 * nodes, and answers lookups by id and name over them. A directory is built whole by make, or by
 * remade, which reuses the entries a save did not touch. The source object keeps the current
 * directory beside the records it came from, and the two are updated together: attach reads
 * everything and subscribes to saves, then each save goes to follow, which rereads the named
 * records or falls back to reload. New directories are announced through setDirectory, and only
 * when they differ.
 */
#include "app/entities/OutboundDirectory.h"

#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/OutboundOrder.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreDidSavePublisher.h"
#include "app/store/StoredValues.h"
#include "shared/model/ProxyGroupDTO.h"
#include "shared/options/OptionText.h"

#include <algorithm>
#include <set>

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelObject;

namespace {

// Carries an entry with its sort key, so that the key is made once per item and not at each
// comparison.
struct Keyed {
    OutboundOrder::Key key;
    OutboundDirectory::Entry entry;
};

Keyed keyed(const ModelObject& object, ProxyEntryKind::Case kind) {
    OutboundDirectory::Entry entry;
    entry.id = object.id();
    entry.name = stored::storedTextOrEmpty(object, "name");
    entry.kind = {kind, {}};
    entry.isEnabled = stored::storedFlag(object, "isEnabled");
    entry.sortOrder = stored::storedInteger(object, "sortOrder");
    // Braced initialisers run left to right, so the key copies the name and id before the entry is
    // moved from.
    return {{entry.sortOrder, entry.name, entry.id}, std::move(entry)};
}

std::vector<OutboundDirectory::Entry> ordered(std::vector<Keyed> items) {
    // std::sort promises no order between items whose keys compare equal, so any tie-break has to
    // come from the key itself.
    std::sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<OutboundDirectory::Entry> entries;
    entries.reserve(items.size());
    for (Keyed& item : items) entries.push_back(std::move(item.entry));
    return entries;
}

// A group's stored settings are usable only with a known kind; without one it lists no members.
bool directoryGroupHasSettings(const ModelObject& group) {
    const std::string* kind = stored::storedText(group, "kindRaw");
    return kind && proxyGroupKindFromRawValue(*kind).has_value();
}

// Pieces that do not parse as a reference are skipped without a report. The rest keep their stored
// order, repeats included; a group with no stored text has no members.
std::vector<OutboundReference> directoryGroupMembers(const ModelObject& group) {
    std::vector<OutboundReference> references;
    if (const std::string* text = stored::storedText(group, "members")) {
        for (std::string_view piece : optiontext::split(*text, ",", true)) {
            if (auto reference = OutboundReference::fromText(piece)) references.push_back(*reference);
        }
    }
    return references;
}

// Reads the sources by the same rule as the members: a piece that is not a UUID is left out, and
// the others still count.
std::vector<UUID> directoryGroupSources(const ModelObject& group) {
    std::vector<UUID> sources;
    if (const std::string* text = stored::storedText(group, "subscriptionSources")) {
        for (std::string_view piece : optiontext::split(*text, ",", true)) {
            if (auto id = UUID::fromString(piece)) sources.push_back(*id);
        }
    }
    return sources;
}

// Spaces and tabs only: a line break in a stored name is part of it.
std::string_view trimmedBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // Text of blanks alone has no first character to keep. Returning here keeps npos out of the
    // arithmetic below, where " ab " gives first 1, last 2 and a length of 2.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The pointer leads into the list itself, so it holds only until that list is changed or
// destroyed.
const OutboundDirectory::Entry* firstWithID(const std::vector<OutboundDirectory::Entry>& list, const UUID& id) {
    auto found = std::find_if(list.begin(), list.end(), [&](const OutboundDirectory::Entry& entry) { return entry.id == id; });
    return found == list.end() ? nullptr : &*found;
}

const OutboundDirectory::Entry* firstNamed(const std::vector<OutboundDirectory::Entry>& list, const std::string& name,
                                           const std::optional<UUID>& excluding) {
    for (const auto& entry : list) {
        if (excluding && entry.id == *excluding) continue;
        // Only the stored name is trimmed, not the one asked for: a stored " Home " matches
        // "Home", but asking for " Home " finds nothing.
        if (trimmedBlanks(entry.name) == name) return &entry;
    }
    return nullptr;
}

} // namespace

std::vector<UUID> OutboundDirectory::Entry::memberEntryIDs() const {
    std::vector<UUID> ids;
    for (const OutboundReference& member : members) {
        if (auto id = member.entryID()) ids.push_back(*id);
    }
    return ids;
}

OutboundDirectory OutboundDirectory::fetch(platform::store::ModelContext& context, const SubscriptionMembers* pools) {
    const Records proxies = context.fetch(FetchDescriptor(ConfigurationModel::proxyServerProfile));
    const Records directs = context.fetch(FetchDescriptor(ConfigurationModel::directEntryProfile));
    const Records groups = context.fetch(FetchDescriptor(ConfigurationModel::proxyGroupProfile));
    const Records subscriptions = context.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile));
    return make(proxies, directs, groups, subscriptions, pools);
}

namespace {

std::map<UUID, OutboundDirectory::Node> directoryNodes(const OutboundDirectory::Records& subscriptions,
                                                       const OutboundDirectory::SubscriptionMembers* pools) {
    std::map<UUID, OutboundDirectory::Node> nodes;
    // Without a pool reader there are no nodes, even when there are subscriptions.
    if (!pools) return nodes;
    for (const auto& subscription : subscriptions) {
        const std::string name = stored::storedTextOrEmpty(*subscription, "name");
        // A node id two pools hold belongs to the later subscription.
        for (auto& member : pools->members(*subscription)) {
            nodes.insert_or_assign(member.id, OutboundDirectory::Node{member.id, std::move(member.name), subscription->id(), name});
        }
    }
    return nodes;
}

// `kept` without the changed ids, and `fresh`, in the outbound order.
std::vector<OutboundDirectory::Entry> mergedEntries(const std::vector<OutboundDirectory::Entry>& kept, const std::set<UUID>& changed,
                                                    std::vector<OutboundDirectory::Entry> fresh) {
    std::vector<Keyed> items;
    items.reserve(kept.size() + fresh.size());
    for (const auto& entry : kept) {
        // The key is made from the same three fields as in keyed, so a merged list sorts just as a
        // whole build does. With A, B and C kept, B and C changed and only B fresh, the result
        // holds A and the new B; C is gone.
        if (changed.count(entry.id) == 0) items.push_back({{entry.sortOrder, entry.name, entry.id}, entry});
    }
    for (auto& entry : fresh) {
        // The key must be a statement of its own before the entry is moved, since it copies the
        // entry's name.
        OutboundOrder::Key key{entry.sortOrder, entry.name, entry.id};
        items.push_back({std::move(key), std::move(entry)});
    }
    return ordered(std::move(items));
}

} // namespace

OutboundDirectory OutboundDirectory::remade(const std::set<UUID>& changed, const Records& proxyRecords, const Records& directRecords,
                                            const Records& groupRecords, const Records& changedSubscriptions,
                                            const Records& subscriptionRecords, const SubscriptionMembers* pools) const {
    // No pools are passed here, so this partial directory has no nodes; they are made below from
    // the full list of subscriptions. Taking them from the changed ones alone would lose the nodes
    // of the rest.
    OutboundDirectory fresh = make(proxyRecords, directRecords, groupRecords, changedSubscriptions);
    OutboundDirectory directory;
    directory.proxies = mergedEntries(proxies, changed, std::move(fresh.proxies));
    directory.groups = mergedEntries(groups, changed, std::move(fresh.groups));
    directory.subscriptions = mergedEntries(subscriptions, changed, std::move(fresh.subscriptions));
    directory.nodes = directoryNodes(subscriptionRecords, pools);
    return directory;
}

OutboundDirectory OutboundDirectory::make(const Records& proxyRecords, const Records& directRecords, const Records& groupRecords,
                                          const Records& subscriptionRecords, const SubscriptionMembers* pools) {
    std::vector<Keyed> proxies;
    proxies.reserve(proxyRecords.size() + directRecords.size());
    for (const auto& proxy : proxyRecords) {
        Keyed item = keyed(*proxy, ProxyEntryKind::proxy);
        // Only proxy servers get a front proxy; for the other kinds it stays unset.
        item.entry.frontProxyID = stored::storedUUID(*proxy, "frontProxyID");
        proxies.push_back(std::move(item));
    }
    // Direct entries go into the same list before it is sorted, so they are placed among the proxy
    // servers by key and not appended after them.
    for (const auto& direct : directRecords) proxies.push_back(keyed(*direct, ProxyEntryKind::direct));
    std::vector<Keyed> groups;
    groups.reserve(groupRecords.size());
    for (const auto& group : groupRecords) {
        Keyed item = keyed(*group, ProxyEntryKind::group);
        // A group that fails this test is still listed with its name and position, but with no
        // members and no sources.
        if (directoryGroupHasSettings(*group)) {
            item.entry.members = directoryGroupMembers(*group);
            item.entry.sourceIDs = directoryGroupSources(*group);
        }
        groups.push_back(std::move(item));
    }
    std::vector<Keyed> subscriptions;
    subscriptions.reserve(subscriptionRecords.size());
    OutboundDirectory directory;
    for (const auto& subscription : subscriptionRecords) subscriptions.push_back(keyed(*subscription, ProxyEntryKind::subscription));
    // Nodes follow the records in the order they were passed in, not the sorted order. That order
    // decides which subscription keeps a node id found in two pools.
    directory.nodes = directoryNodes(subscriptionRecords, pools);
    directory.proxies = ordered(std::move(proxies));
    directory.groups = ordered(std::move(groups));
    directory.subscriptions = ordered(std::move(subscriptions));
    return directory;
}

// Gives a node's bare name, where displayName puts the subscription in front, and does not look
// among the subscriptions themselves.
std::optional<std::string> OutboundDirectory::nameForID(const UUID& id, const OutboundDirectory& directory) {
    if (const Entry* entry = directory.entryWithID(id)) return entry->name;
    if (auto node = directory.nodes.find(id); node != directory.nodes.end()) return node->second.name;
    return std::nullopt;
}

// Proxies are searched before groups, the reverse of entryNamed. The pointer is into this
// directory and must not be kept past a change to it.
const OutboundDirectory::Entry* OutboundDirectory::entryWithID(const UUID& id) const {
    if (const Entry* entry = firstWithID(proxies, id)) return entry;
    return firstWithID(groups, id);
}

const OutboundDirectory::Entry* OutboundDirectory::subscriptionWithID(const UUID& id) const {
    return firstWithID(subscriptions, id);
}

std::optional<std::string> OutboundDirectory::displayName(const UUID& id) const {
    if (const Entry* entry = entryWithID(id)) return entry->name;
    if (const Entry* subscription = subscriptionWithID(id)) return subscription->name;
    if (auto node = nodes.find(id); node != nodes.end()) {
        // A node "Tokyo" of the subscription "Home" is shown as "Home › Tokyo".
        return node->second.subscriptionName + " \u203A " + node->second.name;
    }
    return std::nullopt;
}

const OutboundDirectory::Entry* OutboundDirectory::entryNamed(const std::string& name, const std::optional<UUID>& excluding) const {
    // When a group and a proxy share a name, the group is the one found.
    if (const Entry* group = firstNamed(groups, name, excluding)) return group;
    return firstNamed(proxies, name, excluding);
}

const OutboundDirectory::Entry* OutboundDirectory::subscriptionNamed(const std::string& name,
                                                                     const std::optional<UUID>& excluding) const {
    return firstNamed(subscriptions, name, excluding);
}

// Walks the groups depth first with its own stack. Only members are followed, not subscription
// sources, and an id that is not an enabled group is a dead end. If G1 holds G2, and G2 holds G1
// and direct, the walk visits G1, then G2, finds direct, and drops the second G1 as already
// visited.
bool OutboundDirectory::reachesDirect(const OutboundReference& reference) const {
    if (reference.isDirect()) return true;
    const auto start = reference.entryID();
    if (!start) return false;
    std::map<UUID, const Entry*> enabledGroups;
    for (const Entry& group : groups) {
        if (group.isEnabled) enabledGroups.emplace(group.id, &group); // the first of a duplicated id wins
    }
    std::set<UUID> visited;
    std::vector<UUID> stack{*start};
    bool direct = false;
    while (!stack.empty()) {
        const UUID id = stack.back();
        stack.pop_back();
        const auto group = enabledGroups.find(id);
        // The visited set is what ends the loop when groups contain each other; without it, such a
        // pair would be pushed forever.
        if (group == enabledGroups.end() || !visited.insert(id).second) continue;
        for (const OutboundReference& member : group->second->members) {
            if (member.isDirect()) direct = true;
            if (auto next = member.entryID()) stack.push_back(*next);
        }
    }
    return direct;
}

void OutboundDirectorySource::setDirectory(OutboundDirectory directory) {
    // Equal directories return before the signal, so a reread that finds nothing new does not make
    // listeners redraw. The new value is stored before the signal, so that a slot reading
    // directory() sees it.
    if (directory == directory_) return;
    directory_ = std::move(directory);
    emit directoryChanged();
}

void OutboundDirectorySource::attach(std::shared_ptr<ModelContainer> container) {
    container_ = std::move(container);
    // The first read comes before the subscription. If it fails, that is only logged, and saves
    // are followed all the same, so a later one can fill the directory.
    reload();
    // The callback holds a bare this. saves_ is the last member declared, so it is destroyed
    // before the others.
    saves_ = storeDidSaveChangesPublisher(PersistenceStack::configurationEntityNames(),
                                          [this](const platform::store::StoreDidSave* saved) { follow(saved); },
                                          MainActor::current().executor());
}

void OutboundDirectorySource::detach() {
    // Following stops before the store and the records are let go. The pools reader is kept along
    // with the directory, so a later attach can build nodes without being given it again.
    saves_ = {};
    container_.reset();
    servers_.clear();
    directs_.clear();
    groups_.clear();
    subscriptions_.clear();
}

void OutboundDirectorySource::reload() {
    if (!container_) return;
    try {
        auto& context = container_->mainContext();
        const OutboundDirectory::Records proxies = context.fetch(FetchDescriptor(ConfigurationModel::proxyServerProfile));
        const OutboundDirectory::Records directs = context.fetch(FetchDescriptor(ConfigurationModel::directEntryProfile));
        const OutboundDirectory::Records groups = context.fetch(FetchDescriptor(ConfigurationModel::proxyGroupProfile));
        const OutboundDirectory::Records subscriptions = context.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile));
        // The four reads and the build come before any kept map is touched, so if one of them
        // throws, the old records and the old directory still match.
        OutboundDirectory directory = OutboundDirectory::make(proxies, directs, groups, subscriptions, pools_.get());
        const auto keep = [](auto& kept, const OutboundDirectory::Records& records) {
            kept.clear();
            // emplace ignores an id that is already there, so the first record of a duplicated id
            // is the one kept.
            for (const auto& record : records) kept.emplace(record->id(), record);
        };
        keep(servers_, proxies);
        keep(directs_, directs);
        keep(groups_, groups);
        keep(subscriptions_, subscriptions);
        // The records first: a page redrawn on the change finds them.
        setDirectory(std::move(directory));
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Could not read the outbound directory: ") + error.what());
    }
}

namespace {

// More changed records than this in one save are read with everything else.
constexpr std::size_t directoryRereadLimit = 64;

// Copies the shared pointers out in id order, the order of the map.
OutboundDirectory::Records keptRecords(const std::map<UUID, std::shared_ptr<ModelObject>>& kept) {
    OutboundDirectory::Records records;
    records.reserve(kept.size());
    for (const auto& [id, record] : kept) records.push_back(record);
    return records;
}

} // namespace

void OutboundDirectorySource::follow(const platform::store::StoreDidSave* saved) {
    // After detach there is no container, so a call that still arrives does nothing.
    if (!container_) return;
    // Without a list of what changed there is nothing to narrow the read by, so everything is
    // read.
    if (!saved || saved->invalidatedAll || (!saved->inserted && !saved->updated && !saved->deleted)) {
        reload();
        return;
    }
    using Kept = std::map<UUID, std::shared_ptr<ModelObject>>;
    // Ties each entity name to the map that keeps its records. The map's address later serves as
    // the key for that kind's fresh records.
    const std::pair<const char*, Kept*> kinds[] = {{ConfigurationModel::proxyServerProfile, &servers_},
                                                   {ConfigurationModel::directEntryProfile, &directs_},
                                                   {ConfigurationModel::proxyGroupProfile, &groups_},
                                                   {ConfigurationModel::subscriptionProfile, &subscriptions_}};
    std::map<std::string, std::set<UUID>> touched;
    std::size_t count = 0;
    for (const auto* set : {&saved->inserted, &saved->updated, &saved->deleted}) {
        if (!*set) continue;
        for (const auto& object : **set) {
            for (const auto& [entity, kept] : kinds) {
                // An id is counted once per entity, so a record both inserted and updated in one
                // save adds 1, not 2. Entities outside the four are passed over. The set is
                // created only on a match, so an entity found in touched has at least one id.
                if (object.entity == entity && touched[entity].insert(object.id).second) ++count;
            }
        }
    }
    // A count of 64 is still read id by id; 65 reads everything.
    if (count > directoryRereadLimit) {
        reload();
        return;
    }
    try {
        auto& context = container_->mainContext();
        // What the store holds now for each id the save names: a record read back replaces the kept
        // one, an id not found is gone. Any save may come from another context, so none is trusted as is.
        std::vector<std::pair<Kept*, std::pair<std::set<UUID>, OutboundDirectory::Records>>> reads;
        for (const auto& [entity, kept] : kinds) {
            const auto ids = touched.find(entity);
            if (ids == touched.end()) continue;
            std::optional<platform::store::Predicate> any;
            for (const UUID& id : ids->second) {
                platform::store::Predicate one = platform::store::Predicate::equal("id", id);
                // Joins the ids as id = a or id = b or id = c. The first one stands alone, as
                // there is nothing yet to join it to.
                any = any ? (std::move(*any) || std::move(one)) : std::move(one);
            }
            reads.push_back({kept, {ids->second, context.fetch(FetchDescriptor(entity, std::move(any)))}});
        }
        // Every read first, so that a failed one changes nothing.
        std::set<UUID> changed;
        // A kind the save did not touch has no key here, so looking it up below yields an empty
        // list. None of its ids were added to changed, so its entries are carried over.
        std::map<const Kept*, OutboundDirectory::Records> fresh;
        for (auto& [kept, read] : reads) {
            for (const UUID& id : read.first) {
                // Each named id is erased first and put back only if the read found it. If a save
                // updates A and deletes B, both go, the read returns A alone, and B stays out.
                kept->erase(id);
                changed.insert(id);
            }
            for (const auto& record : read.second) kept->emplace(record->id(), record);
            fresh[kept] = read.second;
        }
        // Only the changed records' entries are made again; the others are this directory's own.
        OutboundDirectory directory = directory_.remade(changed, fresh[&servers_], fresh[&directs_], fresh[&groups_],
                                                        fresh[&subscriptions_], keptRecords(subscriptions_), pools_.get());
        // A save that alters only fields no entry holds still refreshes the kept records, but the
        // directory compares equal and nothing is announced.
        setDirectory(std::move(directory));
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Could not read the outbound directory: ") + error.what());
    }
}

// The caller shares ownership, so the record stays alive even if a later read drops it from the
// map.
std::shared_ptr<ModelObject> OutboundDirectorySource::serverRecord(const UUID& id) const {
    const auto found = servers_.find(id);
    return found == servers_.end() ? nullptr : found->second;
}

std::shared_ptr<ModelObject> OutboundDirectorySource::directRecord(const UUID& id) const {
    const auto found = directs_.find(id);
    return found == directs_.end() ? nullptr : found->second;
}

void OutboundDirectorySource::setSubscriptionMembers(std::shared_ptr<const OutboundDirectory::SubscriptionMembers> pools) {
    // Only stores the reader. The nodes of the current directory stay as they are until the next
    // reload or followed save.
    pools_ = std::move(pools);
}

std::optional<std::string> OutboundDirectorySource::saveOrder(platform::store::ModelContext& context, const std::string& label,
                                                              const std::vector<Position>& positions) {
    // What each record held before, so that a failure puts back these values and nothing else.
    std::vector<std::pair<std::shared_ptr<ModelObject>, platform::store::Value>> before;
    before.reserve(positions.size());
    for (const Position& position : positions) {
        // The old value has to be read before the new one is written. Each position must carry a
        // record, as it is used without a null check.
        before.emplace_back(position.record, position.record->value("sortOrder"));
        position.record->setValue("sortOrder", position.sortOrder);
    }
    try {
        context.save();
    } catch (const std::exception& error) {
        // Undone in reverse, so that a record listed twice ends at its first value: from 3,
        // written as 5 and then 7, the saved values are 3 and 5, and going backwards puts back 5,
        // then 3.
        for (auto it = before.rbegin(); it != before.rend(); ++it) it->first->setValue("sortOrder", it->second);
        AppLog::data().error("Failed to save " + label + " order: " + error.what());
        return std::string(error.what());
    }
    // Read at once, without waiting for the save to be announced; if follow then runs for the same
    // save and finds nothing different, no second signal is sent. A failure in this reread is only
    // logged, and the order still counts as saved.
    reload();
    return std::nullopt;
}

} // namespace muvelo
