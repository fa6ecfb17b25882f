/*
 * Holds the rules page's data and carries out its edits. reload() reads configurations and rules
 * from the store, derive() narrows them to the viewed configuration and builds what depends on
 * that, and refilter() applies the search and tells the views. Data flows in that order, so a
 * change enters at the earliest stage it affects: a save notice at reload(), another viewed
 * configuration at derive(), new search text at refilter(). Edits go to the store first, and are
 * reported through saveFailed when that does not work.
 */
#include "app/rules/RuleListModel.h"

#include "app/rules/ComponentScanner.h"
#include "app/rules/RuleColumn.h"
#include "app/rules/RuleEditingService.h"
#include "app/rules/RulePaths.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreDidSavePublisher.h"

#include <algorithm>

namespace muvelo {

namespace {

std::string rulePageActivityTitle(const AppRule& rule, const char* what) { return "Rule \"" + rule.displayName() + "\" " + what; }

// The list's move: the rules at `offsets` taken out in their order and put before the one that stood
// at `destination` (counted before the removal).
std::vector<AppRule> movedRuleOrder(const std::vector<AppRule>& rules, const std::vector<std::size_t>& offsets, std::size_t destination) {
    // Marking positions makes the order of the offsets and any duplicates irrelevant, and offsets
    // past the end are ignored. The moved rules keep the order they had in the list.
    std::vector<bool> moving(rules.size(), false);
    for (std::size_t offset : offsets) {
        if (offset < rules.size()) moving[offset] = true;
    }
    std::vector<AppRule> moved, kept;
    std::size_t insertAt = 0;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (moving[i]) {
            moved.push_back(rules[i]);
        } else {
            // Counts the kept rules that stood before the destination, which corrects it for the
            // rules taken out. For A B C D with offset 0 and destination 3, B and C are counted, A
            // goes in at 2, and the result is B C A D. The count cannot exceed the kept rules, so
            // a destination past the end appends.
            if (i < destination) ++insertAt;
            kept.push_back(rules[i]);
        }
    }
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(insertAt), moved.begin(), moved.end());
    return kept;
}

} // namespace

RuleListModel::RuleListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds, EditingEnvironment& editing,
                             ActiveConfigurationReading& active, RuleKillSwitchFilter& killSwitch,
                             platform::defaults::UserDefaults& defaults, QObject* parent)
    : QObject(parent), store_(std::move(store)), outbounds_(outbounds), editing_(editing), active_(active), killSwitch_(killSwitch),
      columns_(RuleColumns::listName, RuleColumns::allSpecs(), defaults) {
    // The page starts on the active configuration. Later changes of the active one do not move
    // this id.
    viewingConfigID_ = active_.activeConfigurationID();
    connect(&outbounds_, &OutboundDirectorySource::directoryChanged, this, &RuleListModel::rulesChanged);
    // The rows' marks follow the filter.
    filterFollow_ = killSwitch_.followState([this] { emit rulesChanged(); });
    // Subscribed before the first reload(), so a save made after that read leads to another one.
    // The callback is given the main actor's executor to run on.
    saves_ = storeDidSavePublisher(PersistenceStack::configurationEntityNames(), [this] { reload(); }, MainActor::current().executor());
    reload();
}

// Callbacks still waiting in toggleKillSwitch() hold the same flag and leave when they find it
// false, before they touch this object.
RuleListModel::~RuleListModel() { *alive_ = false; }

// The pointer leads into missedPrograms_, which derive() empties and refills, so it must not be
// kept across a redraw. Null means that nothing was noted for the rule.
const DesktopEntryReach* RuleListModel::missedProgram(const AppRule& rule) const {
    const auto found = missedPrograms_.find(rule.id());
    return found == missedPrograms_.end() ? nullptr : &found->second;
}

bool RuleListModel::showsChildRules() const {
    // No setting turns the child-rule views on or off: every child rule can be seen and changed.
    return std::any_of(configurationRules_.begin(), configurationRules_.end(), [](const AppRule& rule) {
        return !rule.isDeleted() && rule.parentRuleID().has_value();
    });
}

ListColumnFit RuleListModel::fit(double listWidth) const {
    return ListColumnFit::make(RuleColumns::specs(showsChildRules()), columns_.chosen(), columns_.widths(), reordering_,
                               ListColumnFit::availableWidth(listWidth));
}

void RuleListModel::reload() {
    // If a read throws, the list it was meant to replace keeps its earlier contents. derive() runs
    // either way, so the page goes on showing the last rules it could read.
    try {
        configurations_ = AppConfiguration::fetchAll(context(), true);
        allRules_ = AppRule::fetchAll(context());
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to read rules: ") + error.what());
    }
    derive();
}

void RuleListModel::activeConfigurationChanged() { derive(); }

// Falls back to the active configuration when the viewed one is no longer in the list.
// viewingConfigID_ is left alone, so the choice counts again if that configuration comes back. The
// result is empty when there is no active one either.
std::optional<UUID> RuleListModel::effectiveConfigID() const {
    if (viewingConfigID_) {
        for (const auto& configuration : configurations_) {
            if (configuration.id() == *viewingConfigID_) return viewingConfigID_;
        }
    }
    return active_.activeConfigurationID();
}

std::optional<AppConfiguration> RuleListModel::viewedConfiguration() const {
    const auto effective = effectiveConfigID();
    for (const auto& configuration : configurations_) {
        // Without an id to go by, the configuration that is itself marked active is taken.
        if (effective ? configuration.id() == *effective : configuration.isActive()) return configuration;
    }
    return std::nullopt;
}

bool RuleListModel::isViewingInactiveConfiguration() const {
    const auto effective = effectiveConfigID();
    return effective && effective != active_.activeConfigurationID();
}

void RuleListModel::viewConfiguration(const UUID& id) {
    if (viewingConfigID_ == id) return;
    viewingConfigID_ = id;
    derive();
}

// Rebuilds all that depends on the viewed configuration, in an order that matters: the sorted
// top-level rules come first, because the search keys, the reordering test and the filter are
// computed from them.
void RuleListModel::derive() {
    const auto effective = effectiveConfigID();
    configurationRules_.clear();
    topLevel_.clear();
    for (const AppRule& rule : allRules_) {
        if (rule.isDeleted()) continue;
        // With no effective configuration nothing is filtered out, and the rules of all
        // configurations are listed together.
        if (effective && rule.configurationID() != effective) continue;
        configurationRules_.push_back(rule);
        if (!rule.parentRuleID()) topLevel_.push_back(rule);
    }
    AppRule::sort(topLevel_);
    missedPrograms_.clear();
    for (const AppRule& rule : topLevel_) {
        const auto path = rule.appPath();
        // The extension is compared in lower case, so a path ending in ".DESKTOP" is looked at
        // too. Rules without a path are passed over.
        if (!path || rulepaths::lowered(rulepaths::extension(*path)) != "desktop") continue;
        if (auto reach = DesktopEntryReach::of(*path, rule.bundleID(), nullptr); reach && !reach->namesItsProgram())
            missedPrograms_.emplace(rule.id(), std::move(*reach));
    }
    // Child components are offered when the configuration already has child rules, or when some
    // top-level program is one the scanner can search.
    offersChildComponents_ = showsChildRules() || std::any_of(topLevel_.begin(), topLevel_.end(), [](const AppRule& rule) {
                                 return ComponentScanner::findsComponents(rule.appType(), rule.appPath());
                             });
    // The keys run parallel to topLevel_: refilter() uses one index for both, so they must be
    // rebuilt after each sort.
    searchKeys_.clear();
    searchKeys_.reserve(topLevel_.size());
    for (const AppRule& rule : topLevel_) {
        // The line break keeps a search from matching across the two parts. For a rule named "Foo"
        // with the identifier "bar.x", searching for "oob" finds nothing.
        searchKeys_.push_back(QString::fromStdString(rule.displayName()) + QChar('\n') + QString::fromStdString(rule.bundleID()));
    }
    // A reload can leave fewer than two rules, and reordering mode must not outlast that. It ends
    // before the lists are announced, so listeners find the mode and the rows in agreement.
    if (reordering_ && !canReorder()) {
        reordering_ = false;
        emit reorderingChanged();
    }
    refilter(false);
}

void RuleListModel::refilter(bool searchOnly) {
    const QString needle = search_.trimmed();
    if (needle.isEmpty()) {
        // Without a search the shown rows are topLevel_ itself, in the same order. The positions
        // given to moveRules() rely on this.
        shown_ = topLevel_;
    } else {
        shown_.clear();
        for (std::size_t i = 0; i < topLevel_.size(); ++i) {
            if (searchKeys_[i].contains(needle, Qt::CaseInsensitive)) shown_.push_back(topLevel_[i]);
        }
    }
    // A search leaves the rules as they are, so it has a signal of its own. The other signal tells
    // listeners that the rules or their marks may have changed.
    if (searchOnly) emit shownRulesChanged();
    else emit rulesChanged();
}

void RuleListModel::setSearchText(const QString& text) {
    if (text == search_) return;
    // Must be stored before canReorder() is asked, because that reads search_. Typing a first
    // letter thus ends reordering, while typing just a space does not.
    search_ = text;
    if (reordering_ && !canReorder()) {
        reordering_ = false;
        emit reorderingChanged();
    }
    refilter(true);
}

std::int64_t RuleListModel::childCount(const AppRule& rule) const {
    const UUID id = rule.id();
    return std::count_if(configurationRules_.begin(), configurationRules_.end(),
                         [&](const AppRule& other) { return other.parentRuleID() == id; });
}

// Searches the rules of all configurations, unlike childCount(), which counts within the viewed
// one. The children come in the order they were read, unsorted.
std::vector<AppRule> RuleListModel::childRules(const AppRule& rule) const {
    std::vector<AppRule> children;
    for (const AppRule& other : allRules_) {
        if (!other.isDeleted() && other.parentRuleID() == rule.id()) children.push_back(other);
    }
    return children;
}

// Groups are searched before proxies. Empty means either that the rule refers to no entry or that
// the directory does not list the one it refers to.
std::optional<std::string> RuleListModel::outboundName(const AppRule& rule) const {
    const auto entry = rule.outboundReference().entryID();
    if (!entry) return std::nullopt;
    for (const auto& group : directory().groups) {
        if (group.id == *entry) return group.name;
    }
    for (const auto& proxy : directory().proxies) {
        if (proxy.id == *entry) return proxy.name;
    }
    return std::nullopt;
}

// The sentence is returned untranslated. The empty string at the end is reached just for a value
// outside the enumeration.
const char* ruleKillSwitchShortfallSentence(RuleKillSwitchShortfall shortfall) {
    switch (shortfall) {
    case RuleKillSwitchShortfall::filterOff:
        return "The content filter is turned off: while the proxy is not running, this app can still connect.";
    case RuleKillSwitchShortfall::filterMissing:
        return "The content filter is not installed: while the proxy is not running, this app can still connect.";
    case RuleKillSwitchShortfall::unconfirmed:
        return "MuveloCore is not answering: nothing confirms that the content filter holds this app while the proxy is "
               "not running.";
    }
    return "";
}

const char* ruleKillSwitchShortfallName(RuleKillSwitchShortfall shortfall) {
    switch (shortfall) {
    case RuleKillSwitchShortfall::filterOff: return "filterOff";
    case RuleKillSwitchShortfall::filterMissing: return "filterMissing";
    case RuleKillSwitchShortfall::unconfirmed: return "unconfirmed";
    }
    return "";
}

// An unknown state gives no shortfall, just as an enabled filter does, so an empty result does not
// prove that the filter is on.
std::optional<RuleListModel::Shortfall> RuleListModel::filterShortfall() const {
    const auto state = killSwitch_.state();
    if (!state) return std::nullopt;
    switch (*state) {
    case RuleKillSwitchFilter::State::notInstalled: return Shortfall::filterMissing;
    case RuleKillSwitchFilter::State::disabled: return Shortfall::filterOff;
    case RuleKillSwitchFilter::State::unconfirmed: return Shortfall::unconfirmed;
    case RuleKillSwitchFilter::State::enabled: return std::nullopt;
    }
    return std::nullopt;
}

// At least two rules are needed for a move to mean anything. During a search the visible positions
// can differ from those in topLevel_, so a move would hit the wrong rules.
bool RuleListModel::canReorder() const { return topLevel_.size() >= 2 && search_.trimmed().isEmpty(); }

void RuleListModel::setReordering(bool on) {
    // A request that cannot be met is treated as a request to turn the mode off, so it also ends a
    // mode that is no longer possible.
    if (on && !canReorder()) on = false;
    if (on == reordering_) return;
    reordering_ = on;
    emit reorderingChanged();
}

void RuleListModel::moveRules(const std::vector<std::size_t>& offsets, std::size_t destination) {
    if (!canReorder()) return;
    const std::vector<AppRule> moved = movedRuleOrder(topLevel_, offsets, destination);
    try {
        (void)RuleEditingService::saveOrder(moved, context(), editing_);
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to save rule order: ") + error.what());
        emit saveFailed(AppLanguage::localizedForCurrentChoice("The new order of the rules was not saved: %1").arg(QString::fromUtf8(error.what())));
    }
    // The save's notice redraws too; a failed one has put every position back.
    derive();
}

void RuleListModel::setRuleEnabled(const AppRule& rule, bool on) {
    if (rule.isDeleted()) return;
    // The rule is changed in memory before the save, so the old value is needed to put it back
    // when saving fails.
    const bool before = rule.isEnabled();
    rule.setEnabled(on);
    try {
        editing_.save(context());
    } catch (const std::exception& error) {
        rule.setEnabled(before);
        AppLog::data().error("Failed to save rule toggle for " + rule.displayName() + ": " + EditingSaveFailure(error.what()).what());
        // Redraws the switch, which otherwise could keep showing the position the user gave it.
        // Returning afterwards keeps a failed change out of the activity log and the push.
        emit rulesChanged();
        emit saveFailed(AppLanguage::localizedForCurrentChoice(on ? "\u201c%1\u201d was not turned on: %2" : "\u201c%1\u201d was not turned off: %2")
                            .arg(QString::fromStdString(rule.displayName()), QString::fromUtf8(error.what())));
        return;
    }
    editing_.recordActivity(ActivityLogCategory::rule, rulePageActivityTitle(rule, on ? "Enabled" : "Disabled"), std::nullopt);
    (void)editing_.startPush(ExtensionPush::rules(), context());
    emit rulesChanged();
}

std::optional<AppRule> RuleListModel::ruleWithID(const UUID& id) const {
    for (const AppRule& rule : allRules_) {
        if (rule.id() == id && !rule.isDeleted()) return rule;
    }
    return std::nullopt;
}

// Turning the switch off needs nothing from the filter. Turning it on saves at once when the
// filter is in place, first enables the filter when consent was given, and otherwise asks for the
// sheet, leaving the rule unchanged.
void RuleListModel::toggleKillSwitch(const AppRule& rule, bool on) {
    if (!on) {
        setKillSwitch(rule, false);
        return;
    }
    const auto state = killSwitch_.state();
    if (killSwitch_.extensionAvailable() && state) {
        // An unconfirmed filter is the one installed: the rule's mark says it is not confirmed.
        if (*state == RuleKillSwitchFilter::State::enabled || *state == RuleKillSwitchFilter::State::unconfirmed) {
            setKillSwitch(rule, true);
            return;
        }
        if (killSwitch_.hasConsent()) {
            // The answer may come much later, when the rule is deleted or has been read anew. The
            // id is kept instead of the rule and looked up again then; if it is gone, nothing is
            // saved.
            const UUID id = rule.id();
            killSwitch_.enableQuietly([this, alive = alive_, id](std::optional<QString> failure) {
                // Has to come first: the remaining lines use this object, which may have been
                // destroyed meanwhile.
                if (!*alive) return;
                if (failure) {
                    emit killSwitchSheetRequested(id, failure);
                    return;
                }
                if (auto target = ruleWithID(id)) setKillSwitch(*target, true);
            });
            return;
        }
    }
    // Reached when the extension is not available, the state is unknown, or consent is lacking. No
    // failure is passed, which tells this request from the one made after a failed enabling.
    emit killSwitchSheetRequested(rule.id(), std::nullopt);
}

void RuleListModel::setKillSwitch(const AppRule& rule, bool on) {
    if (rule.isDeleted()) return;
    try {
        (void)RuleEditingService::setKillSwitch(rule, on, ChangeOrigin::window, context(), editing_);
    } catch (const std::exception& error) {
        AppLog::data().error("Failed to save the kill switch of " + rule.displayName() + ": " + error.what());
        emit saveFailed(AppLanguage::localizedForCurrentChoice("The kill switch of \u201c%1\u201d was not saved: %2")
                            .arg(QString::fromStdString(rule.displayName()), QString::fromUtf8(error.what())));
    }
    // Sent after a failure as well, so that the switch is drawn from the rule again and not from
    // the user's click.
    emit rulesChanged();
}

std::optional<QString> RuleListModel::deleteMessage(const AppRule& rule) const {
    if (rule.isDeleted()) return std::nullopt;
    const std::int64_t children = childCount(rule);
    const QString name = QString::fromStdString(rule.displayName());
    // A rule with 3 children is announced as "its 3 child rule(s)"; one without gets the shorter
    // question.
    if (showsChildRules() && children >= 1) {
        return AppLanguage::localizedForCurrentChoice(
                   "Are you sure you want to delete the rule for \"%1\" and its %2 child rule(s)? This action cannot be undone.")
            .arg(name)
            .arg(static_cast<qlonglong>(children));
    }
    return AppLanguage::localizedForCurrentChoice("Are you sure you want to delete the rule for \"%1\"? This action cannot be undone.")
        .arg(name);
}

void RuleListModel::deleteRule(const AppRule& rule) {
    if (rule.isDeleted()) return;
    // Taken before the removal, because both failure messages need the name afterwards, when the
    // rule may no longer be fit to read.
    const std::string name = rule.displayName();
    try {
        (void)RuleEditingService::remove(rule, ChangeOrigin::window, context(), editing_);
    } catch (const std::exception& error) {
        AppLog::data().error("Failed to delete rule " + name + ": " + error.what());
        emit saveFailed(AppLanguage::localizedForCurrentChoice("\u201c%1\u201d was not deleted: %2").arg(QString::fromStdString(name), QString::fromUtf8(error.what())));
    }
    // Reads the store again instead of just deriving, since allRules_ still holds the removed
    // rule. After a failure this shows what the store really contains.
    reload();
}

} // namespace muvelo
