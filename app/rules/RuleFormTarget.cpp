/*
 * Turns typed text, a chosen path or an identifier into a rule's target and keeps the state shown
 * for it in step. Typed text becomes a prefix at once if it holds a "*", and otherwise waits out a
 * pause before its lookup; a chosen path is looked up without the pause. Successful lookups meet
 * in applyResolvedTarget, which may write the target's path back into the field. Lookups and scans
 * are coroutines on the main actor: each remembers a counter value when it starts and compares it
 * after waiting, so a late result is dropped.
 */
#include "app/rules/RuleFormTarget.h"

#include "app/rules/RuleTargetResolver.h"
#include "app/rules/SharedBinaryIdentifier.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "shared/model/BundleIDPrefix.h"

#include <QFileIconProvider>
#include <QFileInfo>

namespace muvelo {

namespace {

// The size test guards the unsigned subtraction: for "ab", size() - 4 would wrap round and compare
// would throw. Case matters, so "Foo.APP" does not match.
bool endsWithApp(const std::string& path) { return path.size() >= 4 && path.compare(path.size() - 4, 4, ".app") == 0; }

QString targetText(const char* key) { return AppLanguage::localizedForCurrentChoice(key); }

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
    // Tests ever longer prefixes from the left, so the outermost folder wins:
    // "/Apps/A.app/Contents/B.app/x" tries "/Apps", then returns "/Apps/A.app" and never reaches
    // B.app.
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
    // A missing file gives a null icon instead of the provider's generic one.
    if (!info.exists()) return {};
    return QFileIconProvider().icon(info);
}

} // namespace

RuleFormTarget::RuleFormTarget(AppResolver& resolver, RuleComponentScanning& components, platform::runtime::Clock& clock,
                               bool scansResolvedApps, RuleFormTargetListener& listener)
    : resolver_(resolver), components_(components), clock_(clock), scansResolvedApps_(scansResolvedApps), listener_(listener) {}

// Coroutines hold their own copy of the alive_ pointer, so they can still read the flag once this
// object is gone. Scans are not kept in a member, and the flag is what stops them.
RuleFormTarget::~RuleFormTarget() {
    *alive_ = false;
    if (pathTask_) pathTask_->cancel();
}

void RuleFormTarget::load(const AppRule& rule) {
    bundleID_ = rule.bundleID();
    appName_ = rule.appName();
    customName_ = rule.customName().value_or("");
    appPath_ = rule.appPath().value_or("");
    appType_ = rule.appType();
    // For these kinds the icon is left unset, even when a path is stored.
    const bool iconless = appType_ == AppType::cli || appType_ == AppType::script || appType_ == AppType::package ||
                          appType_ == AppType::directory;
    if (!iconless && !appPath_.empty()) appIcon_ = fileIcon(appPath_);
}

void RuleFormTarget::start(const std::optional<std::string>& initialBundleID, const std::optional<std::string>& initialAppPath) {
    if (initialBundleID && !initialBundleID->empty()) {
        // A shared-interpreter identifier goes first because the path alone would not tell which
        // script is meant. For other identifiers a given path is preferred, widened to its app
        // folder: "/Apps/A.app/Contents/MacOS/a" is resolved as "/Apps/A.app".
        if (SharedBinaryIdentifier::parse(*initialBundleID)) {
            applyIdentifier(*initialBundleID);
        } else if (initialAppPath && !initialAppPath->empty()) {
            resolveChosenPath(enclosingAppFolder(*initialAppPath).value_or(*initialAppPath));
        } else {
            applyIdentifier(*initialBundleID);
        }
    } else if (initialAppPath && !initialAppPath->empty()) {
        // Opened for a path alone (a file chosen before the sheet): resolved as if dropped.
        resolveChosenPath(*initialAppPath);
    }
}

// "cli:/usr/bin/curl" is shown as "/usr/bin/curl" and "cli:~/bin/x" as "~/bin/x", while "cli:curl"
// keeps its prefix because the rest is no path.
std::string RuleFormTarget::shownIdentifier() const {
    if (bundleID_.rfind("cli:", 0) == 0) {
        const std::string rest = bundleID_.substr(4);
        if (rest.rfind("/", 0) == 0 || rest == "~" || rest.rfind("~/", 0) == 0) return rest;
    }
    return bundleID_;
}

std::optional<std::string> RuleFormTarget::scriptRuntimeLabel() const {
    if (appType_ != AppType::script) return std::nullopt;
    const auto parsed = SharedBinaryIdentifier::parse(bundleID_);
    if (!parsed) return std::nullopt;
    return parsed->runtimeLabel;
}

// The runtime is asked first, so a script known to run on Python is blue, and one whose identifier
// does not parse falls to the orange of its kind. "secondary" is not a name that
// ruleform::namedColor lists, so there it gives the placeholder colour.
std::string RuleFormTarget::badgeColor() const {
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

void RuleFormTarget::cancelResolution() {
    // Raising the number is what shuts out a task that has already passed its wait; the cancel
    // alone could come too late for it.
    ++resolution_;
    if (pathTask_) pathTask_->cancel();
    pathTask_.reset();
}

void RuleFormTarget::setPathText(const std::string& text) {
    // Stops the echo when a listener writes the same text back, and keeps unchanged text from
    // restarting the pause.
    if (text == appPath_) return;
    appPath_ = text;
    // Must come before the branches, because startTypedResolution remembers the number set here.
    cancelResolution();
    if (text.empty()) {
        // Emptying the field changes only the status; the identifier, name and kind stay until
        // clear or a new target replaces them.
        pathStatus_ = PathStatus::idle;
    } else if (text.find('*') != std::string::npos) {
        applyBundlePrefix(text);
    } else {
        pathStatus_ = PathStatus::resolving;
        startTypedResolution(text);
    }
    listener_.targetChanged();
}

// Skips the typing pause and counts as a chosen path, so even a script, package or directory
// target is really looked up again.
void RuleFormTarget::submitPath() {
    cancelResolution();
    pathStatus_ = appPath_.empty() ? PathStatus::idle : PathStatus::resolving;
    if (appPath_.find('*') != std::string::npos) {
        applyBundlePrefix(appPath_);
    } else if (!appPath_.empty()) {
        resolveChosenPath(appPath_);
    }
    listener_.targetChanged();
}

void RuleFormTarget::applyBundlePrefix(const std::string& typed) {
    try {
        // Throws before any field is written, so a bad pattern leaves the earlier target standing
        // and changes only the status and message.
        const BundleIDPrefix parsed = BundleIDPrefix::parse(typed);
        bundleID_ = parsed.prefix + "*";
        appName_ = bundleID_;
        appIcon_ = QIcon();
        appType_ = AppType::bundlePrefix;
        versionSuggestion_.reset();
        // Also raises the scan number, so a scan of the earlier app cannot add child components to
        // a prefix.
        forgetComponents();
        listener_.targetBecamePrefix();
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
        pathMessage_ = targetText(key);
    }
}

void RuleFormTarget::startTypedResolution(const std::string& path) {
    // Each keystroke cancels the waiting task, so only text left alone for the pause is resolved.
    const std::uint64_t generation = resolution_;
    auto alive = alive_;
    platform::runtime::Clock* clock = &clock_;
    pathTask_ = platform::runtime::Task<void>::spawn(MainActor::current().executor(), [this, alive, generation, clock, path]() -> asio::awaitable<void> {
        const bool waited = co_await platform::runtime::sleepUnlessCancelled(std::chrono::milliseconds(500),
                                                                              platform::runtime::ClockKind::continuous, *clock);
        // alive_ is tested before resolution_, since reading a member of a destroyed target would
        // be invalid; the order of the tests matters.
        if (!waited || !*alive || generation != resolution_) co_return;
        startResolution(path, false);
    });
}

// `chosen` marks a path that arrived whole. It may replace a target of any kind, and its failure
// is reported differently when the field shows another path.
void RuleFormTarget::startResolution(const std::string& path, bool chosen) {
    if (!chosen && (appType_ == AppType::script || appType_ == AppType::package || appType_ == AppType::directory)) {
        // The target written for these kinds keeps its identity; the field only says it is good.
        pathStatus_ = PathStatus::resolved;
        listener_.targetChanged();
        return;
    }
    cancelResolution();
    const std::uint64_t generation = resolution_;
    auto alive = alive_;
    AppResolver* resolver = &resolver_;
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
        // Dropped before the result is applied: applyResolvedTarget can put a new task in
        // pathTask_ through setPathText, and a later reset would throw that one away.
        pathTask_.reset();
        if (resolved) {
            pathStatus_ = PathStatus::resolved;
            pathMessage_.clear();
            applyResolvedTarget(*resolved);
            // Has to follow applyResolvedTarget, which sets the kind tested here and forgets the
            // components of the target before.
            if (scansResolvedApps_ && ComponentScanner::findsComponents(appType_, path)) scanComponents(path);
        } else if (!chosen || appPath_ == path) {
            pathStatus_ = PathStatus::invalid;
            pathMessage_ = targetText(resolveFailureKey(*failure));
        } else {
            // The chosen path cancelled the field's own lookup. If "/a" was resolving when "/b"
            // was dropped and failed, "/a" is started again here, or its row would stay
            // "resolving".
            if (pathStatus_ == PathStatus::resolving) startResolution(appPath_, false);
            listener_.targetPathFailed(targetText(resolveFailureKey(*failure)));
        }
        listener_.targetChanged();
    });
}

void RuleFormTarget::resolveChosenPath(const std::string& path) { startResolution(path, true); }

void RuleFormTarget::applyResolvedTarget(const ResolvedApp& app) {
    bundleID_ = app.bundleID;
    appName_ = app.name;
    appIcon_ = app.icon;
    appType_ = RuleTargetResolver::appType(app.type);
    // Only a target with a path that is neither an app nor a directory is checked for a version in
    // its path; otherwise an old suggestion is removed.
    if (appType_ == AppType::app || appType_ == AppType::directory || app.path.empty()) {
        versionSuggestion_.reset();
    } else {
        versionSuggestion_ = VersionedPathSuggestion::suggest(app.path);
    }
    forgetComponents();
    // This ends the second round: after the path is written and looked up again, a result with the
    // same path skips the block.
    if (app.path != appPath_) {
        // The field now shows the target's path; as with any change of its text it is looked at again
        // after the pause.
        const PathStatus status = pathStatus_;
        setPathText(app.path);
        // setPathText has just set the status to idle for the empty text, so the earlier one is
        // put back: a target without a path still shows as resolved.
        if (app.path.empty()) pathStatus_ = status;
        listener_.targetPathTextReplaced();
    }
}

void RuleFormTarget::applyIdentifier(const std::string& identifier) {
    // Only the cache is asked, so this finishes at once. An unknown identifier is kept as it came,
    // with the other fields untouched.
    const auto app = resolver_.resolveCached(identifier);
    if (!app) {
        bundleID_ = identifier;
        listener_.targetChanged();
        return;
    }
    applyResolvedTarget(*app);
    if (ComponentScanner::findsComponents(appType_, app->path)) scanComponents(app->path);
    listener_.targetChanged();
}

void RuleFormTarget::forgetComponents() {
    ++scan_;
    scannedComponents_.clear();
    scanCompleted_ = false;
    // A scan still running was for the earlier target; its result is dropped.
    isScanning_ = false;
}

void RuleFormTarget::scanComponents(const std::string& path) {
    // Raising the number disowns any scan still running; it is not cancelled, but its result fails
    // the test below.
    const std::uint64_t generation = ++scan_;
    isScanning_ = true;
    scanCompleted_ = false;
    scannedComponents_.clear();
    auto alive = alive_;
    RuleComponentScanning* scanner = &components_;
    (void)platform::runtime::Task<void>::spawn(MainActor::current().executor(), [this, alive, generation, scanner, path]() -> asio::awaitable<void> {
        std::vector<ComponentScanner::ScannedComponent> found = co_await scanner->scan(path);
        if (!*alive || generation != scan_) co_return;
        scannedComponents_ = std::move(found);
        isScanning_ = false;
        scanCompleted_ = true;
        listener_.targetChanged();
    });
    // Tells the form that scanning has begun; the coroutine tells it again when the list is ready.
    listener_.targetChanged();
}

void RuleFormTarget::clear() {
    bundleID_.clear();
    appName_.clear();
    customName_.clear();
    appIcon_ = QIcon();
    appType_ = AppType::unknown;
    forgetComponents();
    versionSuggestion_.reset();
    // Comes after the identity is emptied, because setPathText notifies the listener itself, which
    // must not see the old target beside an empty field. It returns early if the field was already
    // empty, so the status is also set and the listener told below.
    setPathText("");
    pathStatus_ = PathStatus::idle;
    pathMessage_.clear();
    listener_.targetPathTextReplaced();
    listener_.targetChanged();
}

void RuleFormTarget::setCustomName(const std::string& name) {
    if (name == customName_) return;
    customName_ = name;
    listener_.targetChanged();
}

void RuleFormTarget::useSuggestedPath() {
    if (!versionSuggestion_ || !versionSuggestion_->replacement) return;
    // Copied because versionSuggestion_ may be reset while the lookup is waiting.
    const std::string path = versionSuggestion_->replacement->path;
    cancelResolution();
    const std::uint64_t generation = resolution_;
    auto alive = alive_;
    AppResolver* resolver = &resolver_;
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
        // Writes the new path into the field and works out the suggestion afresh from it.
        applyResolvedTarget(*resolved);
        listener_.targetChanged();
    });
}

// Returns copies in scan order, and an empty list until a scan has finished.
std::vector<ComponentScanner::ScannedComponent> RuleFormTarget::childComponents() const {
    std::vector<ComponentScanner::ScannedComponent> children;
    for (const auto& component : scannedComponents_) {
        if (component.type != ComponentScanner::ComponentType::mainApp) children.push_back(component);
    }
    return children;
}

} // namespace muvelo
