/*
 * Reads the stored outbounds into sorted lists and passes them on to whoever listens for
 * directoryChanged. Control starts at attach(), which keeps the container, reads once and then has
 * each save of the configuration call reload(). A reload builds a whole new directory and hands it
 * to setDirectory(), where comparison with the current one decides whether a signal goes out.
 */
#include "app/proxies/OutboundDirectory.h"

#include "app/shell/AppLog.h"
#include "app/store/OutboundOrder.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreDidSavePublisher.h"
#include "app/store/StoredValues.h"

#include <algorithm>

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelObject;

namespace {

// Carries the sort key beside the entry only until the list is sorted, so that Entry need not hold
// it.
struct Keyed {
    OutboundOrder::Key key;
    OutboundDirectory::Entry entry;
};

Keyed keyed(const ModelObject& object, ProxyEntryKind kind) {
    std::string name = stored::storedTextOrEmpty(object, "name");
    // The name is needed twice. Braced initializers are evaluated from left to right, so the key
    // copies it before the entry moves it away; swapping the two would leave the key with a
    // moved-from name.
    return {{stored::storedInteger(object, "sortOrder"), name, object.id()}, {object.id(), std::move(name), std::move(kind)}};
}

std::vector<OutboundDirectory::Entry> ordered(std::vector<Keyed> items) {
    // Stable, so entries whose keys compare equal keep the order they were fetched in.
    std::stable_sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<OutboundDirectory::Entry> entries;
    entries.reserve(items.size());
    for (Keyed& item : items) entries.push_back(std::move(item.entry));
    return entries;
}

} // namespace

OutboundDirectory OutboundDirectory::fetch(platform::store::ModelContext& context) {
    std::vector<Keyed> proxies;
    for (const auto& proxy : context.fetch(FetchDescriptor(ConfigurationModel::proxyServerProfile))) {
        proxies.push_back(keyed(*proxy, {ProxyEntryKind::proxy, {}}));
    }
    // Direct entries go into the same list before sorting, so they can stand between proxy servers
    // and not just after them.
    for (const auto& direct : context.fetch(FetchDescriptor(ConfigurationModel::directEntryProfile))) {
        proxies.push_back(keyed(*direct, {ProxyEntryKind::direct, {}}));
    }
    std::vector<Keyed> groups;
    for (const auto& group : context.fetch(FetchDescriptor(ConfigurationModel::proxyGroupProfile))) {
        groups.push_back(keyed(*group, {ProxyEntryKind::group, {}}));
    }
    std::vector<Keyed> subscriptions;
    for (const auto& subscription : context.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile))) {
        subscriptions.push_back(keyed(*subscription, {ProxyEntryKind::subscription, {}}));
    }
    // The nodes map is not filled here and stays empty in a fetched directory.
    OutboundDirectory directory;
    directory.proxies = ordered(std::move(proxies));
    directory.groups = ordered(std::move(groups));
    directory.subscriptions = ordered(std::move(subscriptions));
    return directory;
}

std::optional<std::string> OutboundDirectory::nameForID(const UUID& id, const OutboundDirectory& directory) {
    // Subscriptions are left out of the search: the id of a subscription itself gives no name,
    // while that of one of its nodes is looked up below.
    for (const auto* list : {&directory.proxies, &directory.groups}) {
        auto found = std::find_if(list->begin(), list->end(), [&](const Entry& entry) { return entry.id == id; });
        if (found != list->end()) return found->name;
    }
    if (auto node = directory.nodes.find(id); node != directory.nodes.end()) return node->second.name;
    return std::nullopt;
}

OutboundDirectorySource& OutboundDirectorySource::shared() {
    // Made at the first call and never deleted, so no destructor runs at exit while others may
    // still hold the reference.
    static OutboundDirectorySource* source = new OutboundDirectorySource();
    return *source;
}

void OutboundDirectorySource::setDirectory(OutboundDirectory directory) {
    if (directory == directory_) return;
    directory_ = std::move(directory);
    // Emitted after the assignment, so a listener that calls directory() reads the new lists.
    emit directoryChanged();
}

void OutboundDirectorySource::attach(std::shared_ptr<ModelContainer> container) {
    container_ = std::move(container);
    reload();
    // The reload uses the container's main context and signals the views, hence the main actor's
    // executor. The callback captures this, so the observation is kept as a member.
    saves_ = storeDidSavePublisher(PersistenceStack::configurationEntityNames(), [this] { reload(); },
                                   MainActor::current().executor());
}

void OutboundDirectorySource::detach() {
    // Dropping the observation is what stops the callbacks; it goes before the container that they
    // read from.
    saves_ = {};
    container_.reset();
}

void OutboundDirectorySource::reload() {
    if (!container_) return;
    try {
        // The fetch finishes before setDirectory is entered, so an error thrown while reading
        // leaves directory_ untouched.
        setDirectory(OutboundDirectory::fetch(container_->mainContext()));
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to read the outbound directory: ") + error.what());
    }
}

} // namespace muvelo
