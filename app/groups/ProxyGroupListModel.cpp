/*
 * Builds one row per policy group by joining the directory's order, the stored profiles, the
 * subscriptions' pools and the reported statuses. A store save, a directory change or a status
 * change runs the whole of reload() and ends in rowsChanged, while a tester result goes through
 * refreshLatency() and re-reads only the latency and test state of the rows in place. Deleting and
 * reordering write to the store and then ask the directory to reload. The pools kept from the last
 * reload also serve the member picker and the in-app test, so these see the same nodes as the
 * rows.
 */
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

#include <algorithm>
#include <map>

namespace muvelo {

namespace {

// A subscription's node is named by the pool the row's members come from; the store's directory has
// no nodes.
std::optional<std::string> nodeName(const OutboundReference& member, const SubscriptionPools& pools) {
    // A member without an entry ID, or whose ID is in no pool, gives nothing, and the caller then
    // asks the editing service for the name.
    const auto id = member.entryID();
    if (!id) return std::nullopt;
    for (const auto& [subscription, pool] : pools) {
        for (const SubscriptionPool::Member& node : pool.members) {
            if (node.id == *id) return node.name;
        }
    }
    return std::nullopt;
}

} // namespace

ProxyGroupListModel::ProxyGroupListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds,
                                         ProxyGroupStatusStore& statuses, EditingEnvironment& editing,
                                         DiscoveryFallback discoveryFallback, ProxyGroupMemberTest* test, MainActor actor,
                                         QObject* parent, ProxyLatencyTester* latency)
    : QObject(parent), store_(std::move(store)), outbounds_(outbounds), statuses_(statuses), editing_(editing),
      discoveryFallback_(std::move(discoveryFallback)), test_(test), latency_(latency), actor_(actor) {
    // The sources are connected before the first reload() below, so no change after that read is
    // missed.
    connect(&outbounds_, &OutboundDirectorySource::directoryChanged, this, &ProxyGroupListModel::reload);
    connect(&statuses_, &ProxyGroupStatusStore::statusesChanged, this, &ProxyGroupListModel::reload);
    // A result per tested entry: only the latency cells are read again, not the store.
    if (latency_) connect(latency_, &ProxyLatencyTester::changed, this, &ProxyGroupListModel::refreshLatency);
    // Servers and direct entries are watched along with groups and subscriptions, since a row
    // shows the name of its member in use and that name can change without the group being saved.
    EntityNames names{ConfigurationModel::proxyGroupProfile, ConfigurationModel::subscriptionProfile,
                      ConfigurationModel::proxyServerProfile, ConfigurationModel::directEntryProfile};
    saves_ = storeDidSavePublisher(std::move(names), [this] { reload(); }, actor_.executor());
    // Nothing can be connected to this object yet, so the rowsChanged of this first reload reaches
    // no one: a view has to draw the rows once by itself.
    reload();
}

ProxyGroupListModel::~ProxyGroupListModel() = default;

// The status may be null. A reported member wins when its text can be parsed; a text that cannot
// be parsed is treated like no report, and the choice is worked out from the settings.
std::optional<OutboundReference> ProxyGroupListModel::currentMember(const ProxyGroupSettings& settings, const ProxyGroupStatus* status,
                                                                    const SubscriptionPools& pools) {
    if (status && status->current) {
        if (auto reported = OutboundReference::fromText(*status->current)) return reported;
    }
    // MuveloCore's report stands for a tested choice; without one, the pinned member, else the first.
    ProxyGroupDTO group;
    // Only the three fields set here describe the group; the members are the effective ones, with
    // the subscriptions' nodes taken from the pools.
    group.kind = settings.kind;
    group.members = settings.effectiveMembers(pools);
    group.selection = settings.selection;
    return proxyGroupCurrentMember(group, std::nullopt);
}

// Both pointers may be null. The tester knows entries, not groups, so an entry under test marks
// each group that has it as a member; members without an entry ID are passed over.
bool ProxyGroupListModel::isTesting(bool requested, const ProxyGroupStatus* status, const std::vector<OutboundReference>& members,
                                    const ProxyLatencyTester* latency) {
    if (requested || (status && status->isTesting)) return true;
    if (!latency) return false;
    return std::any_of(members.begin(), members.end(), [latency](const OutboundReference& member) {
        const auto id = member.entryID();
        return id && latency->testingIDs().count(*id) > 0;
    });
}

// Needs the row's group, members and current member to be filled in already. Without a status or a
// tester, the empty static maps stand in for their results. The reading is cleared first, so a row
// that has lost its current member keeps no old value.
void ProxyGroupListModel::readLatency(Row& row) const {
    static const std::map<std::string, ProxyGroupTestResult> noResults;
    static const std::map<UUID, ProxyLatencyTester::LatencyResult> noTesterResults;
    const auto found = statuses_.statuses().find(row.group.id());
    const ProxyGroupStatus* status = found == statuses_.statuses().end() ? nullptr : &found->second;
    row.testing = isTesting(requested_.count(row.group.id()) > 0, status, row.members, latency_);
    row.latency.reset();
    if (row.current) {
        row.latency = LatencyReading::forGroupMember(*row.current, status ? status->results : noResults,
                                                     latency_ ? latency_->results() : noTesterResults,
                                                     latency_ ? latency_->currentNetworkGeneration() : 0);
    }
}

// Emits once after all rows are read, and only when a reading or a test state differs, so tester
// results that concern no row cause no redraw.
void ProxyGroupListModel::refreshLatency() {
    bool moved = false;
    for (Row& row : rows_) {
        const auto latency = row.latency;
        const bool testing = row.testing;
        readLatency(row);
        moved = moved || latency != row.latency || testing != row.testing;
    }
    if (moved) emit latencyChanged();
}

// An index past the end, unreadable settings and a running test each refuse. The app's tester is
// enough when MuveloCore cannot be asked.
bool ProxyGroupListModel::canTest(std::size_t row) const {
    if (row >= rows_.size() || !rows_[row].settings || rows_[row].testing) return false;
    return (test_ && test_->canAsk()) || latency_ != nullptr;
}

void ProxyGroupListModel::testMembers(std::size_t index) {
    if (!canTest(index)) return;
    const Row& row = rows_[index];
    if (test_ && test_->canAsk()) {
        const UUID id = row.group.id();
        // Recorded before the refresh, so the row shows its test at once and canTest() refuses a
        // second one before MuveloCore reports anything.
        requested_.insert(id);
        refreshLatency();
        // The page may go before the test ends; its end is told only to a page still there.
        platform::runtime::Task<void>::spawn(actor_.executor(), [test = test_, id, alive = std::weak_ptr<bool>(alive_),
                                                                 self = this]() -> asio::awaitable<void> {
            co_await test->throughExtension(id);
            // The model holds the one strong reference to alive_, so the weak pointer expires with
            // the model. It must be checked before self is touched; test is held on its own
            // because the call starts through it, not through the model.
            if (alive.expired()) co_return;
            self->requested_.erase(id);
            self->refreshLatency();
        });
        return;
    }
    // The tester marks its entries as tested meanwhile, which keeps the row's Test off.
    platform::runtime::Task<void>::spawn(actor_.executor(), ProxyGroupMemberTest::inApp(row.members, row.settings->subscriptionSources,
                                                                                        outbounds_.directory(), pools_, *latency_));
}

// Reads the store first and builds the rows afterwards. If a read throws, the error is logged and
// the rows are built from what had been read by then, so a failure while fetching the groups
// leaves the list empty.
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
    // The directory gives the order and the store gives the data: an entry without a live profile
    // gets no row, and a profile the directory does not list gets none either.
    for (const OutboundDirectory::Entry& entry : outbounds_.directory().groups) {
        const auto found = live.find(entry.id);
        if (found == live.end()) continue;
        Row row{found->second, found->second.settings(), std::nullopt, QString(), false, {}, 0, std::nullopt, false};
        // With unreadable settings the row still appears under its name, but with no member in
        // use, a count of 0 and no test.
        if (row.settings) {
            const auto status = statuses_.statuses().find(entry.id);
            const ProxyGroupStatus* reported = status == statuses_.statuses().end() ? nullptr : &status->second;
            row.current = currentMember(*row.settings, reported, pools);
            row.pinned = row.settings->isPinned();
            row.members = row.settings->effectiveMembers(pools);
            row.memberCount = row.members.size();
            if (row.current) row.currentName = QString::fromStdString(nodeName(*row.current, pools).value_or(
                                 ProxyGroupEditingService::memberName(*row.current, context)));
        }
        // Comes after the block above because it looks at the row's members and its current
        // member.
        readLatency(row);
        rows_.push_back(std::move(row));
    }
    // Stored before the signal, so a listener that opens the member picker at once gets the pools
    // these rows were built from.
    pools_ = std::move(pools);
    emit rowsChanged();
}

QString ProxyGroupListModel::deleteMessage(const ProxyGroupProfile& group) const {
    if (group.isDeleted()) return {};
    return AppLanguage::localizedForCurrentChoice("Are you sure you want to delete \"%1\"? This action cannot be undone.")
        .arg(QString::fromStdString(group.name()));
}

// An empty result means that there is nothing to tell: the group was deleted or was already gone.
// A text means that it stays.
std::optional<QString> ProxyGroupListModel::deleteGroup(const ProxyGroupProfile& group) {
    if (group.isDeleted()) return std::nullopt;
    // Taken before the removal, because the log lines below need it when the removal fails.
    const std::string name = group.name();
    try {
        ProxyGroupEditingService::remove(group, store_->mainContext(),
                                         {editing_, discoveryFallback_ ? discoveryFallback_() : std::nullopt});
    } catch (const ProxyGroupEditingService::Failure& failure) {
        // Still being in use is an ordinary refusal, so it is neither logged nor followed by a
        // reload.
        if (failure.usage()) return failure.usage()->message(AppLanguage::currentChoice());
        AppLog::data().error("Failed to delete policy group " + name + ": " + failure.what());
        outbounds_.reload();
        return QString::fromUtf8(failure.what());
    } catch (const std::exception& error) {
        // The user asked for this delete: say that it did not happen, and why.
        AppLog::data().error("Failed to delete policy group " + name + ": " + error.what());
        outbounds_.reload();
        return QString::fromUtf8(error.what());
    }
    outbounds_.reload();
    return std::nullopt;
}

void ProxyGroupListModel::moveGroup(std::size_t from, std::size_t to) {
    // `to` may equal the row count, which means after the last row; `from` must name an existing
    // row.
    if (from >= rows_.size() || to > rows_.size()) return;
    std::vector<UUID> order;
    for (const Row& row : rows_) order.push_back(row.group.id());
    const UUID moved = order[from];
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(from));
    // Taking the row out shifts the later ones up by one, so a target behind it drops by one. With
    // A, B, C, moving 0 to 3 inserts at 2 and gives B, C, A; moving 2 to 0 inserts at 0 and gives
    // C, A, B.
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(to > from ? to - 1 : to), moved);
    // Written in a context of its own, so that nothing else the user left unsaved is saved with it.
    auto scratch = store_->makeContext();
    try {
        std::map<UUID, ProxyGroupProfile> stored;
        for (ProxyGroupProfile& group : ProxyGroupProfile::fetchAll(*scratch)) stored.emplace(group.id(), group);
        // Each row's group gets its index as sort order. A group no longer stored is skipped and
        // its number stays unused; a stored group without a row keeps its old order.
        for (std::size_t place = 0; place < order.size(); ++place) {
            if (auto found = stored.find(order[place]); found != stored.end())
                found->second.setSortOrder(static_cast<std::int64_t>(place));
        }
        editing_.save(*scratch);
    } catch (const std::exception& error) {
        scratch->rollback();
        AppLog::data().error(std::string("Failed to save policy group order: ") + error.what());
        emit saveFailed(AppLanguage::localizedForCurrentChoice("The new order of the policy groups was not saved: %1")
                            .arg(QString::fromUtf8(error.what())));
        // The rows were not touched, so this makes the view draw the stored order again.
        emit rowsChanged();
        return;
    }
    // The scratch context is released before the main context reads the groups again, and the
    // directory reloads last, after both.
    scratch.reset();
    (void)ProxyGroupProfile::fetchAll(store_->mainContext());
    outbounds_.reload();
}

// Uses the pools of the last reload and does not read the subscriptions again. test_ and latency_
// may be null here.
std::unique_ptr<ProxyGroupMembersModel> ProxyGroupListModel::makeMembers(const ProxyGroupProfile& group) const {
    return std::make_unique<ProxyGroupMembersModel>(group, pools_, store_->mainContext(), outbounds_.directory(), statuses_, editing_, test_,
                                                    actor_, nullptr, latency_);
}

// An empty `group` is handed on as it is. Unlike the member picker, the form gets neither the
// pools nor the MuveloCore test.
std::unique_ptr<ProxyGroupFormModel> ProxyGroupListModel::makeForm(std::optional<ProxyGroupProfile> group) const {
    return std::make_unique<ProxyGroupFormModel>(std::move(group), store_->mainContext(), outbounds_.directory(), editing_, nullptr, &statuses_,
                                                 latency_);
}

} // namespace muvelo
