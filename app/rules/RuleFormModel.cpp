#include "app/rules/RuleFormModel.h"

#include "app/rules/RuleEditingService.h"
#include "app/rules/RuleTargetResolver.h"
#include "app/rules/SharedBinaryIdentifier.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/window/OutboundSections.h"
#include "shared/filters/StoredRuleFilterValidation.h"
#include "shared/model/BundleIDPrefix.h"

#include <QFileIconProvider>
#include <QFileInfo>

#include <algorithm>

namespace muvelo {

namespace {

bool endsWithApp(const std::string& path) { return path.size() >= 4 && path.compare(path.size() - 4, 4, ".app") == 0; }

std::optional<std::string> nonBlank(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

const char* resolveFailureKey(ResolveFailure::Case failure) {
    switch (failure) {
    case ResolveFailure::Case::notFound: return "Path does not exist";
    case ResolveFailure::Case::unsupportedType: return "Unsupported file type";
    case ResolveFailure::Case::notAProcess: return "This is a library, not a program \u2014 it never runs as its own process";
    }
    return "Unsupported file type";
}

// The outermost app folder holding the path, if any.
std::optional<std::string> enclosingAppFolder(const std::string& path) {
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start && endsWithApp(path.substr(0, end))) return path.substr(0, end);
        start = end + 1;
    }
    return std::nullopt;
}

QIcon fileIcon(const std::string& path) {
    QFileInfo info(QString::fromStdString(path));
    if (!info.exists()) return {};
    return QFileIconProvider().icon(info);
}

} // namespace

RuleFormModel::RuleFormModel(RuleFormEnvironment environment, std::optional<AppRule> editedRule,
                             std::vector<OutboundDirectory::Entry> proxies, std::optional<std::string> initialBundleID,
                             std::optional<std::string> initialAppPath, QObject* parent)
    : QObject(parent), environment_(environment), editedRule_(std::move(editedRule)), proxies_(std::move(proxies)),
      initialBundleID_(std::move(initialBundleID)), initialAppPath_(std::move(initialAppPath)) {}

RuleFormModel::~RuleFormModel() {
    *alive_ = false;
    if (pathTask_) pathTask_->cancel();
}

QString RuleFormModel::text(const char* key) const { return AppLanguage::localizedForCurrentChoice(key); }

void RuleFormModel::loadInitialState() {
    configurations_ = AppConfiguration::fetchAll(environment_.context, true);
    allRules_ = AppRule::fetchAll(environment_.context);
    if (editedRule_) {
        const AppRule& rule = *editedRule_;
        bundleID_ = rule.bundleID();
        appName_ = rule.appName();
        customName_ = rule.customName().value_or("");
        appPath_ = rule.appPath().value_or("");
        appType_ = rule.appType();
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
        offersSpawnedProcessesSwitch_ = stored.appType == AppType::app && !stored.spawnedProcessesInherit;
        killSwitch_ = rule.killSwitch();
        targetHosts_ = rule.targetHosts().value_or("");
        targetPorts_ = rule.targetPorts().value_or("");
        advancedOptionsExpanded_ = !targetHosts_.empty() || !targetPorts_.empty();
        const bool iconless = appType_ == AppType::cli || appType_ == AppType::script || appType_ == AppType::package ||
                              appType_ == AppType::directory;
        if (!iconless && !appPath_.empty()) appIcon_ = fileIcon(appPath_);
        emit pathTextReplaced();
        emit changed();
        return;
    }
    const auto active = std::find_if(configurations_.begin(), configurations_.end(), [](const AppConfiguration& c) { return c.isActive(); });
    if (active != configurations_.end()) {
        selectedConfigIDs_ = {active->id()};
    } else if (!configurations_.empty()) {
        selectedConfigIDs_ = {configurations_.front().id()};
    }
    if (initialBundleID_ && !initialBundleID_->empty()) {
        if (SharedBinaryIdentifier::parse(*initialBundleID_)) {
            applyIdentifier(*initialBundleID_);
        } else if (initialAppPath_ && !initialAppPath_->empty()) {
            resolveChosenPath(enclosingAppFolder(*initialAppPath_).value_or(*initialAppPath_));
        } else {
            applyIdentifier(*initialBundleID_);
        }
    } else if (initialAppPath_ && !initialAppPath_->empty()) {
        // Opened for a path alone (a file chosen before the sheet): resolved as if dropped.
        resolveChosenPath(*initialAppPath_);
    }
    emit changed();
}

std::string RuleFormModel::shownIdentifier() const {
    if (bundleID_.rfind("cli:", 0) == 0) {
        const std::string rest = bundleID_.substr(4);
        if (rest.rfind("/", 0) == 0 || rest == "~" || rest.rfind("~/", 0) == 0) return rest;
    }
    return bundleID_;
}

std::optional<std::string> RuleFormModel::scriptRuntimeLabel() const {
    if (appType_ != AppType::script) return std::nullopt;
    const auto parsed = SharedBinaryIdentifier::parse(bundleID_);
    if (!parsed) return std::nullopt;
    return parsed->runtimeLabel;
}

std::string RuleFormModel::targetBadgeColor() const {
    if (const auto runtime = scriptRuntimeLabel()) {
        if (*runtime == "Node") return "green";
        if (*runtime == "Python") return "blue";
        if (*runtime == "Ruby") return "red";
        return "orange";
    }
    switch (appType_) {
    case AppType::app: return "blue";
    case AppType::cli: return "gray";
    case AppType::script: return "orange";
    case AppType::package: return "purple";
    case AppType::directory: return "teal";
    case AppType::bundlePrefix: return "indigo";
    default: return "secondary";
    }
}

void RuleFormModel::cancelResolution() {
    ++resolution_;
    if (pathTask_) pathTask_->cancel();
    pathTask_.reset();
}

void RuleFormModel::setPathText(const std::string& text) {
    if (text == appPath_) return;
    appPath_ = text;
    cancelResolution();
    if (text.empty()) {
        pathStatus_ = PathStatus::idle;
    } else if (text.find('*') != std::string::npos) {
        applyBundlePrefix(text);
    } else {
        pathStatus_ = PathStatus::resolving;
        startTypedResolution(text);
    }
    emit changed();
}

void RuleFormModel::submitPath() {
    cancelResolution();
    pathStatus_ = appPath_.empty() ? PathStatus::idle : PathStatus::resolving;
    if (appPath_.find('*') != std::string::npos) {
        applyBundlePrefix(appPath_);
    } else if (!appPath_.empty()) {
        resolveChosenPath(appPath_);
    }
    emit changed();
}

void RuleFormModel::applyBundlePrefix(const std::string& typed) {
    try {
        const BundleIDPrefix parsed = BundleIDPrefix::parse(typed);
        bundleID_ = parsed.prefix + "*";
        appName_ = bundleID_;
        appIcon_ = QIcon();
        appType_ = AppType::bundlePrefix;
        versionSuggestion_.reset();
        forgetComponents();
        targetHosts_.clear();
        targetPorts_.clear();
        pathStatus_ = PathStatus::resolved;
        pathMessage_.clear();
    } catch (const BundleIDPrefix::ParseError& error) {
        const char* key = std::visit(
            [](const auto& failure) -> const char* {
                using F = std::decay_t<decltype(failure)>;
                if constexpr (std::is_same_v<F, BundleIDPrefix::ParseError::MatchesEverything>) {
                    return "A lone * matches every app \u2014 set the configuration's default for that";
                } else if constexpr (std::is_same_v<F, BundleIDPrefix::ParseError::WildcardNotLast>) {
                    return "The * goes at the very end, after a dot \u2014 for example com.example.*";
                } else {
                    return "Bundle ID prefix format is invalid \u2014 for example com.example.*";
                }
            },
            error.value());
        pathStatus_ = PathStatus::invalid;
        pathMessage_ = text(key);
    }
}

void RuleFormModel::startTypedResolution(const std::string& path) {
    // Each keystroke cancels the waiting task, so only text left alone for the pause is resolved.
    const std::uint64_t generation = resolution_;
    auto alive = alive_;
    platform::runtime::Clock* clock = &environment_.clock;
    pathTask_ = platform::runtime::Task<void>::spawn(MainActor::current().executor(), [this, alive, generation, clock, path]() -> asio::awaitable<void> {
        const bool waited = co_await platform::runtime::sleepUnlessCancelled(std::chrono::milliseconds(500),
                                                                              platform::runtime::ClockKind::continuous, *clock);
        if (!waited || !*alive || generation != resolution_) co_return;
        startResolution(path, false);
    });
}

void RuleFormModel::startResolution(const std::string& path, bool chosen) {
    if (!chosen && (appType_ == AppType::script || appType_ == AppType::package || appType_ == AppType::directory)) {
        // The target written for these kinds keeps its identity; the field only says it is good.
        pathStatus_ = PathStatus::resolved;
        emit changed();
        return;
    }
    cancelResolution();
    const std::uint64_t generation = resolution_;
    auto alive = alive_;
    AppResolver* resolver = &environment_.resolver;
    pathTask_ = platform::runtime::Task<void>::spawn(MainActor::current().executor(), [this, alive, generation, resolver, path,
                                                                                      chosen]() -> asio::awaitable<void> {
        std::optional<ResolvedApp> resolved;
        std::optional<ResolveFailure::Case> failure;
        try {
            resolved = co_await resolver->resolvePath(path);
        } catch (const ResolveFailure& error) {
            failure = error.failureCase();
        } catch (const std::exception&) {
            // A file that cannot be read is no target either; the row must not stay "resolving".
            failure = ResolveFailure::Case::unsupportedType;
        }
        // A cancelled resolution writes nothing.
        if (!*alive || generation != resolution_) co_return;
        pathTask_.reset();
        if (resolved) {
            pathStatus_ = PathStatus::resolved;
            pathMessage_.clear();
            applyResolvedTarget(*resolved);
            if (isAddMode() && endsWithApp(path)) scanComponents(path);
        } else if (!chosen || appPath_ == path) {
            pathStatus_ = PathStatus::invalid;
            pathMessage_ = text(resolveFailureKey(*failure));
        } else {
            if (pathStatus_ == PathStatus::resolving) startResolution(appPath_, false);
            raiseError(text(resolveFailureKey(*failure)));
        }
        emit changed();
    });
}

void RuleFormModel::resolveChosenPath(const std::string& path) { startResolution(path, true); }

void RuleFormModel::applyResolvedTarget(const ResolvedApp& app) {
    bundleID_ = app.bundleID;
    appName_ = app.name;
    appIcon_ = app.icon;
    appType_ = RuleTargetResolver::appType(app.type);
    if (appType_ == AppType::app || appType_ == AppType::directory || app.path.empty()) {
        versionSuggestion_.reset();
    } else {
        versionSuggestion_ = VersionedPathSuggestion::suggest(app.path);
    }
    forgetComponents();
    if (app.path != appPath_) {
        // The field now shows the target's path; as with any change of its text it is looked at again
        // after the pause.
        const PathStatus status = pathStatus_;
        setPathText(app.path);
        if (app.path.empty()) pathStatus_ = status;
        emit pathTextReplaced();
    }
}

void RuleFormModel::applyIdentifier(const std::string& identifier) {
    const auto app = environment_.resolver.resolveCached(identifier);
    if (!app) {
        bundleID_ = identifier;
        emit changed();
        return;
    }
    applyResolvedTarget(*app);
    if (endsWithApp(app->path)) scanComponents(app->path);
    emit changed();
}

void RuleFormModel::forgetComponents() {
    ++scan_;
    scannedComponents_.clear();
    scanCompleted_ = false;
    // A scan still running was for the earlier target; its result is dropped.
    isScanning_ = false;
}

void RuleFormModel::scanComponents(const std::string& path) {
    const std::uint64_t generation = ++scan_;
    isScanning_ = true;
    scanCompleted_ = false;
    scannedComponents_.clear();
    auto alive = alive_;
    RuleComponentScanning* scanner = &environment_.components;
    (void)platform::runtime::Task<void>::spawn(MainActor::current().executor(), [this, alive, generation, scanner, path]() -> asio::awaitable<void> {
        std::vector<ComponentScanner::ScannedComponent> found = co_await scanner->scan(path);
        if (!*alive || generation != scan_) co_return;
        scannedComponents_ = std::move(found);
        isScanning_ = false;
        scanCompleted_ = true;
        emit changed();
    });
    emit changed();
}

void RuleFormModel::clearTarget() {
    bundleID_.clear();
    appName_.clear();
    customName_.clear();
    appIcon_ = QIcon();
    appType_ = AppType::unknown;
    forgetComponents();
    versionSuggestion_.reset();
    setPathText("");
    pathStatus_ = PathStatus::idle;
    pathMessage_.clear();
    emit pathTextReplaced();
    emit changed();
}

void RuleFormModel::setCustomName(const std::string& name) {
    if (name == customName_) return;
    customName_ = name;
    emit changed();
}

void RuleFormModel::useSuggestedPath() {
    if (!versionSuggestion_ || !versionSuggestion_->replacement) return;
    const std::string path = versionSuggestion_->replacement->path;
    cancelResolution();
    const std::uint64_t generation = resolution_;
    auto alive = alive_;
    AppResolver* resolver = &environment_.resolver;
    pathTask_ = platform::runtime::Task<void>::spawn(MainActor::current().executor(), [this, alive, generation, resolver, path]() -> asio::awaitable<void> {
        std::optional<ResolvedApp> resolved;
        try {
            resolved = co_await resolver->resolvePath(path);
        } catch (const ResolveFailure&) {
        }
        // A path that no longer resolves changes nothing and is not reported.
        if (!resolved || !*alive || generation != resolution_) co_return;
        pathTask_.reset();
        pathStatus_ = PathStatus::resolved;
        pathMessage_.clear();
        applyResolvedTarget(*resolved);
        emit changed();
    });
}

void RuleFormModel::setProxyMode(ProxyMode mode) {
    if (mode == proxyMode_) return;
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
    if (!on || !filter) {
        killSwitch_ = on;
        emit changed();
        return;
    }
    const auto state = filter->state();
    if (filter->extensionAvailable() && state) {
        if (*state == RuleKillSwitchFilter::State::enabled) {
            killSwitch_ = true;
            emit changed();
            return;
        }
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
    emit changed();
    emit killSwitchSheetRequested(std::nullopt);
}

std::optional<RuleFormModel::KillSwitchShortfall> RuleFormModel::killSwitchShortfall() const {
    if (!killSwitchIsOn() || !environment_.killSwitchFilter) return std::nullopt;
    const auto state = environment_.killSwitchFilter->state();
    if (!state) return std::nullopt;
    switch (*state) {
    case RuleKillSwitchFilter::State::notInstalled: return KillSwitchShortfall::filterMissing;
    case RuleKillSwitchFilter::State::disabled: return KillSwitchShortfall::filterOff;
    case RuleKillSwitchFilter::State::enabled: return std::nullopt;
    }
    return std::nullopt;
}

void RuleFormModel::fixKillSwitch() { emit killSwitchSheetRequested(std::nullopt); }

void RuleFormModel::killSwitchInstalled() {
    killSwitch_ = true;
    emit changed();
}

std::vector<std::vector<OutboundDirectory::Entry>> RuleFormModel::proxySections() const {
    return joinedSections(partitionedByKind(proxies_));
}

void RuleFormModel::toggleConfiguration(const UUID& id) {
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

std::vector<ComponentScanner::ScannedComponent> RuleFormModel::childComponents() const {
    std::vector<ComponentScanner::ScannedComponent> children;
    for (const auto& component : scannedComponents_) {
        if (component.type != ComponentScanner::ComponentType::mainApp) children.push_back(component);
    }
    return children;
}

RuleDraft RuleFormModel::makeDraft() const {
    RuleDraft draft;
    draft.bundleID = bundleID_;
    draft.appName = appName_;
    draft.customName = customName_;
    draft.appPath = appPath_;
    draft.appType = appType_;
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
    if (!isAddMode() || configurations_.size() <= 1) return true;
    return !selectedConfigIDs_.empty();
}

std::set<UUID> RuleFormModel::targetConfigurationIDs() const {
    if (!selectedConfigIDs_.empty()) return selectedConfigIDs_;
    if (const auto active = RuleEditingService::activeConfigurationID(configurations_)) return {*active};
    return {};
}

RuleConflictReport RuleFormModel::conflictReport() const {
    std::optional<std::set<UUID>> scope;
    std::optional<UUID> leaving;
    if (isAddMode()) {
        if (!selectedConfigIDs_.empty()) scope = selectedConfigIDs_;
    } else {
        if (const auto configuration = editedRule_->configurationID()) scope = std::set<UUID>{*configuration};
        leaving = editedRule_->id();
    }
    std::optional<std::string> path;
    if (appType_ != AppType::bundlePrefix && !appPath_.empty()) path = appPath_;
    return RuleConflictReport::detect(bundleID_, path, allRules_, scope, leaving);
}

RuleFormModel::ConflictRow RuleFormModel::conflictRow() const {
    if (pathStatus_ != PathStatus::resolved || bundleID_.empty()) return ConflictRow::none;
    const RuleConflictReport report = conflictReport();
    if (!report.hard.empty()) return ConflictRow::hard;
    if (!report.soft.empty()) return ConflictRow::soft;
    return ConflictRow::none;
}

QString RuleFormModel::conflictText() const {
    const ConflictRow row = conflictRow();
    if (row == ConflictRow::none) return {};
    const RuleConflictReport report = conflictReport();
    if (row == ConflictRow::hard) {
        std::vector<std::string> identifiers;
        for (const auto& entry : report.hard) identifiers.push_back(entry.identifier);
        return RuleConflictReport::conflictMessage(identifiers, AppLanguage::currentChoice());
    }
    if (report.soft.size() == 1) {
        return text("Path overlaps with \"%1\" \u2014 higher-priority rule wins").arg(QString::fromStdString(report.soft.front().identifier));
    }
    std::string joined = report.soft[0].identifier + ", " + report.soft[1].identifier;
    if (report.soft.size() >= 3) joined += "...";
    return text("Path overlaps with %1 rules: %2").arg(static_cast<qlonglong>(report.soft.size())).arg(QString::fromStdString(joined));
}

QString RuleFormModel::saveButtonTitle() const {
    if (!isAddMode()) return text("Save");
    const std::size_t children = childComponents().size();
    if (children > 0 && environment_.showChildRulesUI) return text("Create %1 Rules").arg(static_cast<qlonglong>(children + 1));
    return text("Create Rule");
}

bool RuleFormModel::isSaveDisabled() const {
    if (makeDraft().validationProblem()) return true;
    if (!hasConfigurationChoice()) return true;
    if (isScanning_) return true;
    if (!conflictReport().hard.empty()) return true;
    return pathStatus_ == PathStatus::invalid || pathStatus_ == PathStatus::resolving;
}

void RuleFormModel::save() {
    if (makeDraft().validationProblem() || !hasConfigurationChoice()) {
        raiseError(text("Please fill in all required fields"));
        return;
    }
    try {
        if (editedRule_) {
            (void)RuleEditingService::update(*editedRule_, makeDraft(), ChangeOrigin::window, environment_.context, environment_.editing);
        } else {
            (void)RuleEditingService::create(makeDraft(), targetConfigurationIDs(), scannedComponents_, ChangeOrigin::window,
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
        raiseError(QString::fromUtf8(error.what()));
        return;
    }
    emit closeRequested();
}

void RuleFormModel::raiseError(const QString& message) {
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
