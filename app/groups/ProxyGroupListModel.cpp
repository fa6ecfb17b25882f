#include "app/groups/ProxyGroupListModel.h"

#include "app/groups/ProxyGroupEditingService.h"
#include "app/groups/ProxyGroupFormModel.h"
#include "app/groups/ProxyGroupMembersModel.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoreDidSavePublisher.h"
#include "platform/store/ModelContainer.h"
#include "shared/groups/ProxyGroupCurrentMember.h"

#include <map>

namespace muvelo {

ProxyGroupListModel::ProxyGroupListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds,
                                         ProxyGroupStatusStore& statuses, EditingEnvironment& editing,
                                         DiscoveryFallback discoveryFallback, ProxyGroupMemberTest* test, MainActor actor,
                                         QObject* parent, const ProxyLatencyTester* latency)
    : QObject(parent), store_(std::move(store)), outbounds_(outbounds), statuses_(statuses), editing_(editing),
      discoveryFallback_(std::move(discoveryFallback)), test_(test), latency_(latency), actor_(actor) {
    connect(&outbounds_, &OutboundDirectorySource::directoryChanged, this, &ProxyGroupListModel::reload);
    connect(&statuses_, &ProxyGroupStatusStore::statusesChanged, this, &ProxyGroupListModel::reload);
    EntityNames names{ConfigurationModel::proxyGroupProfile, ConfigurationModel::subscriptionProfile,
                      ConfigurationModel::proxyServerProfile, ConfigurationModel::directEntryProfile};
    saves_ = storeDidSavePublisher(std::move(names), [this] { reload(); }, actor_.executor());
    reload();
}

ProxyGroupListModel::~ProxyGroupListModel() = default;

std::optional<OutboundReference> ProxyGroupListModel::currentMember(const ProxyGroupSettings& settings, const ProxyGroupStatus* status,
                                                                    const SubscriptionPools& pools) {
    if (status && status->current) {
        if (auto reported = OutboundReference::fromText(*status->current)) return reported;
    }
    // MuveloCore's report stands for a tested choice; without one, the pinned member, else the first.
    ProxyGroupDTO group;
    group.kind = settings.kind;
    group.members = settings.effectiveMembers(pools);
    group.selection = settings.selection;
    return proxyGroupCurrentMember(group, std::nullopt);
}

void ProxyGroupListModel::reload() {
    platform::store::ModelContext& context = store_->mainContext();
    std::map<UUID, ProxyGroupProfile> live;
    SubscriptionPools pools;
    try {
        for (ProxyGroupProfile& group : ProxyGroupProfile::fetchAll(context)) {
            if (!group.isDeleted()) live.emplace(group.id(), group);
        }
        for (const auto& subscription : context.fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile))) {
            if (!subscription->isDeleted()) pools.emplace(subscription->id(), SubscriptionProfile(subscription).pool());
        }
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to read the policy groups: ") + error.what());
    }
    rows_.clear();
    for (const OutboundDirectory::Entry& entry : outbounds_.directory().groups) {
        const auto found = live.find(entry.id);
        if (found == live.end()) continue;
        Row row{found->second, found->second.settings(), std::nullopt, {}, false, 0, std::nullopt};
        if (row.settings) {
            const auto status = statuses_.statuses().find(entry.id);
            const ProxyGroupStatus* reported = status == statuses_.statuses().end() ? nullptr : &status->second;
            row.current = currentMember(*row.settings, reported, pools);
            row.pinned = row.settings->isPinned();
            row.memberCount = row.settings->effectiveMembers(pools).size();
            if (row.current) {
                row.currentName = QString::fromStdString(ProxyGroupEditingService::memberName(*row.current, context));
                if (reported) {
                    const auto result = reported->results.find(row.current->text());
                    if (result != reported->results.end()) row.milliseconds = result->second.milliseconds;
                }
            }
        }
        rows_.push_back(std::move(row));
    }
    pools_ = std::move(pools);
    emit rowsChanged();
}

QString ProxyGroupListModel::deleteMessage(const ProxyGroupProfile& group) const {
    if (group.isDeleted()) return {};
    return AppLanguage::localizedForCurrentChoice("Are you sure you want to delete \"%1\"? This action cannot be undone.")
        .arg(QString::fromStdString(group.name()));
}

std::optional<QString> ProxyGroupListModel::deleteGroup(const ProxyGroupProfile& group) {
    if (group.isDeleted()) return std::nullopt;
    const std::string name = group.name();
    try {
        ProxyGroupEditingService::remove(group, store_->mainContext(),
                                         {editing_, discoveryFallback_ ? discoveryFallback_() : std::nullopt});
    } catch (const ProxyGroupEditingService::Failure& failure) {
        if (failure.usage()) return failure.usage()->message(AppLanguage::currentChoice());
        AppLog::data().error("Failed to delete policy group " + name + ": " + failure.what());
    } catch (const std::exception& error) {
        AppLog::data().error("Failed to delete policy group " + name + ": " + error.what());
    }
    outbounds_.reload();
    return std::nullopt;
}

void ProxyGroupListModel::moveGroup(std::size_t from, std::size_t to) {
    if (from >= rows_.size() || to > rows_.size()) return;
    std::vector<UUID> order;
    for (const Row& row : rows_) order.push_back(row.group.id());
    const UUID moved = order[from];
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(from));
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(to > from ? to - 1 : to), moved);
    // Written in a context of its own, so that nothing else the user left unsaved is saved with it.
    auto scratch = store_->makeContext();
    try {
        std::map<UUID, ProxyGroupProfile> stored;
        for (ProxyGroupProfile& group : ProxyGroupProfile::fetchAll(*scratch)) stored.emplace(group.id(), group);
        for (std::size_t place = 0; place < order.size(); ++place) {
            if (auto found = stored.find(order[place]); found != stored.end())
                found->second.setSortOrder(static_cast<std::int64_t>(place));
        }
        editing_.save(*scratch);
    } catch (const std::exception& error) {
        scratch->rollback();
        AppLog::data().error(std::string("Failed to save policy group order: ") + error.what());
        return;
    }
    scratch.reset();
    (void)ProxyGroupProfile::fetchAll(store_->mainContext());
    outbounds_.reload();
}

std::unique_ptr<ProxyGroupMembersModel> ProxyGroupListModel::makeMembers(const ProxyGroupProfile& group) const {
    return std::make_unique<ProxyGroupMembersModel>(group, pools_, store_->mainContext(), outbounds_.directory(), statuses_, editing_, test_,
                                                    actor_, nullptr, latency_);
}

std::unique_ptr<ProxyGroupFormModel> ProxyGroupListModel::makeForm(std::optional<ProxyGroupProfile> group) const {
    return std::make_unique<ProxyGroupFormModel>(std::move(group), store_->mainContext(), outbounds_.directory(), editing_);
}

} // namespace muvelo
