#include "extension/engine/FlowDecisionEngine.h"

#include "extension/engine/RoutingLoopGuard.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/ConnectionHolder.h"
#include "extension/identity/FilterFlowSenders.h"
#include "shared/filters/FilterLanguage.h"
#include "extension/rules/RuleStore.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "platform/provider/AppProxyFlow.h"
#include "shared/logging/PubLog.h"

#include <asio/defer.hpp>

#include <charconv>
#include <coroutine>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace muvelo {

// The engine's decision coroutines keep frames of several KiB, beyond the few hundred bytes asio
// keeps for reuse: the process keeps the last few freed, on whichever thread, so a steady stream of
// decisions allocates no frame. A store for the whole process rather than one per thread: one per
// event loop would keep a frame on every processor, which a fresh process's first flows would pay for
// and which would grow with the number of processors.
class FlowDecisionFrames {
public:
    static void* allocate(std::size_t size) {
        {
            Kept& store = kept();
            std::lock_guard lock(store.mutex);
            for (Slot& slot : store.slots) {
                if (slot.frame && slot.size >= size) {
                    slot.size = 0;
                    return std::exchange(slot.frame, nullptr);
                }
            }
        }
        return ::operator new(size);
    }

    static void release(void* frame, std::size_t size) noexcept {
        if (size <= largestKept) {
            Kept& store = kept();
            std::lock_guard lock(store.mutex);
            for (Slot& slot : store.slots) {
                if (!slot.frame) {
                    slot = {frame, size};
                    return;
                }
            }
        }
        ::operator delete(frame);
    }

private:
    static constexpr std::size_t largestKept = 64 * 1024;
    struct Slot {
        void* frame = nullptr;
        std::size_t size = 0;
    };
    // Enough for the decisions that overlap on a busy machine's loops at once.
    struct Kept {
        std::mutex mutex;
        Slot slots[4];
    };
    // Never destroyed: a decision may end while the program's statics are torn down.
    static Kept& kept() noexcept {
        static Kept* const store = new Kept;
        return *store;
    }
};

} // namespace muvelo

// Every coroutine member of the engine that yields a decision gets its frame from the engine's
// per-thread store; the promise is otherwise asio's own, and the frame is where asio's would be, so
// an awaited coroutine is handed the frame as asio's promise.
template <class... Args>
struct std::coroutine_traits<asio::awaitable<muvelo::FlowDecision, asio::any_io_executor>,
                             const muvelo::FlowDecisionEngine&, Args...> {
    using AsioPromise = asio::detail::awaitable_frame<muvelo::FlowDecision, asio::any_io_executor>;
    struct promise_type : AsioPromise {
        static void* operator new(std::size_t size) { return muvelo::FlowDecisionFrames::allocate(size); }
        static void operator delete(void* frame, std::size_t size) noexcept {
            muvelo::FlowDecisionFrames::release(frame, size);
        }

        using AsioPromise::await_transform;
        template <class U>
        auto await_transform(asio::awaitable<U, asio::any_io_executor> awaited) const {
            struct Awaiter {
                asio::awaitable<U, asio::any_io_executor> inner;
                bool await_ready() const noexcept { return inner.await_ready(); }
                void await_suspend(std::coroutine_handle<promise_type> caller) {
                    inner.await_suspend(std::coroutine_handle<AsioPromise>::from_address(caller.address()));
                }
                U await_resume() { return inner.await_resume(); }
            };
            return Awaiter{AsioPromise::await_transform(std::move(awaited))};
        }
    };
    static_assert(sizeof(promise_type) == sizeof(AsioPromise) && alignof(promise_type) == alignof(AsioPromise));
};

namespace muvelo {

namespace {

using platform::provider::AppProxyFlow;
using platform::provider::AppProxyTCPFlow;

// The TCP flow's endpoint host and its port as a number; none for a UDP flow or a port that is not
// a plain decimal number up to 65535.
std::optional<std::pair<std::string_view, std::uint16_t>> engineTCPEndpoint(const AppProxyFlow& flow) {
    auto* tcp = dynamic_cast<const AppProxyTCPFlow*>(&flow);
    if (!tcp) return std::nullopt;
    const auto& endpoint = tcp->remoteEndpoint();
    const std::string& text = endpoint.port;
    std::uint16_t port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port, 10);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return std::pair{std::string_view(endpoint.hostname), port};
}

// A piece of a decision line put together on the stack: every new flow writes a line, and only a
// piece longer than any DNS name with its port costs an allocation.
class EngineLineText {
public:
    EngineLineText() = default;
    EngineLineText(const EngineLineText&) = delete;
    EngineLineText& operator=(const EngineLineText&) = delete;

    EngineLineText& operator<<(std::string_view piece) {
        if (!spilled_ && used_ + piece.size() <= sizeof inline_) {
            piece.copy(inline_ + used_, piece.size());
            used_ += piece.size();
            return *this;
        }
        if (!spilled_) spill_.assign(inline_, used_);
        spilled_ = true;
        spill_.append(piece);
        return *this;
    }
    std::string_view view() const { return spilled_ ? std::string_view(spill_) : std::string_view(inline_, used_); }

private:
    char inline_[320];
    std::size_t used_ = 0;
    bool spilled_ = false;
    std::string spill_;
};

// Where a flow goes, as its decision line names it: the host the app named (stated, or filed under
// the fake address it dialled) and the port; empty when the decision had no destination.
void engineDestinationText(EngineLineText& text, std::optional<std::string_view> host,
                           std::optional<std::uint16_t> port) {
    if (!host) return;
    if (host->find(':') != std::string_view::npos) text << "[" << *host << "]";
    else text << *host;
    if (!port) return;
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, *port).ptr;
    text << ":" << std::string_view(digits, static_cast<std::size_t>(end - digits));
}

// The route of a decision line: "Proxy via Tokyo", "Direct via wg0 (Office)", "Direct", "Block";
// the default rule's with its mark.
void engineRouteText(EngineLineText& text, const FlowRoute& route, bool defaultRule) {
    if (const ProxyProfileDTO* proxy = route.proxyProfile()) {
        text << "Proxy via " << proxy->name << (defaultRule ? " (default rule)" : "");
    } else if (const DirectEntryDTO* entry = route.directEntryRecord()) {
        text << "Direct via " << entry->outboundInterface.name << " (" << entry->name
             << (defaultRule ? ", default rule)" : ")");
    } else {
        text << (route.isBlock() ? "Block" : "Direct") << (defaultRule ? " (default rule)" : "");
    }
}

// A flow's decision line, put together only when it is written. `route` none: "Direct".
void engineNoticeDecision(const PubLog& log, std::string_view label, std::string_view cliMarker,
                          std::optional<std::string_view> host, std::optional<std::uint16_t> port,
                          const FlowRoute* route, bool defaultRule) {
    if (!log.isEnabled(LogLevel::notice)) return;
    EngineLineText destination;
    engineDestinationText(destination, host, port);
    EngineLineText routeText;
    if (route) engineRouteText(routeText, *route, defaultRule);
    else routeText << "Direct";
    log.noticeFlowDecision(label, cliMarker, destination.view(), routeText.view());
}

FlowQuestion engineQuestion(const std::optional<std::string>& statedHost, std::optional<std::uint16_t> statedPort,
                            const std::optional<std::string>& addressName) {
    FlowQuestion question;
    question.statedHost = statedHost;
    question.statedPort = statedPort;
    if (!statedHost) question.addressName = addressName;
    return question;
}

// What one hop on the rule store finds for an identified flow.
struct EngineStoreAnswer {
    FlowDecision decision;
    bool knownProxyServer = false;
    bool onLocalProxyPort = false;
    bool counted = false;
};

std::optional<std::uint16_t> engineProxyPort(const FlowRoute& route) {
    const ProxyProfileDTO* proxy = route.proxyProfile();
    if (!proxy || proxy->port < 1 || proxy->port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(proxy->port);
}

// The store's decision for a flow whose rule (or, off its Target Hosts, whose fallback) sends it
// direct, blocks it or sends it to a proxy whose route the store published (no balancing pick, no
// group tested on use), read from the published snapshot; so is the default of an app without a
// rule when it blocks or takes such a proxy, and `decidesDefault` (the store's own lines about the
// default are off). None when the store must decide: a direct default (it may take the Discovery
// fallback), any other outbound entry, a known proxy-server program, or Target Hosts to test against
// names only the store's environment knows for an address.
// `matchSaid` tells the store, when it must decide after all, that the match was already written;
// `onLocalProxyPort` that the route is to a proxy this machine serves (the flow may be its own loop).
std::optional<FlowDecision> engineSnapshotDecision(const SnapshotState& state, std::string_view label,
                                                   const AppIdentity& identity,
                                                   std::optional<std::string_view> destinationHost,
                                                   std::optional<std::uint16_t> port, const std::string* nameHint,
                                                   bool decidesDefault, bool& matchSaid, bool& onLocalProxyPort) {
    const std::string& path = identity.executablePath;
    // Identities carry the kernel's resolved executable path, the form the store keeps these in.
    if (!path.empty() && state.proxyServerPaths().contains(std::string_view(path))) return std::nullopt;
    std::optional<std::string_view> executable;
    if (!path.empty()) executable = std::string_view(path);
    std::optional<std::string_view> script;
    if (identity.scriptPath && !identity.scriptPath->empty()) script = std::string_view(*identity.scriptPath);

    const RuleIndex& index = state.ruleIndex();
    std::span<const std::string> names;
    if (nameHint) names = std::span<const std::string>(nameHint, 1);
    std::optional<RuleIndex::Match> matched;
    if (!nameHint && destinationHost && port &&
        (parseIPv4Address(*destinationHost) || destinationHost->find(':') != std::string_view::npos)) {
        RuleIndex::Match match = index.match(label, executable, script, identity.host, false);
        if (!match.rule && !decidesDefault) return std::nullopt;
        if (match.rule && !index.isDisabled(match.rule->id)) {
            const CompiledFilter* filter = index.filter(match.rule->id);
            if (filter && !filter->isEmpty()) return std::nullopt;
        }
        // With the match's info lines off, matching again would only repeat this one.
        if (!PubLog::flow().isEnabled(LogLevel::info)) matched = match;
    }
    SnapshotRuleDecision found =
        matched ? state.decideMatched(*matched, label, executable, identity.host, destinationHost, port, names)
                : state.decide(label, executable, script, identity.host, destinationHost, port, names);
    const AppRuleDTO* rule = found.match.rule;
    if (!rule && (!decidesDefault || found.target.isDirect())) return std::nullopt;

    FlowDecision decision;
    if (found.target.isEntry()) {
        const std::optional<UUID> entryID = found.target.entryID();
        const PublishedEntryRoute* published = entryID ? state.entryRoute(*entryID) : nullptr;
        if (!published) return std::nullopt;
        // A proxy this machine serves may be the sender's own: the caller runs the loop test.
        if (auto proxyPort = engineProxyPort(published->route); proxyPort && state.isLocalProxyPort(*proxyPort))
            onLocalProxyPort = true;
        decision.route = published->route;
        decision.groups = published->groups;
    } else {
        decision.route = FlowRoute::fromMode(found.target.isDirect() ? ProxyMode::direct : ProxyMode::block, std::nullopt);
    }
    // The caller sets the label and path, shared with its cached identity.
    if (!rule) {
        decision.matchLevel = MatchLevel::defaultRule;
        return decision;
    }
    matchSaid = true;
    decision.killSwitch = found.killSwitch;
    std::optional<std::string> parentBundleID;
    if (found.match.hasParentBundleID) parentBundleID = std::string(found.match.parentBundleID);
    std::optional<UUID> parentRuleID;
    if (found.match.level == MatchLevel::childRule) parentRuleID = rule->parentRuleID;
    if (found.fellFrom) {
        decision.matchLevel = MatchLevel::filterMissFallback;
        decision.filterMissParentBundleID = std::move(parentBundleID);
        decision.fellFromRuleID = rule->id;
        decision.fellFromTrafficRuleID = parentRuleID ? parentRuleID : std::optional<UUID>(rule->id);
        return decision;
    }
    decision.matchedRuleID = rule->id;
    decision.parentRuleID = parentRuleID;
    decision.parentBundleID = std::move(parentBundleID);
    decision.matchLevel = found.match.level;
    if (found.matchedVia && *found.matchedVia < names.size()) decision.matchedVia = names[*found.matchedVia];
    return decision;
}

} // namespace

FlowDecisionEngine::FlowDecisionEngine(AppIdentifier& appIdentifier, RuleStore& ruleStore, RoutingLoopGuard& loopGuard,
                                       const PubLog* log, const RuleStoreSnapshot* snapshot)
    : appIdentifier_(&appIdentifier), ruleStore_(&ruleStore), loopGuard_(&loopGuard), log_(log ? log : &PubLog::flow()),
      snapshot_(snapshot) {}


// Hands back the inner coroutine itself: one frame fewer per flow. The arguments are moved into
// that frame, so nothing here outlives this call.
asio::awaitable<FlowDecision> FlowDecisionEngine::decide(std::shared_ptr<AppProxyFlow> flow,
                                                         FlowDecisionRequest request) const {
    return decideIdentified(std::move(flow), std::move(request), false);
}

asio::awaitable<FlowDecision> FlowDecisionEngine::redecide(std::shared_ptr<AppProxyFlow> flow,
                                                           FlowDecision previous) const {
    FlowDecisionRequest request;
    if (previous.question) {
        request.statedHost = previous.question->statedHost;
        request.statedPort = previous.question->statedPort;
        request.addressName = previous.question->addressName;
    }
    request.preliminary = std::move(previous);
    request.readsEndpoint = true;
    co_return co_await decideIdentified(std::move(flow), std::move(request), true);
}

asio::awaitable<FlowDecision> FlowDecisionEngine::decideIdentified(std::shared_ptr<AppProxyFlow> flow,
                                                                   FlowDecisionRequest request, bool redeciding) const {
    const bool firstLook = !request.preliminary && !redeciding;
    // A sender the identifier already knows is read from its cache through the flow's own token;
    // only an unknown one costs a copy of the token and a visit to the identifier. The cached entry is
    // shared, not copied: the decision keeps its label and path through it.
    // The identity read when the flow began comes first: its process may have ended since.
    std::shared_ptr<const LabelledIdentity> sender = attachedSenderIdentity(*flow);
    std::int32_t senderPID = 0;
    {
        const std::shared_ptr<const FilteredSender> filtered = filteredSender(*flow);
        const auto& carried = flow->metaData().sourceAppAuditToken;
        const Bytes* token = filtered ? &filtered->auditToken : carried ? &*carried : nullptr;
        if (token) {
            senderPID = auditTokenPID(*token);
            if (!sender) sender = appIdentifier_->cachedLabelledIdentity(*token);
        }
    }
    if (!sender) {
        auto stated = flowDecisionSender(*flow);
        if (!stated) {
            if (request.preliminary) co_return std::move(*request.preliminary);
            log_->debugFlowHasNoAuditToken();
            co_return co_await decideUnidentified(std::move(flow), std::move(request.statedHost));
        }
        std::optional<std::string> signing(std::move(stated->second));
        senderPID = auditTokenPID(stated->first);
        // The token goes to the identifier whole; the rare holder search reads it from the flow again.
        sender = co_await appIdentifier_->identifyLabelled(std::move(stated->first), std::move(signing));
    }
    std::int32_t pid = senderPID;

    if (!sender || sender->identity.executablePath.empty()) {
        std::optional<ConnectionHolderMatch> holder;
        if (auto again = flowDecisionSender(*flow)) holder = co_await lookUpConnectionHolder(flow, std::move(again->first), firstLook);
        if (holder) {
            sender = std::make_shared<const LabelledIdentity>(std::move(holder->identity));
            pid = holder->pid;
        } else if (!sender) {
            if (request.preliminary) co_return std::move(*request.preliminary);
            log_->infoFlowSourceProcessExited(senderPID);
            co_return co_await decideUnidentified(std::move(flow), std::move(request.statedHost));
        }
    }

    const AppIdentity* identity = &sender->identity;
    const std::string_view cliMarker = !identity->bundleID || identity->bundleID->empty() ? " [CLI]" : "";
    const std::string& label = sender->label;
    if (firstLook) logNewFlow(*flow, label, cliMarker, *identity);

    std::optional<std::string_view> destinationHost;
    std::optional<std::uint16_t> destinationPort;
    if (request.readsEndpoint || redeciding) {
        if (auto endpoint = engineTCPEndpoint(*flow)) {
            destinationHost = request.statedHost ? std::string_view(*request.statedHost) : endpoint->first;
            destinationPort = request.statedPort ? *request.statedPort : endpoint->second;
        }
    }
    std::optional<std::string_view> nameHint;
    if (!request.statedHost && request.addressName) nameHint = *request.addressName;
    // A fake address says nothing to the user: its name is shown instead.
    const std::optional<std::string_view> shownHost = destinationHost && nameHint ? nameHint : destinationHost;

    // Matching, balancing and the cheap part of the loop test in one visit to the store: a flow
    // that is neither from a known proxy server nor routed to a local proxy port is no loop.
    const std::string& path = identity->executablePath;
    // A flow's match is written once: not again by the store after the snapshot said it, nor when a
    // running relay's flow is decided again.
    bool matchSaid = redeciding;
    auto onStore = [&](RuleStore& store) {
        std::optional<std::string_view> executable;
        if (!path.empty()) executable = std::string_view(path);
        std::optional<std::string_view> script;
        if (identity->scriptPath && !identity->scriptPath->empty()) script = std::string_view(*identity->scriptPath);
        EngineStoreAnswer answer;
        answer.decision = store.matchHostFilters(label, executable, script, identity->host, destinationHost,
                                                 destinationPort, nameHint, !matchSaid);
        if (!redeciding) answer.decision = store.resolveRoute(std::move(answer.decision), destinationHost, label);
        answer.knownProxyServer = store.isProxyServer(path);
        if (auto port = engineProxyPort(answer.decision.route)) answer.onLocalProxyPort = store.isLocalProxyPort(*port);
        // Certainly no loop: the match is counted in this same visit.
        const auto& matched = answer.decision.matchedRuleID;
        if (!redeciding && matched && !answer.knownProxyServer && !answer.onLocalProxyPort &&
            (!request.preliminary || request.preliminary->matchedRuleID != matched)) {
            store.countMatch(*matched);
            answer.counted = true;
        }
        return answer;
    };
    // The store writes debug lines of its own while deciding; with those on, it decides.
    std::optional<FlowDecision> quick;
    bool quickOnLocalProxyPort = false;
    if (!redeciding && snapshot_ && !log_->isEnabled(LogLevel::debug) && !PubLog::flow().isEnabled(LogLevel::debug)) {
        const std::string* hint = nameHint ? &*request.addressName : nullptr;
        const bool decidesDefault = !log_->isEnabled(LogLevel::info) && !PubLog::flow().isEnabled(LogLevel::info);
        quick = engineSnapshotDecision(snapshot_->state(), label, *identity, destinationHost, destinationPort, hint,
                                       decidesDefault, matchSaid, quickOnLocalProxyPort);
    }
    EngineStoreAnswer answer;
    if (quick) {
        answer.decision = std::move(*quick);
        // Not a known proxy server (the snapshot would have left the decision to the store); a flow
        // that may be a loop is counted only once the loop test has said it is none.
        answer.onLocalProxyPort = quickOnLocalProxyPort;
        const auto& matched = answer.decision.matchedRuleID;
        if (!answer.onLocalProxyPort && matched &&
            (!request.preliminary || request.preliminary->matchedRuleID != matched)) {
            ruleStore_->countMatch(*matched);
            answer.counted = true;
        }
    } else {
        answer = co_await ruleStore_->run(onStore);
    }
    FlowDecision decision = std::move(answer.decision);

    bool loop = answer.knownProxyServer;
    // The store's visit answered the cheap part of the loop test; only the listener test is left.
    if (!loop && answer.onLocalProxyPort)
        loop = co_await loopGuard_->isRoutingLoopToLocalPort(decision, pid, path, *ruleStore_);

    FlowQuestion question = engineQuestion(request.statedHost, request.statedPort, request.addressName);
    if (loop) {
        FlowDecision direct;
        direct.route = FlowRoute::direct();
        direct.bundleID = SharedText::shared(sender, label);
        if (!path.empty()) direct.executablePath = SharedText::shared(sender, path);
        direct.question = std::move(question);
        if (!redeciding) {
            log_->infoServesLocalProxyDirect(label);
            engineNoticeDecision(*log_, label, cliMarker, shownHost, destinationPort, nullptr, false);
        }
        co_return direct;
    }

    if (!redeciding && !answer.counted && decision.matchedRuleID &&
        (!request.preliminary || request.preliminary->matchedRuleID != decision.matchedRuleID)) {
        // Counted off the store, as the snapshot's decisions are: no wait on the store for a count.
        ruleStore_->countMatch(*decision.matchedRuleID);
    }

    if (path.empty()) {
        decision.executablePath.reset();
    } else {
        decision.executablePath = SharedText::shared(sender, path);
    }
    decision.bundleID = SharedText::shared(sender, label);
    decision.hostProcess = identity->host;
    const std::string& shown = *decision.bundleID;
    decision.question = std::move(question);
    if (redeciding) co_return decision;
    // A TCP flow looked at before its destination is read is decided again once it is: that
    // decision's line is the one that says where it goes.
    if (!request.readsEndpoint && dynamic_cast<const AppProxyTCPFlow*>(flow.get())) co_return decision;

    engineNoticeDecision(*log_, shown, cliMarker, shownHost, destinationPort, &decision.route, false);
    co_return decision;
}

asio::awaitable<FlowDecision> FlowDecisionEngine::decideUnidentified(std::shared_ptr<AppProxyFlow> flow,
                                                                     std::optional<std::string> statedHost) const {
    static constexpr std::string_view unidentified = "unidentified source";
    std::optional<std::string_view> destinationHost;
    if (statedHost) {
        destinationHost = *statedHost;
    } else if (auto* tcp = dynamic_cast<const AppProxyTCPFlow*>(flow.get())) {
        destinationHost = tcp->remoteEndpoint().hostname;
    }
    auto onStore = [&](RuleStore& store) {
        return std::pair{store.resolveRoute(store.verdict(unidentified), destinationHost, unidentified),
                         store.holdsAppsWithKillSwitch()};
    };
    auto [decision, killSwitchHolds] = co_await ruleStore_->run(onStore);
    decision.bundleID.reset();
    decision.executablePath.reset();
    decision.hostProcess.reset();

    std::optional<std::uint16_t> port;
    if (auto endpoint = engineTCPEndpoint(*flow)) port = endpoint->second;
    if (killSwitchHolds && !decision.route.proxyProfile()) {
        // It may be a held app's flow: the default would take it where its own rule never would.
        decision.route = FlowRoute::block();
        decision.groups.clear();
        decision.killSwitch = true;
        if (log_->isEnabled(LogLevel::notice)) {
            EngineLineText destination;
            engineDestinationText(destination, destinationHost, port);
            log_->noticeFlowDecision(unidentified, "", destination.view(),
                                     "Block (its program could not be found while Kill Switch rules hold apps)");
        }
        co_return decision;
    }
    // Through the default's proxy, and never on to a direct fall-back.
    decision.killSwitch = decision.killSwitch || killSwitchHolds;
    engineNoticeDecision(*log_, "unidentified source", "", destinationHost, port, &decision.route, true);
    co_return decision;
}

asio::awaitable<std::optional<ConnectionHolderMatch>> FlowDecisionEngine::lookUpConnectionHolder(
    std::shared_ptr<AppProxyFlow> flow, Bytes auditToken, bool log) const {
    auto endpoint = engineTCPEndpoint(*flow);
    if (!endpoint) co_return std::nullopt;
    auto destination = ConnectionHolder::Destination::parse(endpoint->first, endpoint->second);
    if (!destination) co_return std::nullopt;
    const auto& tcp = static_cast<const AppProxyTCPFlow&>(*flow);
    const auto& remote = tcp.remoteEndpoint();
    const std::string description = connectionHolderDescription(remote.hostname, remote.port, auditTokenPID(auditToken));
    // The app's own end names its socket: only a process holding that one holds the flow.
    std::optional<ConnectionHolder::Destination> appEnd;
    if (const auto& local = tcp.localEndpoint()) {
        std::uint16_t localPort = 0;
        const std::string& text = local->port;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), localPort, 10);
        if (error == std::errc() && end == text.data() + text.size() && localPort != 0)
            appEnd = ConnectionHolder::Destination::parse(local->hostname, localPort);
    }

    AppIdentifier::HolderResolution resolution =
        co_await appIdentifier_->lookUpHolder(std::move(auditToken), *destination, appEnd);
    using Kind = AppIdentifier::HolderResolution::Kind;
    switch (resolution.kind) {
    case Kind::holder:
        if (resolution.identity && !resolution.pids.empty()) {
            if (log) log_->infoJudgedConnectionHolder(description, resolution.pids, resolution.identity->executablePath);
            co_return ConnectionHolderMatch{std::move(*resolution.identity), resolution.pids.front()};
        }
        if (log) log_->infoNoConnectionHolder(description);
        co_return std::nullopt;
    case Kind::ambiguous:
        if (log) log_->infoConnectionHolderAmbiguous(description, resolution.pids);
        co_return std::nullopt;
    case Kind::inconclusive:
        if (log) log_->warning("Could not look for the process holding " + description + ": " + resolution.reason);
        co_return std::nullopt;
    case Kind::none:
        break;
    }
    if (log) log_->infoNoConnectionHolder(description);
    co_return std::nullopt;
}

void FlowDecisionEngine::logNewFlow(const AppProxyFlow& flow, std::string_view label, std::string_view cliMarker,
                                    const AppIdentity& identity) const {
    if (!log_->isEnabled(LogLevel::debug)) return;
    auto* tcp = dynamic_cast<const AppProxyTCPFlow*>(&flow);
    if (!tcp) return;
    std::string details;
    if (!identity.executablePath.empty()) details.append(" path=").append(identity.executablePath);
    if (identity.host) details.append(" host=").append(identity.host->bundleID);
    details.append(" name=").append(flow.remoteHostname() ? *flow.remoteHostname() : std::string("-"));
    const auto& endpoint = tcp->remoteEndpoint();
    log_->debugTCPFlowFrom(label, cliMarker, endpoint.hostname, endpoint.port, details);
}

std::optional<std::pair<Bytes, std::string>> flowDecisionSender(const AppProxyFlow& flow) {
    if (auto sender = filteredSender(flow)) {
        return std::pair{sender->auditToken, std::string()};
    }
    const auto& meta = flow.metaData();
    if (!meta.sourceAppAuditToken) {
        return std::nullopt;
    }
    return std::pair{*meta.sourceAppAuditToken, meta.sourceAppSigningIdentifier};
}

std::string connectionHolderDescription(std::string_view host, std::string_view port, std::int32_t pid) {
    std::string text = "the connection to ";
    text.append(host).append(":").append(port).append(" (opened by pid ").append(std::to_string(pid));
    text.append(", which has exited)");
    return text;
}

} // namespace muvelo
