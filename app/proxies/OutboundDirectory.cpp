#include "app/proxies/OutboundDirectory.h"

#include "app/shell/AppLog.h"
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

struct Keyed {
    OutboundOrder::Key key;
    OutboundDirectory::Entry entry;
};

Keyed keyed(const ModelObject& object, ProxyEntryKind kind) {
    std::string name = stored::storedTextOrEmpty(object, "name");
    return {{stored::storedInteger(object, "sortOrder"), name, object.id()}, {object.id(), std::move(name), std::move(kind)}};
}

std::vector<OutboundDirectory::Entry> ordered(std::vector<Keyed> items) {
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
    OutboundDirectory directory;
    directory.proxies = ordered(std::move(proxies));
    directory.groups = ordered(std::move(groups));
    directory.subscriptions = ordered(std::move(subscriptions));
    return directory;
}

std::optional<std::string> OutboundDirectory::nameForID(const UUID& id, const OutboundDirectory& directory) {
    for (const auto* list : {&directory.proxies, &directory.groups, &directory.nodes}) {
        auto found = std::find_if(list->begin(), list->end(), [&](const Entry& entry) { return entry.id == id; });
        if (found != list->end()) return found->name;
    }
    return std::nullopt;
}

OutboundDirectorySource::OutboundDirectorySource(platform::store::ModelContext& context, QObject* parent)
    : QObject(parent), context_(context) {
    reload();
    saves_ = storeDidSavePublisher(PersistenceStack::configurationEntityNames(), [this] { reload(); },
                                   MainActor::current().executor());
}

void OutboundDirectorySource::reload() {
    try {
        OutboundDirectory fresh = OutboundDirectory::fetch(context_);
        if (fresh == directory_) return;
        directory_ = std::move(fresh);
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to read the outbound directory: ") + error.what());
        return;
    }
    emit directoryChanged();
}

} // namespace muvelo
