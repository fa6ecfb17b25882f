/*
 * Keeps the state of a rule being added or edited, and works out from it what the sheet shows and
 * whether it may save. Setters store a value and emit changed(), so that a listener can ask the
 * reads anew. The conflict reads go through conflictReport(), which returns its last answer, makes
 * a new one in place, or hands a long check to the background executor and announces the result
 * with another changed(). save() turns the same fields into a RuleDraft for RuleEditingService.
 * loadInitialState() has to come first, as it fetches the configurations and the stored rules that
 * conflicts are checked against.
 */
#include "app/rules/RuleFormModel.h"

#include "app/rules/RuleEditingService.h"
#include "app/rules/RulePaths.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/window/OutboundSections.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/filters/StoredRuleFilterValidation.h"

#include <algorithm>

namespace muvelo {

namespace {

// Trims spaces, tabs and line ends: " 80 \n" gives "80". Text made of nothing else gives none, so
// a blank filter field counts as absent, not as malformed.
std::optional<std::string> nonBlank(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace

// isAddMode() is called while target_ is being built. That works because editedRule_ is declared
// before target_ and so already holds its value; the order of the members in the class matters
// here.
RuleFormModel::RuleFormModel(RuleFormEnvironment environment, std::optional<AppRule> editedRule,
                             std::vector<OutboundDirectory::Entry> proxies, std::optional<std::string> initialBundleID,
                             std::optional<std::string> initialAppPath, QObject* parent)
    : QObject(parent), environment_(environment), editedRule_(std::move(editedRule)), proxies_(std::move(proxies)),
      initialBundleID_(std::move(initialBundleID)), initialAppPath_(std::move(initialAppPath)),
      target_(environment_.resolver, environment_.components, environment_.clock, isAddMode(), *this) {
    // The warning under the switch follows the filter while the sheet is open.
    if (environment_.killSwitchFilter) filterFollow_ = environment_.killSwitchFilter->followState([this] { emit changed(); });
}

// Callbacks and tasks still under way hold their own copy of this flag and test it before they
// touch the form, so an answer that comes after this point is dropped.
RuleFormModel::~RuleFormModel() { *alive_ = false; }

// The filter fields are not shown for a prefix target, yet makeDraft() copies them whatever the
// target is. Text left in them would be stored unseen.
void RuleFormModel::targetBecamePrefix() {
    targetHosts_.clear();
    targetPorts_.clear();
}

QString RuleFormModel::text(const char* key) const { return AppLanguage::localizedForCurrentChoice(key); }

void RuleFormModel::loadInitialState() {
    configurations_ = AppConfiguration::fetchAll(environment_.context, true);
    const std::vector<AppRule> rules = AppRule::fetchAll(environment_.context);
    auto candidates = std::make_shared<std::vector<RuleConflictReport::Candidate>>(RuleConflictReport::candidates(rules));
    // Counted once here, so conflictReport() can decide where to run a check without walking the
    // list on each read.
    candidatePaths_ = std::size_t(std::count_if(candidates->begin(), candidates->end(), [](const auto& c) { return c.path && !c.path->empty(); }));
    conflictCandidates_ = std::move(candidates);
    // The candidates are new, and a report made from the former ones would otherwise be returned
    // for an equal question.
    lastConflictReport_.reset();
    wantedConflictCheck_.reset();
    if (editedRule_) {
        const AppRule& rule = *editedRule_;
        target_.load(rule);
        const OutboundReference outbound = rule.outboundReference();
        if (outbound.isBlock()) {
            proxyMode_ = ProxyMode::block;
        } else if (outbound.isDirect()) {
            proxyMode_ = ProxyMode::direct;
        } else {
            proxyMode_ = ProxyMode::proxy;
            selectedProxyID_ = outbound.entryID();
        }
        isEnabled_ = rule.isEnabled();
        spawnedProcessesInherit_ = rule.spawnedProcessesInherit();
        const RuleDraft stored = RuleDraft::from(rule);
        // Set at load and not touched afterwards: the switch is offered for an app rule stored
        // with inheritance off, and it stays in view when the user turns it on.
        offersSpawnedProcessesSwitch_ = stored.appType == AppType::app && !stored.spawnedProcessesInherit;
        killSwitch_ = rule.killSwitch();
        targetHosts_ = rule.targetHosts().value_or("");
        targetPorts_ = rule.targetPorts().value_or("");
        // A rule that already has a filter opens with the section unfolded, so the filter is seen.
        advancedOptionsExpanded_ = !targetHosts_.empty() || !targetPorts_.empty();
        emit pathTextReplaced();
        emit changed();
        // An edited rule leaves selectedConfigIDs_ empty. Its conflicts are scoped by its own
        // configuration, and save() passes no configurations to update().
        return;
    }
    // A new rule starts in the active configuration, else in the first one; with no configurations
    // the selection stays empty.
    const auto active = std::find_if(configurations_.begin(), configurations_.end(), [](const AppConfiguration& c) { return c.isActive(); });
    if (active != configurations_.end()) {
        selectedConfigIDs_ = {active->id()};
    } else if (!configurations_.empty()) {
        selectedConfigIDs_ = {configurations_.front().id()};
    }
    target_.start(initialBundleID_, initialAppPath_);
    emit changed();
}

void RuleFormModel::setProxyMode(ProxyMode mode) {
    // An unchanged value emits nothing, so a widget that writes back what it was just shown starts
    // no round of further changes. The same test in the setters below does likewise.
    if (mode == proxyMode_) return;
    // The chosen proxy and the kill switch flag stay as they were, so going to direct and back
    // restores both; killSwitchIsOn() reads off in between.
    proxyMode_ = mode;
    emit changed();
}

void RuleFormModel::setSelectedProxyID(std::optional<UUID> id) {
    if (id == selectedProxyID_) return;
    selectedProxyID_ = id;
    emit changed();
}

void RuleFormModel::setSpawnedProcessesInherit(bool on) {
    if (on == spawnedProcessesInherit_) return;
    spawnedProcessesInherit_ = on;
    emit changed();
}

void RuleFormModel::setKillSwitch(bool on) {
    if (proxyMode_ == ProxyMode::direct) return;
    RuleKillSwitchFilter* filter = environment_.killSwitchFilter;
    // Turning the switch off needs nothing from the filter, and without a filter object there is
    // nothing to wait for.
    if (!on || !filter) {
        killSwitch_ = on;
        emit changed();
        return;
    }
    const auto state = filter->state();
    if (filter->extensionAvailable() && state) {
        // An unconfirmed filter does not hold the switch back; killSwitchShortfall() then reports
        // the doubt as a warning.
        if (*state == RuleKillSwitchFilter::State::enabled || *state == RuleKillSwitchFilter::State::unconfirmed) {
            killSwitch_ = true;
            emit changed();
            return;
        }
        // Left here are a filter that is missing and one that is disabled. With consent given
        // earlier both are put right without the sheet, which then opens only if that fails.
        if (filter->hasConsent()) {
            // The switch stays off until the filter is in effect.
            emit changed();
            // Its answer reaches a form still open only.
            filter->enableQuietly([this, alive = alive_](std::optional<QString> failure) {
                if (!*alive) return;
                if (failure) emit killSwitchSheetRequested(failure);
                else killSwitchInstalled();
            });
            return;
        }
    }
    // Reached when the extension is unavailable, the state is unknown, or the filter is missing or
    // disabled without consent. killSwitch_ has not changed, but a widget that has already flipped
    // needs the signal to read the model's value again.
    emit changed();
    emit killSwitchSheetRequested(std::nullopt);
}

std::optional<RuleFormModel::KillSwitchShortfall> RuleFormModel::killSwitchShortfall() const {
    if (!killSwitchIsOn() || !environment_.killSwitchFilter) return std::nullopt;
    const auto state = environment_.killSwitchFilter->state();
    // An unknown state gives no warning, since nothing can be said about the filter yet.
    if (!state) return std::nullopt;
    switch (*state) {
    case RuleKillSwitchFilter::State::notInstalled: return KillSwitchShortfall::filterMissing;
    case RuleKillSwitchFilter::State::disabled: return KillSwitchShortfall::filterOff;
    case RuleKillSwitchFilter::State::unconfirmed: return KillSwitchShortfall::unconfirmed;
    case RuleKillSwitchFilter::State::enabled: return std::nullopt;
    }
    return std::nullopt;
}

void RuleFormModel::fixKillSwitch() {
    // An unconfirmed filter calls for another look at its state, not for an install.
    if (killSwitchShortfall() == KillSwitchShortfall::unconfirmed) {
        environment_.killSwitchFilter->readAgain();
        return;
    }
    emit killSwitchSheetRequested(std::nullopt);
}

// Does not look at the action: if the user went to direct while the filter was being enabled, the
// flag is kept and takes effect once another action is chosen.
void RuleFormModel::killSwitchInstalled() {
    killSwitch_ = true;
    emit changed();
}

std::vector<std::vector<OutboundDirectory::Entry>> RuleFormModel::proxySections() const {
    return joinedSections(partitionedByKind(proxies_));
}

void RuleFormModel::toggleConfiguration(const UUID& id) {
    // erase() returns how many it removed, so 0 means the configuration was not selected and is
    // added now. The last one may be removed too; hasConfigurationChoice() then blocks the save if
    // there are two or more to choose from.
    if (!selectedConfigIDs_.erase(id)) selectedConfigIDs_.insert(id);
    emit changed();
}

void RuleFormModel::setAdvancedOptionsExpanded(bool expanded) {
    if (expanded == advancedOptionsExpanded_) return;
    advancedOptionsExpanded_ = expanded;
    emit changed();
}

void RuleFormModel::setTargetHosts(const std::string& text) {
    if (text == targetHosts_) return;
    targetHosts_ = text;
    emit changed();
}

void RuleFormModel::setTargetPorts(const std::string& text) {
    if (text == targetPorts_) return;
    targetPorts_ = text;
    emit changed();
}

// Each filter field is validated with the other one left out, so a mistake in the ports does not
// mark the hosts, and the reverse.
bool RuleFormModel::hostsAreMalformed() const {
    const auto hosts = nonBlank(targetHosts_);
    return hosts && !StoredRuleFilterValidation::validate(*hosts, std::nullopt).isValid();
}

bool RuleFormModel::portsAreMalformed() const {
    const auto ports = nonBlank(targetPorts_);
    return ports && !StoredRuleFilterValidation::validate(std::nullopt, *ports).isValid();
}

bool RuleFormModel::hasFilterText() const { return nonBlank(targetHosts_) || nonBlank(targetPorts_); }

bool RuleFormModel::showsDNSNote() const { return nonBlank(targetHosts_).has_value(); }

// Both isSaveDisabled() and save() build their draft here, so what is checked and what is stored
// follow the same fields. The texts go in as typed, untrimmed, and the proxy's id goes in whatever
// the action is.
RuleDraft RuleFormModel::makeDraft() const {
    RuleDraft draft;
    draft.bundleID = target_.bundleID();
    draft.appName = target_.appName();
    draft.customName = target_.customName();
    draft.appPath = target_.appPath();
    draft.appType = target_.appType();
    draft.isEnabled = isEnabled_;
    draft.proxyMode = proxyMode_;
    draft.targetProxyID = selectedProxyID_;
    draft.spawnedProcessesInherit = spawnedProcessesInherit_;
    draft.killSwitch = killSwitch_;
    draft.targetHosts = targetHosts_;
    draft.targetPorts = targetPorts_;
    return draft;
}

bool RuleFormModel::hasConfigurationChoice() const {
    // With one configuration or none the card to choose from is not shown, so an empty selection
    // must not block the save.
    if (!isAddMode() || configurations_.size() <= 1) return true;
    return !selectedConfigIDs_.empty();
}

// An empty selection falls back to the active configuration; the set is empty only if there is
// none either.
std::set<UUID> RuleFormModel::targetConfigurationIDs() const {
    if (!selectedConfigIDs_.empty()) return selectedConfigIDs_;
    if (const auto active = RuleEditingService::activeConfigurationID(configurations_)) return {*active};
    return {};
}

// This is both the input of a conflict check and the key its report is kept under. Whatever else
// of the form a check comes to depend on must be added here, or an outdated report would pass for
// a current one.
RuleFormModel::ConflictQuestion RuleFormModel::conflictQuestion() const {
    std::optional<std::set<UUID>> scope;
    std::optional<UUID> leaving;
    if (isAddMode()) {
        if (!selectedConfigIDs_.empty()) scope = selectedConfigIDs_;
    } else {
        if (const auto configuration = editedRule_->configurationID()) scope = std::set<UUID>{*configuration};
        // The edited rule's id goes along so that the check can tell the rule from the others.
        leaving = editedRule_->id();
    }
    std::optional<std::string> path;
    // A prefix stands for no single file, so its question carries no path and is answered in
    // place.
    if (target_.appType() != AppType::bundlePrefix && !target_.appPath().empty()) path = target_.appPath();
    return ConflictQuestion{target_.bundleID(), std::move(path), std::move(scope), leaving};
}

std::optional<RuleConflictReport> RuleFormModel::conflictReport() const {
    ConflictQuestion question = conflictQuestion();
    if (lastConflictReport_ && lastConflictReport_->first == question) return lastConflictReport_->second;
    // Only paths cost: each stored one is resolved on the disk. From this many on, the check would hold
    // the window for milliseconds a keystroke.
    constexpr std::size_t pathsCheckedInPlace = 256;
    // Looking at a desktop entry may read every entry of the desktop, once a minute.
    const bool readsEntries = question.path && rulepaths::lowered(rulepaths::extension(*question.path)) == "desktop" &&
                              environment_.desktopEntries != nullptr;
    // With 255 stored paths the check runs in place, with 256 it leaves the main thread. Without a
    // background executor it runs in place in either case.
    if (question.path && (candidatePaths_ >= pathsCheckedInPlace || readsEntries) && environment_.background) {
        checkConflictsOffTheMainThread(std::move(question));
        return std::nullopt;
    }
    // This answer is newer than any check wanted before. Were the wish kept, a running check could
    // still act on it and replace this report with one for an older form.
    wantedConflictCheck_.reset();
    RuleConflictReport report = RuleConflictReport::detect(question.identifier, question.path, *conflictCandidates_, question.scope,
                                                           question.leaving, environment_.desktopEntries);
    lastConflictReport_.emplace(std::move(question), report);
    return report;
}

void RuleFormModel::checkConflictsOffTheMainThread(ConflictQuestion question) const {
    // Replaces any earlier wish: if a, b and c are asked in turn while the check of a runs, the
    // report on a is dropped, c is checked next and b never is.
    wantedConflictCheck_ = question;
    // The running check, once done, starts the one wanted then.
    if (conflictCheckRunning_) return;
    conflictCheckRunning_ = true;
    auto alive = alive_;
    // The shared pointer keeps this list alive for the check even if the form closes or loads a
    // new one meanwhile.
    auto candidates = conflictCandidates_;
    asio::any_io_executor background = environment_.background;
    platform::system::DesktopEntryIndex* entries = environment_.desktopEntries;
    (void)platform::runtime::Task<void>::spawn(
        MainActor::current().executor(), [this, alive, candidates, background, entries, question]() -> asio::awaitable<void> {
            auto detect = [candidates, question, entries]() -> asio::awaitable<RuleConflictReport> {
                co_return RuleConflictReport::detect(question.identifier, question.path, *candidates, question.scope, question.leaving,
                                                     entries);
            };
            RuleConflictReport report = co_await platform::runtime::runOn(platform::runtime::makeStrand(background), detect);
            // The form may have gone during the wait, so this test comes before any member is
            // touched.
            if (!*alive) co_return;
            // Cleared before the restart below, which would otherwise return at once and leave the
            // wanted question unchecked.
            conflictCheckRunning_ = false;
            if (!wantedConflictCheck_) co_return;
            if (!(*wantedConflictCheck_ == question)) {
                // The form changed meanwhile: this report is dropped and the latest form's checked.
                checkConflictsOffTheMainThread(*wantedConflictCheck_);
                co_return;
            }
            wantedConflictCheck_.reset();
            // Stored before changed() goes out: the reads it sets off then find the report instead
            // of starting the same check again.
            lastConflictReport_.emplace(question, std::move(report));
            // Asked from the form's reads, which are const; what changed is the form as shown.
            emit const_cast<RuleFormModel*>(this)->changed();
        });
}

std::optional<DesktopEntryReach> RuleFormModel::entryReach() const {
    // A path still being typed or resolved starts no check from here.
    if (target_.pathStatus() != PathStatus::resolved || target_.bundleID().empty()) return std::nullopt;
    const std::optional<RuleConflictReport> report = conflictReport();
    return report ? report->reach : std::nullopt;
}

bool RuleFormModel::entryMissesItsProgram() const {
    const std::optional<DesktopEntryReach> reach = entryReach();
    // An unknown reach, as while a check runs, does not count as a miss.
    return reach && !reach->namesItsProgram();
}

void RuleFormModel::useEntryAlternative() {
    const std::optional<DesktopEntryReach> reach = entryReach();
    // Only a new rule may be pointed elsewhere this way. The reach is a local copy, so the
    // alternative's text stays valid while the target changes.
    if (!isAddMode() || !reach || !reach->alternative) return;
    target_.resolveChosenPath(*reach->alternative);
}

RuleFormModel::ConflictRow RuleFormModel::conflictRow() const {
    if (target_.pathStatus() != PathStatus::resolved || target_.bundleID().empty()) return ConflictRow::none;
    const std::optional<RuleConflictReport> report = conflictReport();
    if (!report) return ConflictRow::none;
    // A new rule for an entry that names no program of its own would show a route no traffic takes.
    const bool misses = report->reach && !report->reach->namesItsProgram();
    // For an edited rule the same miss is only a soft warning. isSaveDisabled() draws the line in
    // the same place, so the row and the button agree.
    if (!report->hard.empty() || (misses && isAddMode())) return ConflictRow::hard;
    if (!report->soft.empty() || !report->hiding.empty() || !report->hidden.empty() || misses) return ConflictRow::soft;
    return ConflictRow::none;
}

QString RuleFormModel::conflictText() const {
    const ConflictRow row = conflictRow();
    if (row == ConflictRow::none) return {};
    // A row other than none means conflictRow() has just had a report for this same form, so there
    // is one to read here.
    const RuleConflictReport report = *conflictReport();
    const auto quoted = [](const RuleConflictReport::Entry& entry) { return QString::fromStdString(entry.name); };
    const bool misses = report.reach && !report.reach->namesItsProgram();
    if (row == ConflictRow::hard) {
        // Without hard entries, only a missed program can have made the row hard.
        if (report.hard.empty()) return text("Muvelo can't tell this app's traffic by its desktop entry");
        std::vector<std::string> identifiers;
        for (const auto& entry : report.hard) identifiers.push_back(entry.identifier);
        return RuleConflictReport::conflictMessage(identifiers, AppLanguage::currentChoice());
    }
    // Several soft reasons may hold at once and the row has room for one, so the order of these
    // tests is their precedence.
    if (misses) return text("Muvelo can't tell this app's traffic by its desktop entry");
    if (!report.hiding.empty()) {
        return text("\u201C%1\u201D comes first for this app's program: it decides the traffic, not this rule")
            .arg(quoted(report.hiding.front()));
    }
    if (!report.hidden.empty()) {
        return text("This rule comes first for the program of \u201C%1\u201D: it decides that app's traffic")
            .arg(quoted(report.hidden.front()));
    }
    if (report.soft.size() == 1) {
        return text("Path overlaps with \"%1\" \u2014 higher-priority rule wins").arg(QString::fromStdString(report.soft.front().identifier));
    }
    // The row is soft and the other reasons are ruled out, so the list is not empty; one entry was
    // handled above, so at least two remain. Three entries a, b and c give the count 3 and the
    // text "a, b...".
    std::string joined = report.soft[0].identifier + ", " + report.soft[1].identifier;
    if (report.soft.size() >= 3) joined += "...";
    return text("Path overlaps with %1 rules: %2").arg(static_cast<qlonglong>(report.soft.size())).arg(QString::fromStdString(joined));
}

QString RuleFormModel::saveButtonTitle() const {
    if (!isAddMode()) return text("Save");
    const std::size_t children = childComponents().size();
    // The one added is the target's own rule: three components make "Create 4 Rules".
    if (children > 0 && showsChildComponents()) return text("Create %1 Rules").arg(static_cast<qlonglong>(children + 1));
    return text("Create Rule");
}

// The tests that need only the form's fields come first, as the report may have to resolve every
// stored path.
bool RuleFormModel::isSaveDisabled() const {
    if (makeDraft().validationProblem()) return true;
    if (!hasConfigurationChoice()) return true;
    if (target_.isScanning()) return true;
    // Before the report: a path still being looked at needs none.
    if (target_.pathStatus() == PathStatus::invalid || target_.pathStatus() == PathStatus::resolving) return true;
    const std::optional<RuleConflictReport> report = conflictReport();
    // No report yet means a check is still running. The button stays off until its changed() has
    // this asked again.
    return !report || !report->hard.empty() || (isAddMode() && report->reach && !report->reach->namesItsProgram());
}

void RuleFormModel::save() {
    // Tested here too, so a save that does not come from the button still gets an error in place
    // of an incomplete rule.
    if (makeDraft().validationProblem() || !hasConfigurationChoice()) {
        raiseError(text("Please fill in all required fields"));
        return;
    }
    try {
        if (editedRule_) {
            (void)RuleEditingService::update(*editedRule_, makeDraft(), ChangeOrigin::window, environment_.context, environment_.editing);
        } else {
            (void)RuleEditingService::create(makeDraft(), targetConfigurationIDs(), target_.scannedComponents(), ChangeOrigin::window,
                                             environment_.context, environment_.editing);
        }
    } catch (const EditingSaveFailure& failure) {
        // The sheet stays open with every field as it was, so the user can try again.
        raiseError(QString::fromStdString(failure.reason));
        return;
    } catch (const RuleEditingService::Failure& failure) {
        raiseError(failure.message(AppLanguage::currentChoice()));
        return;
    } catch (const std::exception& error) {
        // Handlers are tried in order, so this general one has to stay last for the two above to
        // give their own messages.
        raiseError(QString::fromUtf8(error.what()));
        return;
    }
    // Reached only once the rule is stored, since each failure above returns with the sheet open.
    emit closeRequested();
}

void RuleFormModel::raiseError(const QString& message) {
    // The message and the flag are set before the signals, so a handler of errorRaised() reads the
    // new text.
    errorMessage_ = message;
    showingError_ = true;
    emit errorRaised();
    emit changed();
}

void RuleFormModel::dismissError() {
    showingError_ = false;
    emit changed();
}

} // namespace muvelo
