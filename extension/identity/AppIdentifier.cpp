/*
 * Resolves a flow's audit token to an identity in three steps: the live process behind its pid,
 * then the signing identifier the caller brought, then a code-signing lookup that yields none
 * here. A hit in the token-keyed cache skips all of it, and a result found is stored there for
 * later flows. A second path scans for the processes holding a connection, puts each through the
 * same process step and accepts an identity when all that could be identified agree. Each path has
 * its own cache and lock, and neither lock is held while processes, bundles or sockets are read.
 */
#include "extension/identity/AppIdentifier.h"

#include "extension/identity/AppInventory.h"
#include "extension/identity/InterpreterScript.h"
#include "platform/foundation/StandardizedPath.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/system/CodeIdentity.h"
#include "platform/system/InstalledProgram.h"
#include "platform/system/ProcessInfo.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/InterpreterNames.h"

#include <algorithm>

namespace muvelo {

namespace {

// Views the token's bytes without copying them, so a cache lookup allocates no key. The view is
// valid only as long as the token's storage, which is why the code that stores an entry makes a
// std::string of it first.
std::string_view identifierTokenKey(std::span<const std::uint8_t> token) {
    return std::string_view(reinterpret_cast<const char*>(token.data()), token.size());
}

// "/usr/bin/python3" gives "python3", a path without a slash comes back whole, and one ending in a
// slash gives empty text. The result points into the argument.
std::string_view identifierLastComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

std::int32_t auditTokenPID(std::span<const std::uint8_t> token) {
    if (token.size() < 24) return 0;
    // Little-endian: bytes 20 to 23 of 0x39 0x30 0x00 0x00 give 0x3039, pid 12345. Each byte is
    // widened to unsigned before its shift, so a high top byte cannot overflow a signed int. Such
    // a token gives a negative pid, which the callers' "below 1" checks turn away.
    const std::uint32_t word = static_cast<std::uint32_t>(token[20]) | static_cast<std::uint32_t>(token[21]) << 8 |
                               static_cast<std::uint32_t>(token[22]) << 16 | static_cast<std::uint32_t>(token[23]) << 24;
    return static_cast<std::int32_t>(word);
}

std::optional<std::string> executablePathOfPID(std::int32_t pid) {
    // Also catches the 0 that auditTokenPID returns for a short token.
    if (pid < 1) return std::nullopt;
    auto path = platform::system::ProcessTable::system().executablePath(pid);
    if (!path) return std::nullopt;
    return standardizedPath(*path.value);
}

std::optional<std::string> auditTokenExecutablePath(std::span<const std::uint8_t> token) {
    if (token.size() < 24) return std::nullopt;
    return executablePathOfPID(auditTokenPID(token));
}

namespace {
// Only the address matters: it is the key under which the identity hangs on a flow. The value is
// not read.
const int senderIdentityKey = 0;
} // namespace

void attachSenderIdentity(platform::provider::AppProxyFlow& flow, std::shared_ptr<const LabelledIdentity> identity) {
    // A null identity leaves whatever the flow already carries in place.
    if (!identity) return;
    // The cast drops const only to fit the flow's slot. The object is shared with the cache and
    // was created const, so nothing may write through this pointer; attachedSenderIdentity puts
    // the const back.
    flow.setAssociatedObject(&senderIdentityKey, std::const_pointer_cast<LabelledIdentity>(std::move(identity)));
}

std::shared_ptr<const LabelledIdentity> attachedSenderIdentity(const platform::provider::AppProxyFlow& flow) {
    // The cast checks no type. It holds because the key is private to this file and only
    // attachSenderIdentity stores under it, so any new use of the key must store the same type.
    return std::static_pointer_cast<const LabelledIdentity>(flow.associatedObject(&senderIdentityKey));
}

std::size_t AppIdentifier::HolderKeyHash::operator()(const HolderKey& key) const noexcept {
    std::size_t h = std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(key.maker.data()), key.maker.size()));
    // The mixing depends on order, so a destination and an app end with their values swapped
    // generally hash apart. An absent app end adds nothing to the hash; equality still tells the
    // keys apart.
    h ^= ConnectionHolder::DestinationHash()(key.destination) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    if (key.appEnd) h ^= ConnectionHolder::DestinationHash()(*key.appEnd) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

AppIdentifier::Sources AppIdentifier::liveSources(const SenderIdentity& sender,
                                                  const platform::system::BundleSource& bundles) {
    // Built on the first call and kept for the life of the process. The lambda below uses it
    // without a capture, so it stays valid after this function returns.
    static const platform::system::LinuxIdentitySource identity(platform::system::InstalledPrograms::ofThisProcess());
    Sources sources;
    // Kept as plain pointers: the bundle source, like the sender, has to outlive the identifier.
    sources.bundles = &bundles;
    sources.sender = &sender;
    sources.signingIdentifierOfPID = [](std::int32_t pid) { return identity.signingIdentifier(pid); };
    sources.guestCodeStatus = [](const Bytes& token) { return platform::system::copyGuestCodeWithAuditToken(token); };
    sources.holderScan = ConnectionHolder::systemSources();
    sources.ownPID = platform::system::ownProcessID();
    return sources;
}

AppIdentifier::AppIdentifier(Sources sources, asio::any_io_executor target)
    : Actor("com.ravik.Muvelo.AppIdentifier", std::move(target)),
      sources_(std::move(sources)),
      totalFailureLogThrottle_(*sources_.clock) {
    if (!sources_.table) sources_.table = &platform::system::ProcessTable::system();
    // Comes after the line above so that the holder scan inherits the table already settled, and
    // both look at the same processes.
    if (!sources_.holderScan.table) sources_.holderScan.table = sources_.table;
    // Fills only the hooks left empty: a caller that supplies its own socket list but no uptime
    // keeps its list.
    if (!sources_.holderScan.sockets || !sources_.holderScan.uptimeNanoseconds) {
        auto system = ConnectionHolder::systemSources();
        if (!sources_.holderScan.sockets) sources_.holderScan.sockets = system.sockets;
        if (!sources_.holderScan.uptimeNanoseconds) sources_.holderScan.uptimeNanoseconds = system.uptimeNanoseconds;
    }
}

std::optional<AppIdentity> AppIdentifier::cachedIdentity(std::span<const std::uint8_t> auditToken) {
    std::lock_guard lock(cacheLock_);
    // The found pointer leads into the cache, where another thread's insertion may evict the
    // entry, so the identity is copied out before the lock is released.
    if (const auto* found = cache_.find(identifierTokenKey(auditToken))) return (*found)->identity;
    return std::nullopt;
}

std::shared_ptr<const LabelledIdentity> AppIdentifier::cachedLabelledIdentity(std::span<const std::uint8_t> auditToken) {
    std::lock_guard lock(cacheLock_);
    // Hands out shared ownership, so the identity stays valid for the caller after the cache drops
    // it.
    if (const auto* found = cache_.find(identifierTokenKey(auditToken))) return *found;
    return nullptr;
}

std::size_t AppIdentifier::cachedIdentityCount() {
    std::lock_guard lock(cacheLock_);
    return cache_.count();
}

asio::awaitable<std::optional<AppIdentity>> AppIdentifier::identify(Bytes auditToken,
                                                                    std::optional<std::string> signingIdentifier) {
    std::optional<AppIdentity> hit = cachedIdentity(auditToken);
    if (hit) co_return hit;
    // A miss goes through the labelled entry, so both calls fill and read the same cache.
    auto found = co_await identifyLabelled(std::move(auditToken), std::move(signingIdentifier));
    if (!found) co_return std::nullopt;
    co_return found->identity;
}

asio::awaitable<std::shared_ptr<const LabelledIdentity>> AppIdentifier::identifyLabelled(
    Bytes auditToken, std::optional<std::string> signingIdentifier) {
    std::shared_ptr<const LabelledIdentity> hit = cachedLabelledIdentity(auditToken);
    if (hit) co_return hit;
    // Captures the parameters by reference. They live in this coroutine's frame, which stays in
    // place while the co_await below is suspended.
    auto resolve = [this, &auditToken, &signingIdentifier] { return resolveIdentity(auditToken, signingIdentifier); };
    // No lock is held here, so two calls that miss on the same token may both resolve and both
    // store. Compare results by value, not by pointer.
    std::optional<AppIdentity> identity = co_await isolated(std::move(resolve));
    // A failure is not cached: the next call with this token tries again.
    if (!identity) co_return nullptr;
    auto made = std::make_shared<const LabelledIdentity>(std::move(*identity));
    {
        std::lock_guard lock(cacheLock_);
        cache_.setValue(made, std::string(identifierTokenKey(auditToken)));
    }
    co_return made;
}

std::shared_ptr<const LabelledIdentity> AppIdentifier::identifyNow(std::span<const std::uint8_t> auditToken,
                                                                   const std::optional<std::string>& signingIdentifier) {
    if (auto hit = cachedLabelledIdentity(auditToken)) return hit;
    // Copied only after the cache has missed, so a hit costs no allocation.
    const Bytes token(auditToken.begin(), auditToken.end());
    std::optional<AppIdentity> identity = resolveIdentity(token, signingIdentifier);
    if (!identity) return nullptr;
    auto made = std::make_shared<const LabelledIdentity>(std::move(*identity));
    // Taken only now, after the slow resolve, so other threads' cache lookups do not wait for it.
    std::lock_guard lock(cacheLock_);
    cache_.setValue(made, std::string(identifierTokenKey(auditToken)));
    return made;
}

// The process comes first because it alone yields the path, script and host. A token under 24
// bytes skips that step but can still be named by its signing identifier.
std::optional<AppIdentity> AppIdentifier::resolveIdentity(const Bytes& token, const std::optional<std::string>& signing) {
    const PubLog& log = PubLog::flow();
    if (token.size() < 24) {
        log.debugEventAuditTokenTooSmall("identity-audit-token-too-small", token);
    } else if (auto identity = identifyProcess(auditTokenPID(token), signing)) {
        if (log.isEnabled(LogLevel::debug)) log.debugIdentityViaProcPidpath(identity->label(), identity->executablePath);
        return identity;
    }
    if (signing && !signing->empty()) {
        log.debugEventFallbackSigningId("identity-fallback-signing-id", *signing);
        // This thinner identity has no path, script or host. The callers cache it like any other,
        // so the token keeps it until the entry leaves the cache.
        AppIdentity identity;
        identity.bundleID = *signing;
        identity.signingIdentifier = *signing;
        return identity;
    }
    if (auto identity = secCodeIdentity(token)) {
        if (log.isEnabled(LogLevel::debug)) log.debugIdentityViaSecCode(identity->label());
        return identity;
    }
    noteResolveFailure();
    return std::nullopt;
}

void AppIdentifier::noteResolveFailure() {
    // The one empty key makes all failures share a single throttle, whichever token they came
    // from.
    if (totalFailureLogThrottle_.shouldLog("")) PubLog::flow().errorEvent("identity-resolve-all-failed", "");
}

// Returns none only for a pid below 1 or an unreadable path. Past that point there is an identity,
// though its bundleID may be unset. The bundleID comes from the enclosing app bundle, else the
// installed program that owns the executable, else the signing identifier.
std::optional<AppIdentity> AppIdentifier::identifyProcess(std::int32_t pid,
                                                          const std::optional<std::string>& signing) const {
    const PubLog& log = PubLog::flow();
    if (pid < 1) {
        log.debugEventInvalidPid("identity-invalid-pid", pid);
        return std::nullopt;
    }
    auto raw = sources_.table->executablePath(pid);
    if (!raw) {
        log.debugEventProcPidpathFailed("identity-proc-pidpath-failed", pid, raw.errnoValue);
        return std::nullopt;
    }
    const std::string path = standardizedPath(*raw.value);
    log.debugProcPidpathSucceeded(pid, path);

    std::optional<std::string> bundleID;
    // Separates an identifier read from a bundle from one the caller merely passed in; the
    // interpreter test below trusts only the former.
    bool fromBundle = false;
    const std::string signingText = signing.value_or("nil");
    if (auto appPath = enclosingAppBundlePath(path)) {
        if (auto bundle = sources_.bundles->openAppBundle(*appPath)) {
            if (log.isEnabled(LogLevel::debug))
                log.debug("Extracted bundleID from .app path: " + bundle->identifier.value_or("nil"));
            if (bundle->identifier) {
                bundleID = bundle->identifier;
                fromBundle = true;
            } else {
                log.warning("Bundle(" + *appPath + ") loaded but bundleIdentifier=nil; falling back to signingID=" +
                            signingText);
            }
        } else {
            log.warning("Bundle(" + *appPath + ") init failed; falling back to signingID=" + signingText +
                        ", path=" + path);
        }
    }
    if (!bundleID) {
        // Also tried when an enclosing bundle failed to open or had no identifier, before the
        // signing identifier that the warnings above mention.
        if (auto bundle = sources_.bundles->bundleOfExecutable(pid, path); bundle && bundle->identifier) {
            bundleID = bundle->identifier;
            fromBundle = true;
        }
    }
    if (!bundleID) bundleID = signing;

    AppIdentity identity;
    identity.executablePath = path;
    identity.signingIdentifier = signing;
    // An interpreter's path is the same for every script it runs, so the path alone cannot tell
    // two programs apart. The second test catches a Python run from its own bundle, whatever its
    // executable is called.
    const bool sharedBinary = normalizedInterpreterName(identifierLastComponent(path)).has_value() ||
                              (fromBundle && bundleID && *bundleID == "org.python.python");
    if (sharedBinary) {
        // Several looks at one flow's process find the same: said once.
        const bool says = log.isEnabled(LogLevel::info) &&
                          SenderIdentity::processLineDue("shared-binary " + std::to_string(pid) + " " + path);
        if (says) log.infoSharedBinaryDetected(pid, path);
        auto arguments = sources_.sender->processArguments(pid);
        if (!arguments) {
            // Not fatal: the identity goes on without script or arguments.
            log.warning("SharedBinary argv resolution FAILED: PID=" + std::to_string(pid) + " — will use plain identifier");
        } else {
            if (auto script = InterpreterScript::findScript(*arguments)) {
                std::optional<std::string> directory;
                // A relative script such as "run.py" has meaning only against the process's
                // working directory; an absolute one spares that lookup.
                if (!script->starts_with("/")) directory = sources_.sender->currentDirectory(pid);
                identity.scriptPath = InterpreterScript::resolve(*script, directory);
            }
            identity.processArgs = std::move(arguments);
            if (says)
                log.info("SharedBinary argv resolved: PID=" + std::to_string(pid) +
                         ", script=" + identity.scriptPath.value_or("(no script path)"));
        }
    }
    identity.bundleID = std::move(bundleID);
    identity.host = responsibleHost(pid);
    if (identity.host && log.isEnabled(LogLevel::debug))
        log.debugHostWorksFor(identity.bundleID.value_or(path), identity.host->withFurtherHosts(), pid,
                              identity.host->executablePath);
    return identity;
}

std::optional<std::string> AppIdentifier::installedAppIdentifier(std::int32_t pid, const std::string& executablePath) const {
    if (!sources_.bundles || pid < 1 || executablePath.empty()) return std::nullopt;
    auto bundle = sources_.bundles->bundleOfExecutable(pid, executablePath);
    // An empty identifier counts as none, so a returned one always holds text.
    if (!bundle || !bundle->identifier || bundle->identifier->empty()) return std::nullopt;
    return std::move(bundle->identifier);
}

std::optional<HostIdentity> AppIdentifier::responsibleHost(std::int32_t pid) const {
    if (!sources_.sender->hasResponsibleLookup()) {
        bool expected = false;
        // Only the thread that flips the flag from false to true logs, so the warning appears once
        // per identifier even under concurrent calls.
        if (hasLoggedResponsibleProcessUnavailable_.compare_exchange_strong(expected, true))
            PubLog::flow().warning("Responsible-process lookup unavailable on this system — processes keep their own "
                                   "identity, nothing inherits a host's rule");
        return std::nullopt;
    }
    std::vector<HostIdentity> candidates;
    for (const std::int32_t candidate : sources_.sender->responsibleChain(pid)) {
        if (candidate <= 0) continue;
        auto raw = sources_.table->executablePath(candidate);
        if (!raw) continue;
        const std::string path = standardizedPath(*raw.value);
        std::optional<std::string> identifier;
        if (auto appPath = enclosingAppBundlePath(path)) {
            // A path inside an app folder is settled by that bundle alone: if it does not open,
            // the process is passed over without trying the installed-program lookup.
            if (auto bundle = sources_.bundles->openAppBundle(*appPath)) identifier = bundle->identifier;
        } else if (auto bundle = sources_.bundles->bundleOfExecutable(candidate, path)) {
            // Linux apps outside `*.app` folders: Flatpak, Snap and desktop-entry programs.
            identifier = bundle->identifier;
        }
        // There is no fallback to a signing identifier here, so processes without a bundle
        // identifier drop out of the chain.
        if (!identifier) continue;
        candidates.push_back(HostIdentity{*identifier, path, {}});
    }
    if (candidates.empty()) return std::nullopt;
    // The order of the chain is kept. For 300, 200, 100 where 200 has no identifier, 300 becomes
    // the host and 100 its only further host.
    HostIdentity host = candidates.front();
    host.furtherHosts.assign(candidates.begin() + 1, candidates.end());
    return host;
}

std::optional<AppIdentity> AppIdentifier::secCodeIdentity(const Bytes& token) const {
    // The status is only logged and does not change the result.
    const std::int32_t status = sources_.guestCodeStatus ? sources_.guestCodeStatus(token)
                                                         : platform::system::errSecCSUnsigned;
    // No code signing here: the lookup never finds guest code, so the chain ends at its first step.
    PubLog::flow().debugSecCodeUnavailable(status);
    return std::nullopt;
}

// ---- Connection holders ----

asio::awaitable<AppIdentifier::HolderResolution> AppIdentifier::lookUpHolder(
    Bytes maker, ConnectionHolder::Destination destination, std::optional<ConnectionHolder::Destination> appEnd) {
    // The maker serves only as part of the key; the scan goes by destination and app end. A lookup
    // with an app end and one without are cached apart.
    HolderKey key{std::move(maker), destination, appEnd};
    {
        std::lock_guard lock(holderLock_);
        if (auto cached = holderCache_.value(key)) co_return *cached;
    }
    const ConnectionHolder::ScanOutcome outcome =
        ConnectionHolder::findHolders(sources_.ownPID, destination, sources_.holderScan, appEnd);
    HolderResolution resolution = resolveHolders(outcome);
    {
        std::lock_guard lock(holderLock_);
        // Ambiguous, inconclusive and empty answers are stored too, so a repeated lookup gets the
        // same answer without a new scan while the entry stays cached.
        holderCache_.setValue(resolution, key);
    }
    co_return resolution;
}

AppIdentifier::HolderResolution AppIdentifier::resolveHolders(const ConnectionHolder::ScanOutcome& outcome) const {
    using Kind = ConnectionHolder::ScanOutcome::Kind;
    if (outcome.kind == Kind::inconclusive)
        return HolderResolution{HolderResolution::Kind::inconclusive, std::nullopt, {}, outcome.reason};
    if (outcome.kind == Kind::none) return HolderResolution{};
    std::vector<std::pair<std::int32_t, AppIdentity>> kept;
    for (const std::int32_t pid : outcome.pids) {
        std::optional<std::string> signing;
        if (pid > 0 && sources_.signingIdentifierOfPID) {
            signing = sources_.signingIdentifierOfPID(pid);
            // Empty text is made none, since identifyProcess would otherwise take it as the
            // bundleID.
            if (signing && signing->empty()) signing.reset();
        }
        // A process that can no longer be read is left out and does not spoil agreement: with pids
        // 10 and 20, where 20 has ended, the answer rests on 10 alone.
        if (auto identity = identifyProcess(pid, signing)) kept.emplace_back(pid, std::move(*identity));
    }
    if (kept.empty()) return HolderResolution{};
    std::vector<HolderSubject> subjects;
    std::vector<std::int32_t> pids;
    for (const auto& [pid, identity] : kept) {
        // Arguments and signing identifier stay out of the comparison, so two workers running the
        // same script with different options still count as one holder.
        subjects.push_back(HolderSubject{identity.executablePath, identity.scriptPath, identity.bundleID, identity.host});
        pids.push_back(pid);
    }
    // On agreement the first process's identity speaks for all, its own arguments included, while
    // pids lists each process that was identified.
    if (sharedHolderSubject(subjects))
        return HolderResolution{HolderResolution::Kind::holder, kept.front().second, std::move(pids), {}};
    return HolderResolution{HolderResolution::Kind::ambiguous, std::nullopt, std::move(pids), {}};
}

// Comparing with the first is enough, as equality carries over to the rest. A single candidate
// agrees with itself; two absent scripts or hosts count as equal.
std::optional<AppIdentifier::HolderSubject> AppIdentifier::sharedHolderSubject(const std::vector<HolderSubject>& candidates) {
    if (candidates.empty()) return std::nullopt;
    for (const HolderSubject& subject : candidates)
        if (!(subject == candidates.front())) return std::nullopt;
    return candidates.front();
}

} // namespace muvelo
