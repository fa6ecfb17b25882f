/*
 * Tells whether a flow comes from a proxy server on this machine, first by looking its executable
 * path up among the known ones and then by searching its process for a listening socket.
 * isRoutingLoop runs both tests and leaves the second, with the learning of the path, to
 * isRoutingLoopToLocalPort. isLocalProxySender asks the same of an audit token against a snapshot
 * and learns nothing. Both ways meet in confirmsProxyListener, which rests on listenerSearch and
 * its short-lived answers, shared between calls under answersMutex_.
 */
#include "extension/engine/RoutingLoopGuard.h"

#include "extension/identity/AppIdentifier.h"
#include "extension/identity/SenderIdentity.h"
#include "extension/rules/RuleStore.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/ExtensionEventLogger.h"

namespace muvelo {

// The throttle is built from sources_, so sources_ must stay declared before it in the class. The
// clock is dereferenced here and may not be null.
RoutingLoopGuard::RoutingLoopGuard(Sources sources) : sources_(std::move(sources)), listenerCheckThrottle_(*sources_.clock) {
    // Filling in a missing path function here lets later calls use it without a check.
    if (!sources_.executablePath) sources_.executablePath = [](std::int32_t pid) { return executablePathOfPID(pid); };
}

const PubLog& RoutingLoopGuard::log() const { return sources_.log ? *sources_.log : PubLog::flow(); }

asio::awaitable<bool> RoutingLoopGuard::isRoutingLoop(FlowDecision decision, std::int32_t pid, std::string executablePath,
                                                      RuleStore& ruleStore) {
    // The lambda refers to this coroutine's own parameter, which lives in its frame until the
    // awaited run is done.
    auto knownServer = [&executablePath](RuleStore& store) { return store.isProxyServer(executablePath); };
    const bool known = co_await ruleStore.run(knownServer);
    if (known) co_return true;
    const ProxyProfileDTO* proxy = decision.route.proxyProfile();
    // The range is tested before the narrowing below, which would otherwise turn 65537 into port
    // 1.
    if (!proxy || proxy->port < 1 || proxy->port > 65535) co_return false;
    const auto port = static_cast<std::uint16_t>(proxy->port);
    auto localPort = [port](RuleStore& store) { return store.isLocalProxyPort(port); };
    const bool local = co_await ruleStore.run(localPort);
    if (!local) co_return false;
    // The move leaves `proxy` unusable here, so the callee takes the profile again from its own
    // copy of the decision.
    co_return co_await isRoutingLoopToLocalPort(std::move(decision), pid, std::move(executablePath), ruleStore);
}

asio::awaitable<bool> RoutingLoopGuard::isRoutingLoopToLocalPort(FlowDecision decision, std::int32_t pid,
                                                                 std::string executablePath, RuleStore& ruleStore) {
    const ProxyProfileDTO* proxy = decision.route.proxyProfile();
    if (!proxy || proxy->port < 1 || proxy->port > 65535) co_return false;
    const auto port = static_cast<std::uint16_t>(proxy->port);
    if (!confirmsProxyListener(port, pid, executablePath)) co_return false;

    auto learn = [&executablePath](RuleStore& store) { return store.learnProxyServerPath(executablePath); };
    const bool learned = co_await ruleStore.run(learn);
    // An event is written just when the store reports the path as newly learned; the flow is a
    // loop either way.
    if (learned && sources_.events) {
        const std::string& label = decision.bundleID ? *decision.bundleID : executablePath;
        std::string details = label + " serves " + proxy->name + " on port " + std::to_string(port) +
                              "; its own connections are forced direct so they cannot be routed back into it.";
        co_await sources_.events->log("error", "proxy", "Routing Loop Prevented", std::move(details), decision.bundleID,
                                      proxy->name);
    }
    co_return true;
}

bool RoutingLoopGuard::confirmsProxyListener(int port, std::int32_t pid, std::string_view executablePath) {
    if (pid <= 0 || port < 1 || port > 65535) return false;
    const SocketSearchOutcome outcome = listenerSearch(pid, static_cast<std::uint16_t>(port));
    switch (outcome.kind) {
    case SocketSearchOutcome::Kind::inconclusive:
        // The throttle key holds the pid without the port, so one process tried on several ports
        // shares one allowance of warnings.
        if (listenerCheckThrottle_.shouldLog("inconclusive-" + std::to_string(pid))) {
            const std::string failure =
                outcome.failure ? SenderIdentity::searchFailureDescription(*outcome.failure) : "descriptor table unreadable";
            log().warning("Listener check inconclusive for " + std::string(executablePath) + " (pid " + std::to_string(pid) +
                          ", port " + std::to_string(port) + "): " + failure + "; the flow follows its rule");
        }
        // A search that could not finish counts as no listener, so nothing is learned from it.
        return false;
    case SocketSearchOutcome::Kind::notFound:
        return false;
    case SocketSearchOutcome::Kind::found:
        break;
    }
    // The pid may have passed to another program since the caller read the path, and the search's
    // answer may itself be up to two seconds old. Reading the path again ties the listener to the
    // named executable before anything is learned.
    const std::optional<std::string> current = sources_.executablePath(pid);
    if (!current) {
        log().warning("Not learning proxy server path " + std::string(executablePath) + ": PID " + std::to_string(pid) +
                      " no longer resolvable");
        return false;
    }
    if (*current != executablePath) {
        log().warning("Not learning proxy server path " + std::string(executablePath) + ": PID " + std::to_string(pid) +
                      " now runs " + *current);
        return false;
    }
    return true;
}

SocketSearchOutcome RoutingLoopGuard::listenerSearch(std::int32_t pid, std::uint16_t port) {
    using platform::runtime::ClockKind;
    const auto key = std::make_pair(pid, port);
    {
        // The lock is dropped before the search, so a slow descriptor read does not hold up other
        // lookups. Two callers may then search for the same key at once; the later one to store
        // replaces the other's answer.
        std::lock_guard lock(answersMutex_);
        const auto it = answers_.find(key);
        if (it != answers_.end() && sources_.clock->now(ClockKind::uptime) - it->second.at < listenerAnswerLifetime)
            return it->second.outcome;
    }
    const SocketSearchOutcome outcome = sources_.sender->holdsTCPListener(pid, port);
    // The time is taken after the search, so an answer's age does not include the time spent
    // finding it.
    const auto now = sources_.clock->now(ClockKind::uptime);
    std::lock_guard lock(answersMutex_);
    // Expired answers go first: with 1024 entries of which 24 are expired, 1000 stay. If none has
    // expired the whole map is cleared, which costs repeated searches but keeps it at 1024 entries
    // or fewer.
    if (answers_.size() >= listenerAnswerLimit) {
        std::erase_if(answers_, [&](const auto& entry) { return now - entry.second.at >= listenerAnswerLifetime; });
        if (answers_.size() >= listenerAnswerLimit) answers_.clear();
    }
    answers_.insert_or_assign(key, ListenerAnswer{outcome, now});
    return outcome;
}

bool RoutingLoopGuard::isLocalProxySender(int port, std::span<const std::uint8_t> auditToken,
                                          const RuleStoreSnapshot& snapshot) {
    const std::int32_t pid = auditTokenPID(auditToken);
    if (auditToken.size() < 24 || pid < 1) return false;
    const std::optional<std::string> path = sources_.executablePath(pid);
    if (!path) return false;
    // The snapshot is read in place, without awaiting the rule store as isRoutingLoop does. An
    // empty path skips this lookup but still goes on to the listener test.
    if (!path->empty() && snapshot.isProxyServerPath(*path)) return true;
    return confirmsProxyListener(port, pid, *path);
}

} // namespace muvelo
