/*
 * Works out from the rule snapshot and process probes what applies to a flow whose app is not
 * identified yet. resolve computes the fallback first, then asks the path rules, the identifier
 * rules and the rules of the host processes, in that order, and stops at the first answer. A
 * process without a readable path is judged by its carried identifier alone. If no rule covers the
 * flow, the result also says whether its identity is still open and whether it should wait. The
 * table and the probes are used through plain pointers, so both must be set and outlive the
 * resolver.
 */
#include "extension/engine/ColdFlowResolver.h"

#include "extension/decision/FlowDecision.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/InterpreterScript.h"
#include "extension/identity/SenderIdentity.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "platform/system/Bundle.h"
#include "platform/system/CodeIdentity.h"
#include "platform/system/InstalledProgram.h"
#include "shared/runtime/InterpreterNames.h"

#include <algorithm>
#include <set>

namespace muvelo {

namespace {

std::string_view coldFlowFileName(std::string_view path) {
    // "/usr/bin/python3" gives "python3"; a path without a slash is returned whole.
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool coldFlowNamesInterpreter(std::string_view path) {
    return normalizedInterpreterName(coldFlowFileName(path)).has_value();
}

enum class ColdScriptMatch { none, exact, under };

ColdScriptMatch coldScriptMatch(const PathVerdict& verdict) {
    if (verdict.coverage == RuleCoverage::none) return ColdScriptMatch::none;
    // `under` stands for coverage that does not come from the exact path; pathVerdict ranks it
    // below `exact`.
    return verdict.isExactPath ? ColdScriptMatch::exact : ColdScriptMatch::under;
}

} // namespace

// One process under resolution; what it costs a system call to learn is learnt once.
struct ColdFlowResolver::Subject {
    ProcessID pid = 0;
    std::string path;
    std::optional<std::string> appPath;
    std::optional<std::string> carriedIdentifier;
    // Not owned: the resolver must stay alive as long as the Subject that points to it.
    const ColdFlowResolver* resolver = nullptr;

    // The outer optional tells whether the lookup has run, the inner one whether it found
    // anything, so a fruitless lookup is remembered too. A program inside an app bundle is looked
    // up by the bundle's path, another one by its pid and own path.
    const std::optional<std::string>& knownApp() {
        if (!knownApp_) {
            knownApp_.emplace();
            const auto& sources = resolver->sources_;
            if (appPath && sources.knownAppIdentifier) *knownApp_ = sources.knownAppIdentifier(*appPath);
            else if (!appPath && sources.installedAppIdentifier) *knownApp_ = sources.installedAppIdentifier(pid, path);
        }
        return *knownApp_;
    }
    const std::optional<std::string>& signingIdentifier() {
        if (!signingIdentifier_) {
            // The identifier carried by the flow comes first; the kernel is asked only when there
            // is none.
            signingIdentifier_.emplace(carriedIdentifier);
            if (!*signingIdentifier_) *signingIdentifier_ = resolver->sources_.probes->kernelIdentifier(pid);
        }
        return *signingIdentifier_;
    }
    bool runsScript() {
        if (!runsScript_) {
            // The app identifier is tested as well as the file name, so a Python app whose
            // executable has another name still counts as an interpreter. The script probe runs
            // only after one of the two tests has matched.
            const bool interpreter = coldFlowNamesInterpreter(path) || knownApp() == "org.python.python";
            runsScript_ = interpreter && resolver->sources_.probes->scriptPath(pid).has_value();
        }
        return *runsScript_;
    }

private:
    std::optional<std::optional<std::string>> knownApp_;
    std::optional<std::optional<std::string>> signingIdentifier_;
    std::optional<bool> runsScript_;
};

ColdFlowResolver::ColdFlowResolver(Sources sources) : sources_(std::move(sources)) {}

// Asks the table anew on each call, so two calls within one resolve may see different rules. Code
// that needs a consistent view keeps the returned state in a local.
SnapshotState ColdFlowResolver::state() const { return sources_.table->state(); }

void ColdFlowResolver::trace(const std::string& line) const {
    if (sources_.trace) sources_.trace(line);
}

ColdResolution ColdFlowResolver::resolve(std::span<const std::uint8_t> token,
                                         std::optional<std::string_view> carried) const {
    const Probes& probes = *sources_.probes;
    // A token shorter than 24 bytes is not given to the probe: the pid stays 0 and the path empty,
    // so the flow is treated like that of a process that has gone.
    const ProcessID pid = token.size() < 24 ? 0 : probes.pid(token);
    std::optional<std::string> path;
    if (token.size() >= 24) path = probes.executablePath(pid);

    ColdResolution resolution;
    // Has to come first, because every later rule lookup is handed the fallback's private reach.
    resolution.fallback = snapshotFallback(pid, carried, path);
    resolution.verdict = pathVerdict(pid, path, resolution.fallback.privateReach);
    if (resolution.verdict.coverage != RuleCoverage::none) {
        resolution.resolvedPath = std::move(path);
        return resolution;
    }
    if (!path) {
        // With no path left to match or probe, the carried identifier is the last thing that can
        // name a rule. The two flags below depend on its outcome: a specific rule closes the
        // identity, and then the kill switch flag stays off.
        if (auto gone = goneProcessVerdict(carried, resolution.fallback.privateReach)) resolution.verdict = *gone;
        resolution.identityOpen = resolution.verdict.coverage == RuleCoverage::none;
        resolution.killSwitchMayHold = resolution.identityOpen && state().holdsAppsWithKillSwitch();
        return resolution;
    }

    Subject subject;
    subject.pid = pid;
    subject.path = *path;
    if (sources_.enclosingAppBundlePath) subject.appPath = sources_.enclosingAppBundlePath(*path);
    // An empty identifier is left out, so that signingIdentifier turns to the kernel instead of
    // keeping an empty name.
    if (carried && !carried->empty()) subject.carriedIdentifier = std::string(*carried);
    subject.resolver = this;

    std::optional<PathVerdict> verdict = identifierVerdict(subject, resolution.fallback.privateReach);
    // Host processes are consulted only if the identifier step returned nothing; a verdict it did
    // return stands, whatever its coverage.
    if (!verdict) verdict = hostVerdict(subject, resolution.fallback.privateReach);
    if (verdict) resolution.verdict = *verdict;
    if (resolution.verdict.coverage == RuleCoverage::none) {
        resolution.awaitsResolution = awaitsBackgroundPass(subject, resolution.fallback);
        // The identity is open only while learning it could still matter: identifier rules exist,
        // the program sits in an app bundle with no known identifier, and it is not running a
        // script.
        resolution.identityOpen = !state().identifierRules().empty() && subject.appPath && !subject.knownApp() &&
                                  !subject.runsScript();
    }
    resolution.resolvedPath = std::move(path);
    return resolution;
}

// Finds the identifier under which the snapshot looks up its fallback. The candidates are the
// known app's identifier, then the carried or kernel one; for an XPC component the nearest host's
// identifier replaces them when it can be found.
SnapshotFallback ColdFlowResolver::snapshotFallback(ProcessID pid, std::optional<std::string_view> carried,
                                                    const std::optional<std::string>& path) const {
    {
        const SnapshotState current = state();
        // Without prefix rules the identifier is not needed, so this returns before any process is
        // probed.
        if (current.prefixRules().empty()) return current.fallback(std::nullopt);
    }
    const Probes& probes = *sources_.probes;
    std::optional<std::string> identifier;
    if (carried) identifier = std::string(*carried);
    std::optional<std::string> knownApp;
    bool runsScript = false;
    bool insideXPC = false;
    std::optional<std::string> hostIdentifier;
    if (path) {
        if (!identifier) identifier = probes.kernelIdentifier(pid);
        std::optional<std::string> appPath;
        if (sources_.enclosingAppBundlePath) appPath = sources_.enclosingAppBundlePath(*path);
        if (appPath && sources_.knownAppIdentifier) knownApp = sources_.knownAppIdentifier(*appPath);
        else if (!appPath && sources_.installedAppIdentifier) knownApp = sources_.installedAppIdentifier(pid, *path);
        const bool interpreter = coldFlowNamesInterpreter(*path) || (identifier && isInterpreterName(*identifier));
        runsScript = interpreter && probes.scriptPath(pid).has_value();
        insideXPC = pathHasXPCComponent(*path);
        if (insideXPC) {
            // Only the nearest host counts here, and only if it lies in an app bundle; otherwise
            // the component keeps its own identifier.
            const std::vector<ProcessID> hosts = hostProcessChain(pid);
            if (!hosts.empty()) {
                if (auto hostPath = probes.executablePath(hosts.front())) {
                    if (sources_.enclosingAppBundlePath) {
                        if (auto hostApp = sources_.enclosingAppBundlePath(*hostPath)) {
                            if (sources_.knownAppIdentifier) hostIdentifier = sources_.knownAppIdentifier(*hostApp);
                            if (!hostIdentifier) hostIdentifier = probes.kernelIdentifier(hosts.front());
                        }
                    }
                }
            }
        }
    }
    std::optional<std::string> effective;
    // An interpreter's identifier says nothing about the script it runs, so a running script
    // contributes no key of its own.
    if (!runsScript) {
        if (knownApp) {
            effective = knownApp;
        } else if (identifier && !identifier->empty()) {
            effective = identifier;
        }
    }
    std::optional<std::string> key = insideXPC && hostIdentifier ? hostIdentifier : effective;
    // A key that is empty or holds ':' or '*' is not looked up as an identifier: "com.example.*"
    // gets the same fallback as no key at all.
    if (key && (key->empty() || key->find(':') != std::string::npos || key->find('*') != std::string::npos)) key.reset();
    const SnapshotState current = state();
    if (!key) return current.fallback(std::nullopt);
    return current.fallback(*key);
}

// Judges the executable's path and, for an interpreter, the script's path too. With no path the
// result has no coverage but still carries the private reach.
PathVerdict ColdFlowResolver::pathVerdict(ProcessID pid, const std::optional<std::string>& path,
                                          const PrivateNetworkReach& reach) const {
    if (!path) {
        PathVerdict none;
        none.privateReach = reach;
        return none;
    }
    PathVerdict executable = state().pathVerdict(*path, &reach);
    // An exact rule for the executable cannot be outranked by the script, so the script probe is
    // spared.
    if (executable.coverage != RuleCoverage::none && executable.isExactPath) return executable;
    if (!coldFlowNamesInterpreter(*path)) return executable;
    const std::optional<std::string> script = sources_.probes->scriptPath(pid);
    if (!script) return executable;
    PathVerdict scripted = state().pathVerdict(*script, &reach);
    const ColdScriptMatch ofExecutable = coldScriptMatch(executable);
    const ColdScriptMatch ofScript = coldScriptMatch(scripted);
    // The script wins only with a closer match. Executable `under` and script `exact` gives the
    // script's verdict; both `under` keeps the executable's; executable `none` and script `under`
    // gives the script's.
    const bool scriptAnswers = ofExecutable != ColdScriptMatch::exact &&
                               (ofScript == ColdScriptMatch::exact ||
                                (ofExecutable == ColdScriptMatch::none && ofScript == ColdScriptMatch::under));
    if (!scriptAnswers) return executable;
    trace("[sync] the script's rule decides the first flow: " + *script);
    return scripted;
}

std::optional<PathVerdict> ColdFlowResolver::goneProcessVerdict(std::optional<std::string_view> carried,
                                                                const PrivateNetworkReach& reach) const {
    // "a.out" is the traditional default output name of Unix linkers, shared by unrelated
    // programs, so it identifies none of them.
    if (!carried || carried->empty() || *carried == "a.out") return std::nullopt;
    std::optional<PathVerdict> verdict;
    {
        const SnapshotState current = state();
        if (current.identifierRules().empty()) return std::nullopt;
        verdict = current.identifierVerdict(*carried, &reach);
    }
    // Nothing but the carried name supports this match, so coverage other than specific is turned
    // down and the identity stays open.
    if (!verdict || verdict->coverage != RuleCoverage::specific) return std::nullopt;
    trace("[sync] " + std::string(*carried) + ": the process has gone; the rule for its identifier takes the flow");
    return verdict;
}

// Inside an app bundle the known app identifier answers alone, and a signing identifier may stand
// in for an unknown one only through a specific rule. Outside a bundle the installed app is tried
// first, then the signing identifier, with whatever coverage it finds. Scripts are left out, since
// the identifier would be the interpreter's.
std::optional<PathVerdict> ColdFlowResolver::identifierVerdict(Subject& subject, const PrivateNetworkReach& reach) const {
    if (state().identifierRules().empty() || subject.runsScript()) return std::nullopt;
    if (subject.appPath) {
        if (const auto& known = subject.knownApp()) return state().identifierVerdict(*known, &reach);
        const auto& signing = subject.signingIdentifier();
        if (!signing) return std::nullopt;
        auto verdict = state().identifierVerdict(*signing, &reach);
        if (!verdict || verdict->coverage != RuleCoverage::specific) return std::nullopt;
        trace("[sync] " + *signing + " stands in for the app at " + *subject.appPath);
        return verdict;
    }
    // A program an installed app's entry starts is that app, as its later flows are.
    if (const auto& installed = subject.knownApp()) {
        if (auto verdict = state().identifierVerdict(*installed, &reach)) return verdict;
    }
    const auto& signing = subject.signingIdentifier();
    if (!signing || *signing == "a.out") return std::nullopt;
    return state().identifierVerdict(*signing, &reach);
}

// Follows the responsible process from step to step. One that is responsible for itself would end
// the walk, so its parent's responsible process is taken instead: if 50 answers 50, its parent is
// 40 and 40 answers 30, the chain gets 30.
std::vector<ColdFlowResolver::ProcessID> ColdFlowResolver::hostProcessChain(ProcessID pid) const {
    const Probes& probes = *sources_.probes;
    std::vector<ProcessID> chain;
    std::set<ProcessID> visited{pid};
    ProcessID current = pid;
    while (chain.size() < 3) {
        std::optional<ProcessID> next = probes.responsiblePID(current);
        if (!next) break;
        if (*next == current) {
            const std::optional<ProcessID> parent = probes.parentPID(current);
            if (!parent) break;
            next = probes.responsiblePID(*parent);
            if (!next) break;
        }
        // Pids below 2 are no host apps, 1 being init. The visited set starts with the given pid,
        // so a cycle ends the walk and the process never appears as its own host.
        if (*next < 2 || visited.contains(*next)) break;
        visited.insert(*next);
        chain.push_back(*next);
        current = *next;
    }
    return chain;
}

// Goes through the hosts nearest first and returns the first verdict that may pass down to this
// process. The nearest host of an XPC component passes its verdict on as it is; in the other cases
// the rule must let spawned processes inherit.
std::optional<PathVerdict> ColdFlowResolver::hostVerdict(Subject& subject, const PrivateNetworkReach& reach) const {
    const bool insideXPC = pathHasXPCComponent(subject.path);
    // In this case no host's verdict could be accepted, so the process walk is skipped.
    if (!insideXPC && !state().anyRuleInheritsSpawnedProcesses()) return std::nullopt;
    const Probes& probes = *sources_.probes;
    const std::vector<ProcessID> hosts = hostProcessChain(subject.pid);
    for (std::size_t index = 0; index < hosts.size(); ++index) {
        const auto hostPath = probes.executablePath(hosts[index]);
        if (!hostPath) continue;
        const auto hostApp = sources_.enclosingAppBundlePath ? sources_.enclosingAppBundlePath(*hostPath) : std::nullopt;
        if (!hostApp) continue;
        // Index 0 is the place in the chain: if that host is skipped for want of a path or bundle,
        // the next one does not take over its privilege.
        const bool nearestOfXPC = insideXPC && index == 0;
        if (!state().identifierRules().empty()) {
            std::optional<std::string> known;
            if (sources_.knownAppIdentifier) known = sources_.knownAppIdentifier(*hostApp);
            if (known) {
                if (auto verdict = state().identifierVerdict(*known, &reach)) {
                    if (nearestOfXPC || verdict->spawnedProcessesInherit) return verdict;
                    // The known app has a verdict that does not pass down, so this host's path
                    // rules are not asked either. A known app without a verdict does go on to
                    // them.
                    continue;
                }
            } else if (auto kernel = probes.kernelIdentifier(hosts[index])) {
                auto verdict = state().identifierVerdict(*kernel, &reach);
                // A kernel identifier only stands in for the unknown app, so as in
                // identifierVerdict it needs a specific rule.
                if (verdict && verdict->coverage == RuleCoverage::specific &&
                    (nearestOfXPC || verdict->spawnedProcessesInherit))
                    return verdict;
            }
        }
        PathVerdict verdict = state().pathVerdict(*hostPath, &reach);
        if (verdict.coverage == RuleCoverage::none) continue;
        if (nearestOfXPC || verdict.spawnedProcessesInherit) return verdict;
    }
    return std::nullopt;
}

// Holds a flow back only if the inventory is ready, the fallback would send it direct, and an
// intercepting identifier rule might still claim its unknown app. The process probes come after
// the tests on rules and sources, so most refusals need no system call.
bool ColdFlowResolver::awaitsBackgroundPass(Subject& subject, const SnapshotFallback& fallback) const {
    if (!sources_.appInventoryReady || fallback.mode != ProxyMode::direct) return false;
    if (!state().hasInterceptingIdentifierRules() || !subject.appPath) return false;
    if (subject.knownApp() || subject.runsScript()) return false;
    if (sources_.probes->isPlatformBinary(subject.pid)) return false;
    trace("[sync] the app at " + *subject.appPath + " is not known yet; its first flow waits for the background pass");
    return true;
}

// The returned functions keep a reference to `sender` and share one identity source, which is
// static so that they can use it after this call returns.
ColdFlowResolver::Probes ColdFlowResolver::Probes::live(const SenderIdentity& sender) {
    static const platform::system::LinuxIdentitySource identity(platform::system::InstalledPrograms::ofThisProcess());
    Probes made;
    made.pid = [](std::span<const std::uint8_t> token) { return auditTokenPID(token); };
    made.executablePath = [](ProcessID pid) -> std::optional<std::string> {
        if (pid < 1) return std::nullopt;
        return executablePathOfPID(pid);
    };
    made.scriptPath = [&sender](ProcessID pid) -> std::optional<std::string> {
        auto arguments = sender.processArguments(pid);
        if (!arguments) return std::nullopt;
        auto script = InterpreterScript::findScript(*arguments);
        if (!script) return std::nullopt;
        std::optional<std::string> directory;
        // The working directory is read only for a relative script path; an absolute one does not
        // need it.
        if (!script->starts_with("/")) directory = sender.currentDirectory(pid);
        return InterpreterScript::resolve(*script, directory);
    };
    made.responsiblePID = [&sender](ProcessID pid) -> std::optional<ProcessID> {
        const ProcessID responsible = sender.responsibleFor(pid);
        // Turned into none, which is what ends the walk in hostProcessChain.
        if (responsible < 1) return std::nullopt;
        return responsible;
    };
    made.parentPID = [](ProcessID pid) { return platform::system::ProcessTable::system().parent(pid); };
    made.kernelIdentifier = [](ProcessID pid) { return identity.signingIdentifier(pid); };
    made.isPlatformBinary = [](ProcessID pid) {
        const auto status = identity.codeStatus(pid);
        // An unreadable status counts as not a platform binary, so it does not by itself keep
        // awaitsBackgroundPass from holding the flow.
        return status && (*status & platform::system::codeStatusPlatformBinary) != 0;
    };
    return made;
}

} // namespace muvelo
