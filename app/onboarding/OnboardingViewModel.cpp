/*
 * Carries out the wizard's moves and saves. A save turns the form fields into a draft for an
 * editing service; success leads to next(), while failure sets the error text and leaves the step
 * on screen. The coroutines wait for a preflight or a path lookup, and afterwards check through a
 * QPointer that the object still exists before touching its members. createdProxy_ and
 * createdRule_ link the steps: the rule routes through the first, and both decide whether a later
 * save updates or creates.
 */
#include "app/onboarding/OnboardingViewModel.h"

#include "app/configuration/ConfigurationDraft.h"
#include "app/configuration/ConfigurationEditingService.h"
#include "app/entities/AppConfiguration.h"
#include "app/proxies/ProxyDraftStorage.h"
#include "app/proxies/ProxyPageEntry.h"
#include "app/rules/RuleDraft.h"
#include "app/rules/RuleEditingService.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/AppLog.h"

#include <QPointer>

#include <charconv>
#include <set>
#include <utility>
#include <variant>

namespace muvelo {

namespace {

constexpr const char* invalidProxyInputText = "Please fill in all required fields with valid values";

// A whole decimal number with an optional sign and nothing else; none otherwise.
std::optional<std::int64_t> wizardPortNumber(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    // One sign is taken off by hand, because from_chars accepts a minus but no plus: "+80" gives
    // 80.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // Stops a second sign before from_chars sees it: "--5" leaves "-5" here, which would otherwise
    // be read as -5 and negated to 5. A space fails too, so " 80" gives none.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // More digits than 64 bits can hold end here as a range error, so the result is none, not a
    // wrapped number.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // The port range is not checked here: "70000" gives 70000 and "-1" gives -1.
    return negative ? -value : value;
}

std::string wizardResolveFailureText(const ResolveFailure& failure) {
    switch (failure.failureCase()) {
    case ResolveFailure::Case::notFound: return "Path does not exist";
    case ResolveFailure::Case::unsupportedType: return "Unsupported file type";
    case ResolveFailure::Case::notAProcess: return "This is a library, not a program — it never runs as its own process";
    }
    return "Unsupported file type";
}

std::string wizardRuleFailureText(const RuleEditingService::Failure& failure) {
    switch (failure.failureCase()) {
    case RuleEditingService::Failure::Case::invalid: return "Please fill in all required fields";
    case RuleEditingService::Failure::Case::noConfiguration: return "No active configuration found";
    case RuleEditingService::Failure::Case::conflict: break;
    }
    return failure.message(AppLanguage::english).toStdString();
}

bool wizardIsBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

OnboardingViewModel::OnboardingViewModel(OnboardingDependencies& dependencies, OnboardingBackupRestore& restore, QObject* parent)
    : QObject(parent), dependencies_(dependencies), restore_(restore) {}

// ---- Navigation ----

void OnboardingViewModel::setCurrentStep(OnboardingStep step) {
    currentStep_ = step;
    // The install sheet belongs to the rule step, so leaving that step closes it; otherwise it
    // would still be marked as showing on another page.
    if (step != OnboardingStep::addRule) showingKillSwitchInstall_ = false;
    emit changed();
}

// The direction is worked out while currentStep_ is still the step being left, and announced
// before the step changes, so a listener reacting to the new step already has it. From setupMethod
// (2) to startProxy (6) is forward; to the same or a lower step is not.
void OnboardingViewModel::goTo(OnboardingStep target) {
    stepHistory_.push_back(currentStep_);
    isGoingForward_ = rawValue(currentStep_) < rawValue(target);
    emit changed();
    setCurrentStep(target);
}

void OnboardingViewModel::next() {
    if (auto following = nextStep(currentStep_)) goTo(*following);
}

// Uses setCurrentStep() rather than goTo(), which would push the step being left and make repeated
// Backs swing between two pages. After a jump from setupMethod to startProxy, Back returns
// straight to setupMethod.
void OnboardingViewModel::back() {
    if (stepHistory_.empty()) return;
    const OnboardingStep previous = stepHistory_.back();
    stepHistory_.pop_back();
    isGoingForward_ = false;
    emit changed();
    setCurrentStep(previous);
}

// ---- Plain fields ----

void OnboardingViewModel::setProxyName(std::string value) { proxyName_ = std::move(value); emit changed(); }
void OnboardingViewModel::setProxyType(ProxyType value) { proxyType_ = value; emit changed(); }
void OnboardingViewModel::setProxyHost(std::string value) { proxyHost_ = std::move(value); emit changed(); }
void OnboardingViewModel::setProxyPort(std::string value) { proxyPort_ = std::move(value); emit changed(); }
void OnboardingViewModel::setProxyUsername(std::string value) { proxyUsername_ = std::move(value); emit changed(); }
void OnboardingViewModel::setProxyPassword(std::string value) { proxyPassword_ = std::move(value); emit changed(); }
void OnboardingViewModel::setProxyCanReachPrivateNetwork(bool value) { proxyCanReachPrivateNetwork_ = value; emit changed(); }
void OnboardingViewModel::setShowingTLSWarning(bool value) {
    showingTLSWarning_ = value;
    if (!value) {
        warnedDraft_.reset();
        warnedFinding_.reset();
    }
    emit changed();
}
void OnboardingViewModel::setSetupChoice(SetupChoice value) { setupChoice_ = value; emit changed(); }
void OnboardingViewModel::setChoosingBackup(bool value) { isChoosingBackup_ = value; emit changed(); }
void OnboardingViewModel::clearRestorePlan() { restorePlan_.reset(); emit changed(); }
void OnboardingViewModel::clearRestoreFailure() { restoreFailure_.reset(); emit changed(); }
void OnboardingViewModel::setSelectedDefaultMode(ProxyMode value) { selectedDefaultMode_ = value; emit changed(); }
void OnboardingViewModel::setSelectedDefaultProxyID(std::optional<UUID> value) { selectedDefaultProxyID_ = value; emit changed(); }
void OnboardingViewModel::setDropTargeted(bool value) { isDropTargeted_ = value; emit changed(); }
void OnboardingViewModel::setShowingKillSwitchInstall(bool value) {
    // Only the rule step presents the sheet.
    showingKillSwitchInstall_ = value && currentStep_ == OnboardingStep::addRule;
    emit changed();
}
void OnboardingViewModel::setErrorMessage(std::optional<std::string> value) { setError(std::move(value)); }
void OnboardingViewModel::setError(std::optional<std::string> value) { errorMessage_ = std::move(value); emit changed(); }

void OnboardingViewModel::setRuleBundleID(std::string value) {
    const bool differs = value != ruleBundleID_;
    ruleBundleID_ = std::move(value);
    if (differs) {
        ruleKillSwitch_ = false;
        showingKillSwitchInstall_ = false;
    }
    emit changed();
}

bool OnboardingViewModel::hasChosenApp() const {
    for (char c : ruleBundleID_)
        if (!wizardIsBlank(c)) return true;
    return false;
}

// Gives none before a proxy was saved and again once that record is deleted, which saveRule()
// reports as an error. Host "localhost" and port 1080 give the address "localhost:1080".
std::optional<OnboardingViewModel::RouteTarget> OnboardingViewModel::routeTarget() const {
    if (!createdProxy_ || createdProxy_->isDeleted()) return std::nullopt;
    return RouteTarget{createdProxy_->id(), createdProxy_->name(),
                       createdProxy_->host() + ":" + std::to_string(createdProxy_->port())};
}

// ---- The proxy step ----

std::optional<ProxyDraft> OnboardingViewModel::proxyDraft() const {
    const auto port = wizardPortNumber(proxyPort_);
    if (!port) return std::nullopt;
    const bool edited = createdProxy_ && !createdProxy_->isDeleted();
    // Editing starts from the saved record so that settings not assigned below are carried over; a
    // deleted record counts as none.
    ProxyDraft draft = edited ? muvelo::proxyDraft(*createdProxy_) : ProxyDraft::blank();
    draft.name = proxyName_;
    draft.host = proxyHost_;
    draft.port = *port;
    draft.username = proxyUsername_;
    draft.canReachPrivateNetwork = proxyCanReachPrivateNetwork_;
    // Must come before the type is assigned: the UDP setting was made for the old kind of proxy
    // and is dropped only when the kind changes.
    if (draft.type != proxyType_) draft.supportsUDP.reset();
    draft.type = proxyType_;
    // The model has no fields for the options from here on, so they get fixed values, also when a
    // saved proxy is being edited.
    draft.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::aes256GCM, std::nullopt, std::nullopt, std::nullopt};
    draft.vmess.security = VMessSecurity::auto_;
    draft.stream.security = StreamSecurity::none();
    draft.stream.transport = ProxyStreamOptions::Transport::tcp;
    draft.stream.path.clear();
    draft.stream.host.reset();
    return draft;
}

bool OnboardingViewModel::isProxyInputValid() const {
    const auto draft = proxyDraft();
    return draft && !draft->validate();
}

// Replaces whatever port was typed; kinds without a case of their own get 1080.
void OnboardingViewModel::applyDefaultPort() {
    switch (proxyType_) {
    case ProxyType::http: setProxyPort("8080"); return;
    case ProxyType::https: setProxyPort("8443"); return;
    default: setProxyPort("1080"); return;
    }
}

asio::awaitable<void> OnboardingViewModel::saveProxy(platform::store::ModelContext& context) {
    if (isSavingProxy_) co_return;
    const std::optional<ProxyDraft> draft = proxyDraft();
    if (!draft || draft->validate()) {
        setError(invalidProxyInputText);
        co_return;
    }
    // Copied along with the draft before waiting, since the fields can change meanwhile and the
    // two must belong together.
    const std::string password = proxyPassword_;
    setError(std::nullopt);
    isSavingProxy_ = true;
    emit changed();
    std::optional<ProxyServerProfile> edited;
    if (createdProxy_ && !createdProxy_->isDeleted()) edited = createdProxy_;
    std::optional<TLSPreflightFailure> finding;
    std::optional<std::string> failure;
    // The wizard may close while the check runs; nothing of it is touched then.
    const QPointer<OnboardingViewModel> alive(this);
    try {
        finding = co_await dependencies_.tlsPreflight(*draft, edited);
    } catch (const std::exception& error) {
        // Only a local is written here, because the object may be gone by the time the preflight
        // throws.
        failure = std::string("Failed to save proxy: ") + error.what();
    }
    if (!alive) co_return;
    if (failure) {
        setError(failure);
    } else if (!finding) {
        // The draft that was checked, not the form as edited while the check ran.
        commitDraft(*draft, password, context);
    } else {
        // Nothing is stored yet: the pair waits for confirmTLSWarning(), and
        // setShowingTLSWarning(false) discards it.
        warnedDraft_.emplace(*draft, password);
        warnedFinding_ = finding;
        showingTLSWarning_ = true;
    }
    // Reached after a commit, a finding and a failure alike, so the step can be saved again. After
    // a successful commit, next() has already run.
    isSavingProxy_ = false;
    emit changed();
}

void OnboardingViewModel::commitProxy(platform::store::ModelContext& context) {
    const auto draft = proxyDraft();
    if (!draft) return;
    commitDraft(*draft, proxyPassword_, context);
}

void OnboardingViewModel::confirmTLSWarning(platform::store::ModelContext& context) {
    // Taken out before `changed` is sent, since a listener that closes the warning would clear
    // warnedDraft_. If the host was edited while the warning was open, the draft that was checked
    // is still the one stored; without a held draft the current form is used.
    auto warned = std::move(warnedDraft_);
    warnedDraft_.reset();
    warnedFinding_.reset();
    showingTLSWarning_ = false;
    emit changed();
    if (warned) commitDraft(warned->first, warned->second, context);
    else commitProxy(context);
}

void OnboardingViewModel::commitDraft(const ProxyDraft& draft, const std::string& password, platform::store::ModelContext& context) {
    try {
        if (!createdProxy_ || createdProxy_->isDeleted()) {
            auto creation = ProxyEditingService::create(draft, password, ChangeOrigin::onboarding, context, dependencies_.proxies());
            // The record is a variant, and only a server profile is kept as the route for the
            // rule; another kind leaves createdProxy_ empty.
            if (const auto* server = std::get_if<ProxyServerProfile>(&creation.entry.record)) {
                createdProxy_ = *server;
            } else {
                createdProxy_.reset();
            }
            emit changed();
        } else {
            ProxyEditingService::PasswordChange change;
            // An empty field leaves the change as constructed instead of passing an empty string
            // as the new password.
            if (!password.empty()) change = password;
            (void)ProxyEditingService::update(ProxyPageEntry::server(*createdProxy_), draft, change, ChangeOrigin::onboarding,
                                              context, dependencies_.proxies());
            emit changed();
        }
    } catch (const ProxyEditingService::Failure& failure) {
        if (failure.failureCase() == ProxyEditingService::Failure::Case::nameTaken && failure.existing()) {
            setError("A proxy named \"" + failure.existing()->name + "\" already exists. Choose another name.");
        } else {
            setError(std::string("Failed to save proxy: ") + failure.what());
        }
        // Each handler returns, so next() below runs only after the proxy was stored; otherwise
        // the user stays on the form with the error.
        return;
    } catch (const EditingSaveFailure& failure) {
        setError("Failed to save proxy: " + failure.reason);
        return;
    } catch (const std::exception& error) {
        setError(std::string("Failed to save proxy: ") + error.what());
        return;
    }
    next();
}

// ---- Restore from a backup ----

void OnboardingViewModel::loadRestorePlan(const std::string& path, platform::store::ModelContext& context) {
    restoreFailure_.reset();
    emit changed();
    try {
        restorePlan_ = restore_.loadPlan(path, context);
    } catch (const OnboardingRestoreFailure& failure) {
        restoreFailure_ = failure.message;
    } catch (const std::exception& error) {
        restoreFailure_ = error.what();
    }
    emit changed();
}

void OnboardingViewModel::finishRestore(BackupImportResult result) {
    restoredResult_ = std::move(result);
    // The two records are forgotten, not deleted: from here routeTarget() gives none, and a later
    // proxy or rule save creates instead of updating.
    createdProxy_.reset();
    createdRule_.reset();
    emit changed();
    goTo(OnboardingStep::startProxy);
}

// ---- Global behaviour ----

void OnboardingViewModel::saveDefaultMode(platform::store::ModelContext& context) {
    setError(std::nullopt);
    std::vector<AppConfiguration> active;
    try {
        active = AppConfiguration::fetchActive(context, 1);
    } catch (const std::exception&) {
        active.clear();
    }
    if (active.empty()) {
        setError("No active configuration found");
        return;
    }
    // Starts from the stored configuration so that its other settings are carried over.
    ConfigurationDraft draft = ConfigurationDraft::of(active.front());
    draft.defaultMode = selectedDefaultMode_;
    draft.defaultProxyID = selectedDefaultProxyID_;
    try {
        (void)ConfigurationEditingService::update(active.front(), draft, ChangeOrigin::onboarding, context,
                                                  dependencies_.configurations());
    } catch (const EditingSaveFailure& failure) {
        setError("Failed to save default mode: " + failure.reason);
        return;
    } catch (const std::exception& error) {
        setError(std::string("Failed to save default mode: ") + error.what());
        return;
    }
    next();
}

// ---- The first rule ----

asio::awaitable<void> OnboardingViewModel::resolveApp(std::string path) {
    // Marks this request as the latest. When file A is chosen and then B, A's late result or error
    // finds B's path here and is dropped.
    requestedAppPath_ = path;
    std::optional<ResolvedApp> app;
    std::optional<std::string> failure;
    const QPointer<OnboardingViewModel> alive(this);
    try {
        app = co_await dependencies_.resolveApp(path);
    } catch (const ResolveFailure& error) {
        failure = wizardResolveFailureText(error);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!alive || requestedAppPath_ != path) co_return;
    if (failure) {
        setError(failure);
        co_return;
    }
    ruleAppPath_ = app->path;
    emit changed();
    // Goes through the setter so that a different app turns the kill switch off; the same app
    // resolved again keeps it.
    setRuleBundleID(app->bundleID);
    ruleAppName_ = app->name;
    ruleAppIcon_ = app->icon;
    ruleAppType_ = RuleTargetResolver::appType(app->type);
    emit changed();
    setError(std::nullopt);
}

void OnboardingViewModel::setRuleKillSwitch(bool on, KillSwitchFilterState filter, KillSwitchExtensionReadiness readiness) {
    if (!on) {
        ruleKillSwitch_ = false;
        showingKillSwitchInstall_ = false;
        emit changed();
        return;
    }
    // Turning on is ignored during a save, because createRule() reads the switch only after the
    // target is resolved; turning off has no such conditions.
    if (currentStep_ != OnboardingStep::addRule || !hasChosenApp() || isSavingRule_) return;
    if (filter == KillSwitchFilterState::enabled && readiness == KillSwitchExtensionReadiness::available) {
        ruleKillSwitch_ = true;
    } else {
        showingKillSwitchInstall_ = true;
    }
    emit changed();
}

void OnboardingViewModel::killSwitchInstalled() {
    // Checked again because things can change while the sheet is open: choosing another app closes
    // it, and a late completion must not turn the switch on for that app.
    if (!showingKillSwitchInstall_ || currentStep_ != OnboardingStep::addRule || !hasChosenApp() || isSavingRule_) return;
    ruleKillSwitch_ = true;
    showingKillSwitchInstall_ = false;
    emit changed();
}

void OnboardingViewModel::clearRuleApp(platform::store::ModelContext* context) {
    if (createdRule_ && context) {
        try {
            (void)RuleEditingService::remove(*createdRule_, ChangeOrigin::onboarding, *context, dependencies_.rules());
            // Forgotten only once the removal succeeded; after a failure createdRule_ still names
            // the rule, so a later clear or save can reach it.
            createdRule_.reset();
        } catch (const std::exception& error) {
            AppLog::data().error(std::string("Failed to delete the rule onboarding created: ") + error.what());
        }
    }
    ruleAppPath_.clear();
    emit changed();
    setRuleBundleID(std::string());
    ruleAppName_.clear();
    ruleAppIcon_ = QIcon();
    ruleAppType_ = AppType::unknown;
    emit changed();
}

asio::awaitable<void> OnboardingViewModel::saveRule(platform::store::ModelContext& context) {
    if (isSavingRule_) co_return;
    const std::optional<RouteTarget> route = routeTarget();
    if (!route) {
        setError("No proxy configured");
        co_return;
    }
    isSavingRule_ = true;
    emit changed();
    setError(std::nullopt);
    std::optional<std::string> failure;
    const QPointer<OnboardingViewModel> alive(this);
    try {
        const RuleTargetResolver::Target target = co_await dependencies_.resolveTarget(ruleAppPath_);
        // createRule() uses members, so this check must come before it; the one after the handlers
        // covers a lookup that threw.
        if (!alive) co_return;
        createRule(target, *route, context);
    } catch (const ResolveFailure& error) {
        failure = wizardResolveFailureText(error);
    } catch (const RuleEditingService::Failure& error) {
        failure = wizardRuleFailureText(error);
    } catch (const EditingSaveFailure& error) {
        failure = "Failed to save rule: " + error.reason;
    } catch (const std::exception& error) {
        failure = std::string("Failed to save rule: ") + error.what();
    }
    if (!alive) co_return;
    if (failure) setError(failure);
    else next();
    isSavingRule_ = false;
    emit changed();
}

void OnboardingViewModel::createRule(const RuleTargetResolver::Target& target, const RouteTarget& route,
                                     platform::store::ModelContext& context) {
    // A copy, because createdRule_ is overwritten below before the old rule is removed. The rule
    // is updated in place only while the app is the same; another app gets a new rule.
    const std::optional<AppRule> previous = createdRule_;
    const bool updating = previous && !previous->isDeleted() && previous->bundleID() == target.bundleID;
    RuleDraft draft = updating ? RuleDraft::from(*previous) : RuleDraft::standard();
    draft.bundleID = target.bundleID;
    draft.appName = target.appName;
    draft.appPath = target.appPath;
    draft.appType = target.appType;
    draft.proxyMode = ProxyMode::proxy;
    draft.targetProxyID = route.id;
    draft.killSwitch = ruleKillSwitch_;
    if (updating) {
        // An unchanged rule is not written again, and saveRule() still moves on. Both sides are
        // normalized so that differences normalized() evens out do not count.
        if (RuleDraft::from(*previous).normalized() == draft.normalized()) return;
        (void)RuleEditingService::update(*previous, draft, ChangeOrigin::onboarding, context, dependencies_.rules());
        return;
    }
    const auto configurations = AppConfiguration::fetchAll(context, true);
    std::set<UUID> chosen;
    if (auto id = RuleEditingService::activeConfigurationID(configurations)) chosen.insert(*id);
    auto created = RuleEditingService::create(draft, chosen, target.components, ChangeOrigin::onboarding, context,
                                              dependencies_.rules());
    if (!created.empty()) createdRule_ = created.front();
    emit changed();
    // The old rule goes last: if creating throws, it is still stored and remembered. If removing
    // throws, createdRule_ already names the new rule, so a retry for the same app does not add
    // another.
    if (previous && !previous->isDeleted()) {
        (void)RuleEditingService::remove(*previous, ChangeOrigin::onboarding, context, dependencies_.rules());
    }
}

} // namespace muvelo
