/*
 * Connects the filter provider to the running system: live builds its collaborators from the
 * process table, the shared executor, the event log and the rule store's hooks. Routing takes the
 * longest path, from the provider through applyRouting to onRuleStore, whose body calls
 * applyRoutingOnStore with the store's current owner. The closures refer to the gate, senders,
 * inventory and event logger without owning them, so those must live as long as the provider uses
 * them.
 */
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/AppInventory.h"
#include "extension/identity/MuveloFilterProvider.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/system/InstalledProgram.h"
#include "platform/system/ProcessInfo.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/UnsetHooks.h"


namespace muvelo {

void MuveloFilterProvider::applyRoutingOnStore(const ProxyServingGate& gate, std::optional<std::uint64_t> owner,
                                               const Collaborators::RuleStoreHooks::Replace& replace,
                                               const KillSwitchVendorConfiguration& configuration,
                                               const std::string& source) {
    const std::string revision = std::to_string(configuration.revision);
    // Only an owner that is also the gate's current session keeps the store. With owner 7 and
    // current session 7 the routing is held back; with current session 8, or no owner at all, it
    // is replaced. A routing held back here remains in the provider's state, which sends it again
    // when the proxy stops.
    if (owner && gate.currentSession() == owner) {
        PubLog::filter().infoDeferred([&] {
            return "Content filter: the tunnel holds the rule store; routing revision " + revision +
                   " kept for when it stops (" + source + ")";
        });
        return;
    }
    replace(configuration.routing);
    PubLog::filter().infoDeferred(
        [&] { return "Content filter: routing revision " + revision + " applied to the rule store (" + source + ")"; });
}

std::vector<std::string> MuveloFilterProvider::Collaborators::unsetHooks() const {
    using namespace hooks;
    // ownPID is listed by name alone, without its value, unlike the hooks around it. A hook added
    // to the struct needs an entry in this array too.
    return unset<Collaborators>(
        "MuveloFilterProvider::Collaborators",
        std::array{hook("gate", gate), hook("senders", senders), hook("startInventory", startInventory),
                   hook("killSwitchHold", killSwitchHold), hook("isProxyServerPath", isProxyServerPath),
                   hook("applyRouting", applyRouting), hook("executablePathOfPID", executablePathOfPID),
                   hook("isOwnProgram", isOwnProgram), hook("reportEvent", reportEvent),
                   hook("stopReasonName", stopReasonName), setting("ownPID"), hook("clock", clock),
                   hook("executor", executor)});
}

std::vector<std::string> MuveloFilterProvider::Collaborators::RuleStoreHooks::unsetHooks() const {
    using namespace hooks;
    return unset<RuleStoreHooks>("MuveloFilterProvider::Collaborators::RuleStoreHooks",
                                 std::array{hook("killSwitchHold", killSwitchHold),
                                            hook("isProxyServerPath", isProxyServerPath),
                                            hook("onRuleStore", onRuleStore), hook("stopReasonName", stopReasonName)});
}

MuveloFilterProvider::Collaborators MuveloFilterProvider::Collaborators::live(RuleStoreHooks hooks,
                                                                             ExtensionEventLogger& events,
                                                                             ProxyServingGate& servingGate,
                                                                             FilterFlowSenders& senders,
                                                                             AppInventory& inventory) {
    // The clock is not set below, so it keeps its default, the system clock.
    Collaborators c;
    c.gate = &servingGate;
    c.senders = &senders;
    c.startInventory = [&inventory] { inventory.start(); };
    c.killSwitchHold = std::move(hooks.killSwitchHold);
    c.isProxyServerPath = std::move(hooks.isProxyServerPath);
    c.stopReasonName = std::move(hooks.stopReasonName);
    // A plain pointer is captured rather than c, which is a local and is returned from this
    // function.
    ProxyServingGate* gate = c.gate;
    auto onRuleStore = std::move(hooks.onRuleStore);
    c.applyRouting = [gate, onRuleStore](KillSwitchVendorConfiguration configuration, std::string source) {
        if (!onRuleStore) return;
        // The body takes the configuration and source with it, because it may run after
        // applyRouting has returned. The owner is judged inside the body, from the value handed
        // over along with replace, not from an earlier reading.
        onRuleStore([gate, configuration = std::move(configuration), source = std::move(source)](
                        std::optional<std::uint64_t> owner, const RuleStoreHooks::Replace& replace) {
            applyRoutingOnStore(*gate, owner, replace, configuration, source);
        });
    };
    // The namespace must be spelled out: inside this class the bare name would find the member
    // being assigned.
    c.executablePathOfPID = [](std::int32_t pid) { return muvelo::executablePathOfPID(pid); };
    // Read once, on the first call of live; being static, it is usable in the closure below
    // without a capture and outlives it.
    static const platform::system::InstalledPrograms installed = platform::system::InstalledPrograms::ofThisProcess();
    c.isOwnProgram = [](std::span<const std::uint8_t> token) {
        const std::int32_t pid = auditTokenPID(token);
        if (pid <= 0) return false;
        // isGone takes the token as Bytes, so the viewed bytes are copied into one.
        const Bytes copy(token.begin(), token.end());
        // A pid that now belongs to another process than the token's is not the token's process.
        if (platform::system::ProcessTable::system().isGone(pid, &copy)) return false;
        return platform::system::ownProgramOf(pid, installed).has_value();
    };
    c.reportEvent = [&events](std::string title, std::string details) {
        // Writing the event has to be awaited, so it runs as a task of its own and reportEvent
        // returns without waiting for it. The title and details move into the task because the
        // caller's arguments end with the call.
        platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(),
                                         [&events, title = std::move(title),
                                          details = std::move(details)]() -> asio::awaitable<void> {
                                             co_await events.log("error", "extension", title, details);
                                         });
    };
    c.ownPID = platform::system::ownProcessID();
    c.executor = platform::runtime::Executor::shared().executor();
    return c;
}

} // namespace muvelo
