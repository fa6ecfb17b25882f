/*
 * Builds the member list of one group for the picker and carries out its two actions, testing and
 * choosing. Each reading is computed afresh from the group's settings, the subscription pools, the
 * reported statuses and the tester's results, so nothing shown is cached except the proxy types
 * read at construction. The changed() signal tells the view to read again. Tests and pushes run as
 * spawned tasks that can outlast the model, so they either capture what outlives it or check
 * alive_ before touching it.
 */
#include "app/groups/ProxyGroupMembersModel.h"

#include <map>
#include <string>

#include "app/entities/ProxyServerProfile.h"
#include "app/groups/ProxyGroupEditingService.h"
#include "app/groups/ProxyGroupListModel.h"
#include "app/groups/ProxyGroupMemberLook.h"
#include "app/shell/AppLanguage.h"

#include <algorithm>

namespace muvelo {

ProxyGroupMembersModel::ProxyGroupMembersModel(ProxyGroupProfile group, SubscriptionPools pools, platform::store::ModelContext& context,
                                               const OutboundDirectory& directory, ProxyGroupStatusStore& statuses,
                                               EditingEnvironment& editing, ProxyGroupMemberTest* test, MainActor actor, QObject* parent,
                                               ProxyLatencyTester* latency)
    : QObject(parent), group_(std::move(group)), pools_(std::move(pools)), context_(context), directory_(directory), statuses_(statuses),
      editing_(editing), test_(test), latency_(latency), actor_(actor) {
    // The tester is optional: without it there are no in-app results, and testing depends on
    // MuveloCore alone.
    if (latency_) connect(latency_, &ProxyLatencyTester::changed, this, &ProxyGroupMembersModel::changed);
    // The marks of the member in use and the group's own results follow MuveloCore's reports.
    connect(&statuses_, &ProxyGroupStatusStore::statusesChanged, this, &ProxyGroupMembersModel::changed);
    // Read once, so a proxy stored later has no type here and its kind stays blank. A failed fetch
    // leaves the map empty, which costs only the kind texts and not the picker.
    try {
        for (const ProxyServerProfile& proxy : ProxyServerProfile::fetchAll(context_)) serverTypes_.emplace(proxy.id(), proxy.type());
    } catch (const std::exception&) {
    }
}

// The gate for the other readings: once the group is no longer live there are no settings, so
// members() is empty, the automatic choice is neither offered nor marked, and testing is off.
std::optional<ProxyGroupSettings> ProxyGroupMembersModel::settings() const {
    if (!isLive()) return std::nullopt;
    return group_.settings();
}

QString ProxyGroupMembersModel::groupName() const { return isLive() ? QString::fromStdString(group_.name()) : QString(); }

bool ProxyGroupMembersModel::offersAutomatic() const {
    const auto s = settings();
    return s && s->kind != ProxyGroupKind::select;
}

// True for any live group without a stored selection, the select kind included, so it means
// something only together with offersAutomatic().
bool ProxyGroupMembersModel::isAutomaticChosen() const {
    const auto s = settings();
    return s && !s->selection;
}

void ProxyGroupMembersModel::setSearch(const QString& text) {
    if (text == search_) return;
    search_ = text;
    emit changed();
}

QString ProxyGroupMembersModel::entryKindText(const OutboundDirectory::Entry& entry) const {
    switch (entry.kind.kind) {
    case ProxyEntryKind::proxy: {
        const auto type = serverTypes_.find(entry.id);
        return type == serverTypes_.end() ? QString() : QString::fromStdString(std::string(displayName(type->second)));
    }
    case ProxyEntryKind::direct: return AppLanguage::localizedForCurrentChoice("Direct");
    case ProxyEntryKind::group: return AppLanguage::localizedForCurrentChoice("Group");
    case ProxyEntryKind::subscription: return AppLanguage::localizedForCurrentChoice("Subscription");
    case ProxyEntryKind::unrecognized: return {};
    }
    return {};
}

std::vector<ProxyGroupMembersModel::Member> ProxyGroupMembersModel::members() const {
    const auto s = settings();
    if (!s) return {};
    const auto found = statuses_.statuses().find(group_.id());
    const ProxyGroupStatus* status = found == statuses_.statuses().end() ? nullptr : &found->second;
    const auto current = ProxyGroupListModel::currentMember(*s, status, pools_);
    const auto reported = status && status->current ? OutboundReference::fromText(*status->current) : std::nullopt;
    const bool automatic = s->kind != ProxyGroupKind::select;
    // Empty maps for a group without a status and a model without a tester, so the loop below
    // needs no separate case for either.
    static const std::map<std::string, ProxyGroupTestResult> noResults;
    static const std::map<UUID, ProxyLatencyTester::LatencyResult> noTesterResults;
    const auto& testerResults = latency_ ? latency_->results() : noTesterResults;
    const std::int64_t generation = latency_ ? latency_->currentNetworkGeneration() : 0;
    const QString needle = search_.trimmed();
    // One table of names and kinds per reading: a subscription brings up to a thousand members a pool,
    // and a look-up per member through the store's whole directory made each reading quadratic.
    struct Known {
        std::string name;
        QString kind;
    };
    // emplace keeps the first entry for an id, so the order of filling is the order of precedence:
    // pool nodes, directory nodes, subscriptions, groups, proxies. An id held by a pool node "A"
    // and a stored proxy "B" reads as "A".
    std::map<UUID, Known> known;
    // A pool's node is told by its protocol, even where a stored proxy has its id.
    for (const auto& [poolID, pool] : pools_) {
        for (const SubscriptionPool::Member& node : pool.members)
            known.emplace(node.id, Known{node.name, QString::fromStdString(std::string(displayName(node.node.type)))});
    }
    // Reaches only nodes that no pool brought; their protocol is not looked up, so the kind is
    // blank.
    for (const auto& [id, node] : directory_.nodes) known.emplace(id, Known{node.name, {}});
    for (const auto* list : {&directory_.subscriptions, &directory_.groups, &directory_.proxies}) {
        for (const OutboundDirectory::Entry& entry : *list) known.emplace(entry.id, Known{entry.name, entryKindText(entry)});
    }
    // The built-in targets must be handled first, since the id is dereferenced without a check
    // after them. A member that is gone shows its id as its name, so it still appears in the list.
    const auto nameOf = [&known](const OutboundReference& reference) {
        if (reference.isDirect()) return std::string("DIRECT");
        if (reference.isBlock()) return std::string("REJECT");
        const auto found = known.find(*reference.entryID());
        return found == known.end() ? reference.entryID()->uuidString() : found->second.name;
    };
    const auto kindOf = [&known](const OutboundReference& reference) {
        if (!reference.isEntry()) return QString();
        const auto found = known.find(*reference.entryID());
        return found == known.end() ? QString() : found->second.kind;
    };
    std::vector<Member> shown;
    for (const OutboundReference& reference : s->effectiveMembers(pools_)) {
        Member member{.reference = reference, .name = QString::fromStdString(nameOf(reference)), .kind = kindOf(reference)};
        // Only the name is searched, ignoring case and outer spaces: " hk " finds "HK-01".
        // Skipping here also spares the latency and symbol work for hidden members.
        if (!needle.isEmpty() && !member.name.contains(needle, Qt::CaseInsensitive)) continue;
        // In an automatic group, chosen marks the stored selection and inUse the reported member,
        // and the two can differ: with A selected and B reported, A is chosen and B in use.
        // Without a selection no member is chosen. A select group marks its current member as
        // chosen and never sets inUse.
        member.chosen = automatic ? s->selection == reference : current == reference;
        member.inUse = automatic && reported == reference;
        member.latency = LatencyReading::forGroupMember(reference, status ? status->results : noResults, testerResults, generation);
        member.symbol = proxyGroupMemberSymbol(reference, directory_);
        member.testing = latency_ && reference.isEntry() && latency_->testingIDs().count(*reference.entryID()) > 0;
        shown.push_back(std::move(member));
    }
    return shown;
}

bool ProxyGroupMembersModel::isTesting() const {
    const auto found = statuses_.statuses().find(group_.id());
    const auto s = settings();
    return ProxyGroupListModel::isTesting(requestingTest_, found == statuses_.statuses().end() ? nullptr : &found->second,
                                          s ? s->effectiveMembers(pools_) : std::vector<OutboundReference>{}, latency_);
}

bool ProxyGroupMembersModel::canTestAll() const {
    const auto s = settings();
    if (!s || s->effectiveMembers(pools_).empty() || isTesting()) return false;
    // One route is enough: a MuveloCore that can be asked, or the app's own tester.
    return (test_ && test_->canAsk()) || latency_ != nullptr;
}

void ProxyGroupMembersModel::testAll() {
    if (!canTestAll()) return;
    // canTestAll() has passed, so if MuveloCore cannot be asked, latency_ is not null and the
    // settings exist; both dereferences below rest on that.
    if (!test_ || !test_->canAsk()) {
        const auto s = settings();
        // The tester marks what it tests, which keeps "Test All" off meanwhile.
        platform::runtime::Task<void>::spawn(actor_.executor(), ProxyGroupMemberTest::inApp(s->effectiveMembers(pools_), s->subscriptionSources,
                                                                                            directory_, pools_, *latency_));
        return;
    }
    // Set before the task starts, so a second call is turned away by canTestAll() at once.
    requestingTest_ = true;
    emit changed();
    // Closing the picker does not stop the test; its end is told only to a picker still open.
    platform::runtime::Task<void>::spawn(actor_.executor(), [test = test_, id = group_.id(), alive = std::weak_ptr<bool>(alive_),
                                                             self = this]() -> asio::awaitable<void> {
        co_await test->throughExtension(id);
        // The waits for the refreshes, 2 and then 6 seconds, lie behind this point, and the model
        // may have been destroyed meanwhile; self may be used only after this check.
        if (alive.expired()) co_return;
        self->requestingTest_ = false;
        emit self->changed();
    });
}

// The previous error is cleared first, and changed() is emitted on every path, so after a failure
// the view reads both the error and the choice as it is still stored.
void ProxyGroupMembersModel::choose(const std::optional<OutboundReference>& member) {
    selectError_.reset();
    if (isLive()) {
        try {
            std::optional<EditingEnvironment::PushTask> push =
                ProxyGroupEditingService::select(member, group_, ChangeOrigin::window, context_, editing_);
            if (push) followChoice(std::move(*push));
        } catch (const std::exception& error) {
            selectError_ = QString::fromStdString(error.what());
        }
    }
    emit changed();
}

void ProxyGroupMembersModel::followChoice(EditingEnvironment::PushTask push) {
    const auto s = settings();
    // The settings are read again here, after the selection was made. Groups of other kinds are
    // left to the reports, since their member in use need not be the selected one.
    if (!s || s->kind != ProxyGroupKind::select) return;
    // What the stored choice makes the group use, as MuveloCore decides it once the routing is there:
    // the chosen member, or the first one.
    const auto chosen = ProxyGroupListModel::currentMember(*s, nullptr, pools_);
    // Passing no status above keeps the member reported before the change from deciding the
    // result. A group without a current member has nothing to hold.
    if (!chosen) return;
    const UUID id = group_.id();
    // Held before the push is spawned, so the hold is in place by the time choicePushed() and
    // releaseChoice() are called for the same id.
    statuses_.holdChoice(id, *chosen);
    // The store and the test outlive the picker; the task does not keep the picker.
    platform::runtime::Task<void>::spawn(actor_.executor(), [statuses = &statuses_, test = test_, id,
                                                             push = std::move(push)]() -> asio::awaitable<void> {
        try {
            co_await push.value();
        } catch (const std::exception&) {
        }
        // Runs after a failed push too, so the store is told in either case that the push has
        // ended.
        statuses->choicePushed(id);
        if (test != nullptr) {
            // The release comes after the fetch, so new statuses have been asked for first.
            // refreshNow() passes over a failed fetch and returns at once when MuveloCore is not
            // running, so the release is still reached.
            co_await test->refreshNow();
            statuses->releaseChoice(id);
        }
    });
}

} // namespace muvelo
