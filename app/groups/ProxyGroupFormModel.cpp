#include "app/groups/ProxyGroupFormModel.h"

#include "app/groups/ProxyGroupEditingService.h"
#include "app/groups/ProxyGroupMemberLook.h"
#include "app/groups/ProxyGroupStatusStore.h"
#include "app/shell/AppLanguage.h"
#include "app/testing/ProxyLatencyTester.h"
#include "app/window/OutboundSections.h"

#include <algorithm>
#include <map>

namespace muvelo {

namespace {

QString formText(const char* english) { return AppLanguage::localizedForCurrentChoice(english); }

ProxyGroupDraft newGroupDraft() {
    ProxyGroupDraft draft;
    draft.settings.kind = ProxyGroupKind::urlTest;
    return draft;
}

} // namespace

ProxyGroupFormModel::ProxyGroupFormModel(std::optional<ProxyGroupProfile> group, platform::store::ModelContext& context,
                                         const OutboundDirectory& directory, EditingEnvironment& editing, QObject* parent,
                                         const ProxyGroupStatusStore* statuses, const ProxyLatencyTester* latency)
    : QObject(parent), group_(std::move(group)), context_(context), directory_(directory), editing_(editing), statuses_(statuses),
      latency_(latency), draft_(newGroupDraft()) {
    if (statuses_) connect(statuses_, &ProxyGroupStatusStore::statusesChanged, this, &ProxyGroupFormModel::latencyChanged);
    if (latency_) connect(latency_, &ProxyLatencyTester::changed, this, &ProxyGroupFormModel::latencyChanged);
    if (group_ && !group_->isDeleted()) {
        if (auto stored = group_->draft()) draft_ = stored->clearingStaleSelection(checks());
    }
}

std::unique_ptr<ProxyGroupFormModel> ProxyGroupFormModel::takingNodes(const SubscriptionProfile& subscription,
                                                                     platform::store::ModelContext& context,
                                                                     const OutboundDirectory& directory, EditingEnvironment& editing,
                                                                     const ProxyGroupStatusStore* statuses,
                                                                     const ProxyLatencyTester* latency) {
    auto model = std::make_unique<ProxyGroupFormModel>(std::nullopt, context, directory, editing, nullptr, statuses, latency);
    if (subscription.record().isDeleted()) return model;
    ProxyGroupDraft draft;
    draft.name = subscription.name();
    draft.settings.kind = ProxyGroupKind::select;
    draft.settings.subscriptionSources = {subscription.id()};
    model->draft_ = std::move(draft);
    return model;
}

QString ProxyGroupFormModel::title() const { return formText(isEditing() ? "Edit Policy Group" : "Add Policy Group"); }

ProxyGroupValidationContext ProxyGroupFormModel::checks() const {
    try {
        return ProxyGroupEditingService::validationContext(context_);
    } catch (const std::exception&) {
        return ProxyGroupValidationContext::empty();
    }
}

std::optional<ProxyGroupDraft::Problem> ProxyGroupFormModel::problem() const {
    return draft_.firstProblem(group_ ? std::optional<UUID>(group_->id()) : std::nullopt, checks());
}

std::optional<QString> ProxyGroupFormModel::message() const {
    if (saveError_) return saveError_;
    const auto found = problem();
    if (!found) return std::nullopt;
    if (found->kind == ProxyGroupDraft::Problem::Case::emptyName || found->kind == ProxyGroupDraft::Problem::Case::noMembers)
        return std::nullopt;
    return found->message(AppLanguage::currentChoice());
}

QString ProxyGroupFormModel::memberName(const OutboundReference& member) const { return memberName(member, checks().pools); }

QString ProxyGroupFormModel::memberName(const OutboundReference& member, const SubscriptionPools& pools) const {
    const std::optional<UUID> id = member.entryID();
    if (!id) return QString::fromStdString(ProxyGroupEditingService::memberName(member, context_));
    if (auto named = OutboundDirectory::nameForID(*id, directory_)) return QString::fromStdString(*named);
    // The pools as the store has them now, so a node fetched after the directory was read has its name.
    for (const auto& [subscription, pool] : pools) {
        for (const SubscriptionPool::Member& node : pool.members) {
            if (node.id == *id) return QString::fromStdString(node.name);
        }
    }
    const std::string stored = ProxyGroupEditingService::memberName(member, context_);
    // The editing service's last resort is the identifier, which tells the user nothing.
    if (stored == id->uuidString()) return formText("Missing member");
    return QString::fromStdString(stored);
}

const char* ProxyGroupFormModel::memberSymbol(const OutboundReference& member) const { return proxyGroupMemberSymbol(member, directory_); }

std::optional<LatencyReading> ProxyGroupFormModel::memberLatency(const OutboundReference& member) const {
    static const std::map<std::string, ProxyGroupTestResult> noResults;
    static const std::map<UUID, ProxyLatencyTester::LatencyResult> noTesterResults;
    const std::map<std::string, ProxyGroupTestResult>* results = &noResults;
    // A new group has no results of its own yet.
    if (statuses_ && group_) {
        const auto found = statuses_->statuses().find(group_->id());
        if (found != statuses_->statuses().end()) results = &found->second.results;
    }
    return LatencyReading::forGroupMember(member, *results, latency_ ? latency_->results() : noTesterResults,
                                          latency_ ? latency_->currentNetworkGeneration() : 0);
}

ProxyGroupFormModel::AddMenu ProxyGroupFormModel::addMenu() const {
    const auto& members = draft_.settings.members;
    const auto isMember = [&members](const OutboundReference& r) { return std::find(members.begin(), members.end(), r) != members.end(); };
    std::vector<OutboundDirectory::Entry> candidates;
    for (const auto* list : {&directory_.groups, &directory_.proxies}) {
        for (const OutboundDirectory::Entry& entry : *list) {
            if (group_ && entry.id == group_->id()) continue;
            if (!isMember(OutboundReference::entry(entry.id))) candidates.push_back(entry);
        }
    }
    const auto choices = [](const std::vector<OutboundDirectory::Entry>& entries) {
        std::vector<Choice> made;
        for (const OutboundDirectory::Entry& entry : entries) made.push_back({OutboundReference::entry(entry.id), QString::fromStdString(entry.name)});
        return made;
    };
    const auto partition = partitionedByKind(candidates);
    AddMenu menu;
    if (draft_.settings.kind == ProxyGroupKind::loadBalance) {
        if (!partition.proxies.empty()) menu.sections.push_back(choices(partition.proxies));
        return menu;
    }
    for (const auto& section : joinedSections(partition)) menu.sections.push_back(choices(section));
    for (const OutboundReference& fixed : {OutboundReference::direct(), OutboundReference::block()}) {
        if (!isMember(fixed)) menu.specials.push_back({fixed, QString::fromStdString(fixed.text())});
    }
    return menu;
}

std::vector<ProxyGroupFormModel::Choice> ProxyGroupFormModel::selectionChoices() const {
    std::vector<Choice> choices;
    const SubscriptionPools pools = checks().pools;
    for (const OutboundReference& member : draft_.settings.effectiveMembers(pools)) choices.push_back({member, memberName(member, pools)});
    return choices;
}

std::optional<ProxyGroupFormModel::Choice> ProxyGroupFormModel::staleSelection() const {
    const auto& selection = draft_.settings.selection;
    if (!selection) return std::nullopt;
    for (const Choice& choice : selectionChoices()) {
        if (choice.reference == *selection) return std::nullopt;
    }
    return Choice{*selection, memberName(*selection)};
}

std::size_t ProxyGroupFormModel::nodeCount() const {
    ProxyGroupSettings nodesOnly;
    nodesOnly.kind = draft_.settings.kind;
    nodesOnly.subscriptionSources = draft_.settings.subscriptionSources;
    nodesOnly.nodeFilter = draft_.settings.nodeFilter;
    nodesOnly.nodeExcludeFilter = draft_.settings.nodeExcludeFilter;
    return nodesOnly.effectiveMembers(checks().pools).size();
}

void ProxyGroupFormModel::change(ProxyGroupDraft draft) {
    if (draft == draft_) return;
    draft_ = std::move(draft);
    saveError_.reset();
    emit draftChanged();
}

void ProxyGroupFormModel::setName(const std::string& name) {
    ProxyGroupDraft d = draft_;
    d.name = name;
    change(std::move(d));
}

void ProxyGroupFormModel::setKind(ProxyGroupKind kind) {
    ProxyGroupDraft d = draft_;
    d.settings.kind = kind;
    d.settings.selection.reset();
    change(std::move(d));
}

void ProxyGroupFormModel::setSelection(std::optional<OutboundReference> selection) {
    ProxyGroupDraft d = draft_;
    d.settings.selection = std::move(selection);
    change(std::move(d));
}

void ProxyGroupFormModel::addMember(const OutboundReference& member) {
    ProxyGroupDraft d = draft_;
    d.settings.members.push_back(member);
    change(std::move(d));
}

void ProxyGroupFormModel::removeMember(std::size_t index) {
    if (index >= draft_.settings.members.size()) return;
    ProxyGroupDraft d = draft_;
    const OutboundReference removed = d.settings.members[index];
    d.settings.members.erase(d.settings.members.begin() + static_cast<std::ptrdiff_t>(index));
    if (d.settings.selection == removed) d.settings.selection.reset();
    change(std::move(d));
}

void ProxyGroupFormModel::moveMember(std::size_t index, int by) {
    const auto& members = draft_.settings.members;
    const auto target = static_cast<std::ptrdiff_t>(index) + by;
    if (index >= members.size() || target < 0 || target >= static_cast<std::ptrdiff_t>(members.size())) return;
    ProxyGroupDraft d = draft_;
    std::swap(d.settings.members[index], d.settings.members[static_cast<std::size_t>(target)]);
    change(std::move(d));
}

void ProxyGroupFormModel::setSource(const UUID& subscription, bool on) {
    ProxyGroupDraft d = draft_;
    auto& sources = d.settings.subscriptionSources;
    if (!on) std::erase(sources, subscription);
    else if (std::find(sources.begin(), sources.end(), subscription) == sources.end()) sources.push_back(subscription);
    change(std::move(d));
}

void ProxyGroupFormModel::setNodeFilter(const std::string& pattern) {
    ProxyGroupDraft d = draft_;
    d.settings.nodeFilter = pattern.empty() ? std::nullopt : std::optional<std::string>(pattern);
    change(std::move(d));
}

void ProxyGroupFormModel::setNodeExcludeFilter(const std::string& pattern) {
    ProxyGroupDraft d = draft_;
    d.settings.nodeExcludeFilter = pattern.empty() ? std::nullopt : std::optional<std::string>(pattern);
    change(std::move(d));
}

void ProxyGroupFormModel::setTestURL(const std::string& url) {
    ProxyGroupDraft d = draft_;
    d.settings.testURL = url.empty() ? std::nullopt : std::optional<std::string>(url);
    change(std::move(d));
}

void ProxyGroupFormModel::setIntervalSeconds(std::int64_t value) {
    ProxyGroupDraft d = draft_;
    d.settings.intervalSeconds = value;
    change(std::move(d));
}

void ProxyGroupFormModel::setToleranceMilliseconds(std::int64_t value) {
    ProxyGroupDraft d = draft_;
    d.settings.toleranceMilliseconds = value;
    change(std::move(d));
}

void ProxyGroupFormModel::setTimeoutMilliseconds(std::int64_t value) {
    ProxyGroupDraft d = draft_;
    d.settings.timeoutMilliseconds = value;
    change(std::move(d));
}

void ProxyGroupFormModel::setBalanceStrategy(ProxyGroupBalanceStrategy strategy) {
    ProxyGroupDraft d = draft_;
    d.settings.balanceStrategy = strategy;
    change(std::move(d));
}

void ProxyGroupFormModel::setNotifiesOnChange(bool on) {
    ProxyGroupDraft d = draft_;
    d.settings.notifiesOnChange = on;
    change(std::move(d));
}

bool ProxyGroupFormModel::save() {
    saveError_.reset();
    try {
        if (group_) {
            ProxyGroupEditingService::update(*group_, draft_, ChangeOrigin::window, context_, editing_);
        } else {
            group_ = ProxyGroupEditingService::create(draft_, ChangeOrigin::window, context_, editing_).group;
        }
        return true;
    } catch (const ProxyGroupEditingService::Failure& failure) {
        if (failure.problem()) {
            saveError_ = failure.problem()->message(AppLanguage::currentChoice());
        } else if (failure.existing()) {
            saveError_ = formText("A proxy or policy group named \"%1\" already exists. Choose another name.")
                             .arg(QString::fromStdString(failure.existing()->name));
        } else {
            saveError_ = QString::fromStdString(failure.what());
        }
    } catch (const EditingSaveFailure& failure) {
        saveError_ = QString::fromStdString(failure.reason);
    } catch (const std::exception& error) {
        saveError_ = QString::fromStdString(error.what());
    }
    emit draftChanged();
    return false;
}

} // namespace muvelo
