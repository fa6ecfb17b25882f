#include "platform/capture/FilterHost.h"

#include "platform/capture/FilterQueueGate.h"
#include "platform/capture/NfQueueReader.h"
#include "platform/capture/SocketAttribution.h"
#include "platform/capture/detail/ConntrackLabels.h"
#include "platform/capture/detail/FilterFlowDecisions.h"
#include "platform/capture/detail/FirstPacketDecisions.h"
#include "platform/capture/detail/QueuedPacketAddresses.h"
#include "platform/capture/detail/RulesTool.h"
#include "platform/log/Logger.h"
#include "platform/provider/ProviderError.h"
#include "platform/system/SocketTable.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace muvelo::platform::capture {

namespace {

const log::Logger& filterHostLogger() {
    static const log::Logger logger("com.ravik.Muvelo.MuveloFilter", "filter");
    return logger;
}

using detail::FilterVerdictMark;
using enum detail::FilterVerdictMark;

std::size_t filterHostUserQueues(const FilterHostRulesConfig& c) { return std::max<std::size_t>(1, c.users.size()); }

std::string filterHostQueueRange(const FilterHostRulesConfig& c) {
    return std::to_string(c.firstQueue) + "-" + std::to_string(filterHostLastQueue(c));
}

void filterHostRunOrThrow(const std::vector<std::string>& argv, const std::string& input = {}) {
    const detail::RulesToolResult result = detail::runRulesTool(argv, input);
    if (result.exitCode == 0) return;
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    throw provider::ProviderError(provider::errorDomain::filter,
                                  static_cast<std::int64_t>(provider::FilterErrorCode::configurationInternalError),
                                  "\"" + command + "\" failed: " + result.errors);
}

// The round a verdict makes through the hook again: the flow takes its label and the packet its own
// mark back (the reject mark for a refusal, which the rules after this refuse). In the chain that
// queued it, so the packet leaves that hook with its mark: a mark changed there routes it anew.
std::string filterHostVerdictRules(const FilterHostRulesConfig& c, const std::string& rule) {
    const std::string held = "ct label set " + std::to_string(c.heldLabel);
    const std::string free = "ct label set " + std::to_string(c.freeLabel);
    const std::string unmarked = detail::ruleMark(0), taken = detail::ruleMark(c.takenMark);
    auto mark = [&](std::uint32_t kind) { return rule + "meta mark " + detail::ruleMark(c.verdictMark + kind) + " "; };
    std::string s;
    s += mark(passesUnheld) + free + " meta mark set " + unmarked + " return\n";
    s += mark(passesUnheldTaken) + free + " meta mark set " + taken + " return\n";
    s += mark(passesHeld) + held + " meta mark set " + unmarked + " return\n";
    s += mark(passesHeldTaken) + held + " meta mark set " + taken + " return\n";
    s += mark(refusedHeld) + held + " meta mark set " + detail::ruleMark(c.rejectMark) + "\n";
    return s;
}

// A ping socket's echo request names its socket by its identifier, read as the source's port: the
// socket bound to that number and the source's address, else to any address.
std::optional<system::SocketInfo> filterHostPingSocket(const sockaddr_storage& source) {
    const bool v4 = source.ss_family == AF_INET;
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(source);
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(source);
    const std::uint16_t identifier = v4 ? in4.sin_port : in6.sin6_port;
    const auto* own = v4 ? reinterpret_cast<const std::uint8_t*>(&in4.sin_addr) : in6.sin6_addr.s6_addr;
    // The table's addresses are 16 bytes, IPv4 ones mapped into IPv6.
    const std::size_t from = v4 ? 12 : 0, length = v4 ? 4 : 16;
    const int protocol = v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
    const system::SocketTable table = system::SocketTable::readPingSockets();
    std::optional<system::SocketInfo> unbound;
    for (const system::SocketInfo& socket : table.sockets()) {
        if (socket.protocol != protocol || socket.localPort != identifier || socket.inode == 0) continue;
        const std::uint8_t* bound = socket.localAddress.data() + from;
        if (std::equal(bound, bound + length, own)) return socket;
        if (!unbound && std::all_of(bound, bound + length, [](std::uint8_t b) { return b == 0; })) unbound = socket;
    }
    return unbound;
}

// Where the xtables step turns a verdict into the flow's label.
std::string filterHostXtablesVerdictChain(const FilterHostRulesConfig& c) { return c.xtablesChain + "_VERDICT"; }

constexpr std::int64_t filterHostNoLabels = std::numeric_limits<std::int64_t>::min();

} // namespace

std::uint16_t filterHostUserQueue(const FilterHostRulesConfig& c, std::size_t index) {
    return static_cast<std::uint16_t>(c.firstQueue + 1 + index);
}

std::uint16_t filterHostLastQueue(const FilterHostRulesConfig& c) {
    return static_cast<std::uint16_t>(c.firstQueue + filterHostUserQueues(c));
}

std::string filterHostTableScript(const FilterHostRulesConfig& c, bool nativeQueue) {
    const std::string t = "inet " + c.table;
    const std::string out = "add rule " + t + " out ";
    const std::string held = "ct label " + std::to_string(c.heldLabel);
    std::string s;
    // Replaced in one transaction: a table left by an earlier run holds until the new one is in.
    s += "add table " + t + "\n";
    s += "delete table " + t + "\n";
    s += "add table " + t + "\n";
    s += "add chain " + t + " out { type filter hook output priority -190; policy accept; }\n";
    if (nativeQueue) s += filterHostVerdictRules(c, out);
    s += out + "meta mark " + detail::ruleMark(c.bypassMark) + " return\n";
    s += out + "meta mark " + detail::ruleMark(c.rejectMark) + " return\n";
    s += out + "oifname \"lo\" return\n";
    // A decided flow: a held one is looked at once MuveloCore has marked what enters its proxy.
    s += out + held + " return\n";
    s += out + "ct label " + std::to_string(c.freeLabel) + " return\n";
    if (nativeQueue) {
        // No bypass flag: without a reader the kernel drops the packet, never lets it pass.
        if (c.users.empty()) s += out + "queue to " + std::to_string(filterHostUserQueue(c, 0)) + "\n";
        for (std::size_t i = 0; i < c.users.size(); ++i)
            s += out + "meta skuid " + std::to_string(c.users[i]) + " queue to " + std::to_string(filterHostUserQueue(c, i)) + "\n";
    }
    // After MuveloCore's claim and the xtables step (priority 0), so its taken mark is on the packet.
    const std::string late = "add rule " + t + " out_held ";
    s += "add chain " + t + " out_held { type filter hook output priority 10; policy accept; }\n";
    s += late + "meta mark " + detail::ruleMark(c.rejectMark) + " meta l4proto tcp reject with tcp reset\n";
    s += late + "meta mark " + detail::ruleMark(c.rejectMark) + " reject with icmpx admin-prohibited\n";
    // Into MuveloCore's proxy: it cannot leave directly, whatever happens to MuveloCore...
    s += late + held + " meta mark " + detail::ruleMark(c.takenMark) + " return\n";
    if (nativeQueue) s += late + held + " queue to " + std::to_string(c.firstQueue) + "\n";
    // ...as long as the taken mark routes it there: should MuveloCore's routing rule be missing while
    // its table is in, the packet would leave by its own route. Asked about there, after the
    // routing (the held flows' queue's refusal comes back with the reject mark, dropped here: no
    // reject after the routing).
    const std::string post = "add rule " + t + " out_post ";
    s += "add chain " + t + " out_post { type filter hook postrouting priority 10; policy accept; }\n";
    s += post + "meta mark " + detail::ruleMark(c.rejectMark) + " drop\n";
    if (nativeQueue)
        s += post + held + " meta mark " + detail::ruleMark(c.takenMark) + " oifname != \"lo\" queue to " +
             std::to_string(c.firstQueue) + "\n";
    return s;
}

std::string filterHostXtablesRestore(const FilterHostRulesConfig& c) {
    const std::string add = "-A " + c.xtablesChain + " ";
    const std::string verdicts = filterHostXtablesVerdictChain(c);
    const std::string held = "-m connlabel --label " + std::to_string(c.heldLabel) + " ";
    auto queue = [](std::uint16_t number) { return "-j NFQUEUE --queue-num " + std::to_string(number) + "\n"; };
    std::string s = "*filter\n";
    // Declared, the chains are made or emptied in the same transaction that fills them: a chain left
    // by an earlier run is never empty for a moment.
    s += ":" + c.xtablesChain + " - [0:0]\n";
    s += ":" + verdicts + " - [0:0]\n";
    // A verdict's round, gone to: its chain's end leaves the queueing chain too.
    s += add + "-m mark --mark " + detail::ruleMark(c.verdictMark) + "/" + detail::ruleMark(~std::uint32_t{7}) + " -g " +
         verdicts + "\n";
    s += add + "-m mark --mark " + detail::ruleMark(c.bypassMark) + " -j RETURN\n";
    s += add + "-m mark --mark " + detail::ruleMark(c.rejectMark) + " -j RETURN\n";
    s += add + "-o lo -j RETURN\n";
    s += add + held + "-m mark --mark " + detail::ruleMark(c.takenMark) + " -j RETURN\n";
    s += add + held + queue(c.firstQueue);
    s += add + "-m connlabel --label " + std::to_string(c.freeLabel) + " -j RETURN\n";
    if (c.users.empty()) s += add + queue(filterHostUserQueue(c, 0));
    for (std::size_t i = 0; i < c.users.size(); ++i)
        s += add + "-m owner --uid-owner " + std::to_string(c.users[i]) + " " + queue(filterHostUserQueue(c, i));
    const struct {
        FilterVerdictMark kind;
        std::uint8_t label;
        std::uint32_t mark;
    } rounds[] = {{passesUnheld, c.freeLabel, 0},           {passesUnheldTaken, c.freeLabel, c.takenMark},
                  {passesHeld, c.heldLabel, 0},             {passesHeldTaken, c.heldLabel, c.takenMark},
                  {refusedHeld, c.heldLabel, c.rejectMark}};
    for (const auto& round : rounds)
        s += "-A " + verdicts + " -m mark --mark " + detail::ruleMark(c.verdictMark + round.kind) + " -m connlabel --label " +
             std::to_string(round.label) + " --set -j MARK --set-mark " + detail::ruleMark(round.mark) + "\n";
    s += "COMMIT\n";
    // The held flows' packets the taken mark did not route into MuveloCore's proxy (the table's
    // postrouting chain says why), after the routing.
    s += "*mangle\n";
    s += ":" + c.xtablesChain + " - [0:0]\n";
    s += add + held + "-m mark --mark " + detail::ruleMark(c.takenMark) + " ! -o lo " + queue(c.firstQueue);
    s += "COMMIT\n";
    return s;
}

// Removes the xtables step's chains of both families (each step may fail: already gone).
std::string filterHostXtablesRemoval(const FilterHostRulesConfig& c) {
    const std::string chain = c.xtablesChain, verdicts = filterHostXtablesVerdictChain(c);
    std::string s;
    s += "for t in iptables-nft ip6tables-nft; do\n";
    s += "  while $t -w -t filter -D OUTPUT -j " + chain + " 2>/dev/null; do :; done\n";
    s += "  while $t -w -t mangle -D POSTROUTING -j " + chain + " 2>/dev/null; do :; done\n";
    s += "  $t -w -t filter -F " + chain + " 2>/dev/null; $t -w -t filter -X " + chain + " 2>/dev/null\n";
    s += "  $t -w -t filter -F " + verdicts + " 2>/dev/null; $t -w -t filter -X " + verdicts + " 2>/dev/null\n";
    s += "  $t -w -t mangle -F " + chain + " 2>/dev/null; $t -w -t mangle -X " + chain + " 2>/dev/null\n";
    s += "done\n";
    return s;
}

std::string filterHostCleanupScript(const FilterHostRulesConfig& c) {
    std::string s;
    s += "nft delete table inet " + c.table + " 2>/dev/null\n";
    s += filterHostXtablesRemoval(c);
    s += "for f in ip ip6; do\n";
    s += "  for x in filter mangle; do\n";
    s += "    nft list table $f $x >/dev/null 2>&1 || continue\n";
    s += "    nft list table $f $x 2>/dev/null | grep -v -e '^table '$f' '$x' {$' "
         "-e '^[[:space:]]*chain \\(PREROUTING\\|INPUT\\|FORWARD\\|OUTPUT\\|POSTROUTING\\) {$' "
         "-e '^[[:space:]]*type [a-z]* hook [a-z]* priority [-a-z0-9+ ]*; policy accept;$' "
         "-e '^[[:space:]]*}$' | grep -q . || nft delete table $f $x 2>/dev/null\n";
    s += "  done\n";
    s += "done\n";
    s += "exit 0\n";
    return s;
}

bool filterHostNativeQueue() {
    static const bool native =
        detail::runRulesTool({"nft", "-c", "-f", "-"}, "add table inet muvelo_probe\n"
                                                        "add chain inet muvelo_probe c { type filter hook output priority 0; }\n"
                                                        "add rule inet muvelo_probe c meta mark 1 queue to 4310\n")
            .exitCode == 0;
    return native;
}

struct FilterHost::Impl {
    explicit Impl(FilterHostOptions o)
        : options(std::move(o)),
          gate(FilterQueueGateOptions{[filter = options.filter] { return filter; }, options.filterDeadline,
                                      filterHostUserQueues(options.rules), options.holding},
               options.holds),
          queue(options.rules.firstQueue, static_cast<std::uint16_t>(1 + filterHostUserQueues(options.rules)),
                [this](const QueuedPacket& packet) { return decide(packet); }) {
        // Every flow is asked about from the first packet on, before the filter's own settings arrive.
        gate.setSettings(provider::FilterSettings{});
        // Each user's searches apart, so one user's many sockets never wait on another's.
        for (std::size_t i = 0; i < filterHostUserQueues(options.rules); ++i)
            attribution.push_back(std::make_unique<AttributionCaches>());
    }

    FilterHostOptions options;
    // What the searches for the filtered programs found, for the next.
    std::vector<std::unique_ptr<AttributionCaches>> attribution;
    FilterQueueGate gate;
    NfQueueReader queue;
    // Made at each start, before the queue reads, and gone after it stopped.
    std::unique_ptr<detail::FilterFlowDecisions> decisions;
    std::mutex mutex;
    std::atomic<bool> running{false};
    bool xtables = false;

    // The routing generation whose verdicts the flows' labels hold; none while they are being
    // forgotten. A decision made under another generation is not remembered.
    std::atomic<std::int64_t> labelsFor{filterHostNoLabels};
    std::thread forgetting;
    std::mutex forgetMutex;
    std::condition_variable forgetWake;
    bool forgetStopping = false;

    std::int64_t generation() const { return options.routingGeneration ? options.routingGeneration() : 0; }

    QueueVerdict decide(const QueuedPacket& packet) {
        const QueueVerdict pass{QueueVerdict::accept, std::nullopt, std::nullopt};
        const FilterHostRulesConfig& rules = options.rules;
        if (packet.queue == rules.firstQueue) {
            // A held program's flow outside MuveloCore's proxy: it waits for nothing but the state.
            if (options.holding && options.holding()) return {QueueVerdict::repeat, rules.rejectMark, std::nullopt};
            return pass;
        }
        detail::QueuedPacketAddresses parsed;
        if (!detail::readQueuedPacketEnds(packet, parsed)) return pass;
        const std::size_t user = std::min<std::size_t>(packet.queue - rules.firstQueue - 1, attribution.size() - 1);
        return decisions->decide(packet, parsed, user);
    }

    // The flow's socket (a ping socket's by its identifier; none for another protocol), then its program.
    detail::FlowLook lookAt(const detail::QueuedPacketAddresses& p, std::size_t user) const {
        std::optional<std::optional<system::SocketInfo>> found;
        if (p.protocol != IPPROTO_TCP && p.protocol != IPPROTO_UDP)
            found.emplace(p.echoRequest ? filterHostPingSocket(p.source) : std::nullopt);
        return detail::lookAtFlow(p.protocol, p, options.identity.get(), *attribution[user], options.attributionBudget,
                                  std::move(found));
    }

    // Forgets which flows are not held, at the start and after every change of the routing: until it
    // has, decisions are not remembered, and the decisions under way when it begins are sent first.
    // A flow once found held stays held until it ends: asked again, a closing connection's packets
    // could find no program to be held for.
    void forget() {
        std::unique_lock lock(forgetMutex);
        bool failed = false;
        while (!forgetStopping) {
            const std::int64_t now = generation();
            if (!failed && labelsFor.load() != now) {
                labelsFor.store(filterHostNoLabels);
                lock.unlock();
                queue.awaitDecisionsUnderWay();
                decisions->awaitVerdictsPutOff();
                const detail::ConntrackLabelClearing cleared =
                    detail::clearConntrackLabels({options.rules.freeLabel});
                lock.lock();
                if (!cleared.error.empty()) {
                    failed = true;
                    filterHostLogger().log(log::Level::error, "the kill switch cannot forget its flows' verdicts (" + cleared.error +
                                                                  "): every packet of the held users' flows is asked about");
                    continue;
                }
                labelsFor.store(now);
                continue;
            }
            // The routing changes only when the saved filter does, which MuveloFilter reads twice a second.
            forgetWake.wait_for(lock, std::chrono::milliseconds(250), [&] { return forgetStopping; });
        }
    }

    void stopForgetting() {
        {
            std::lock_guard lock(forgetMutex);
            forgetStopping = true;
        }
        forgetWake.notify_all();
        if (forgetting.joinable()) forgetting.join();
    }

    void removeRules() { detail::runRulesTool({"/bin/sh", "-c", filterHostCleanupScript(options.rules)}); }
};

FilterHost::FilterHost(FilterHostOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

FilterHost::~FilterHost() { stop(); }

void FilterHost::start() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->running) return;
    const FilterHostRulesConfig& rules = impl_->options.rules;
    if (rules.users.size() > filterHostMostUsers || std::size_t{rules.firstQueue} + filterHostUserQueues(rules) > 65535)
        throw provider::ProviderError(provider::errorDomain::filter,
                                      static_cast<std::int64_t>(provider::FilterErrorCode::configurationInvalid),
                                      "the kill switch holds at most " + std::to_string(filterHostMostUsers) +
                                          " users, on queues below 65536");
    impl_->xtables = rules.step == FilterQueueStep::xtables ||
                     (rules.step == FilterQueueStep::automatic && !filterHostNativeQueue());
    detail::FirstPacketDecisionsOptions waits;
    waits.ownerDeadline = impl_->options.ownerDeadline;
    const auto impl = impl_.get();
    impl_->decisions = std::make_unique<detail::FilterFlowDecisions>(
        rules, waits, filterHostUserQueues(rules), impl_->gate,
        [impl](const detail::QueuedPacketAddresses& p, std::size_t user) { return impl->lookAt(p, user); },
        [impl] { return impl->labelsFor.load() == impl->generation(); }, impl_->options.holding,
        [] { return detail::DecisionTimer::thread(); },
        [impl](const QueueTicket& ticket, const QueueVerdict& verdict) { impl->queue.answer(ticket, verdict); });
    try {
        impl_->queue.start();
    } catch (...) {
        impl_->decisions.reset();
        throw;
    }
    try {
        // What an earlier run left (it died, or stopped while holding: its rules drop what they would
        // ask until now) is replaced, never removed first.
        filterHostRunOrThrow({"nft", "-f", "-"}, filterHostTableScript(rules, !impl_->xtables));
        // Left by an earlier run with the other step.
        if (!impl_->xtables) detail::runRulesTool({"/bin/sh", "-c", filterHostXtablesRemoval(rules) + "exit 0\n"});
        for (const bool ipv6 : {false, true}) {
            if (!impl_->xtables) break;
            const std::string tool = ipv6 ? "ip6tables-nft" : "iptables-nft";
            filterHostRunOrThrow({tool + "-restore", "-w", "--noflush"}, filterHostXtablesRestore(rules));
            for (const auto& [table, hook] : {std::pair{"filter", "OUTPUT"}, std::pair{"mangle", "POSTROUTING"}})
                if (detail::runRulesTool({tool, "-w", "-t", table, "-C", hook, "-j", rules.xtablesChain}).exitCode != 0)
                    filterHostRunOrThrow({tool, "-w", "-t", table, "-I", hook, "-j", rules.xtablesChain});
        }
    } catch (...) {
        impl_->removeRules();
        impl_->queue.stop();
        impl_->decisions.reset();
        throw;
    }
    impl_->labelsFor.store(filterHostNoLabels);
    impl_->forgetStopping = false;
    impl_->forgetting = std::thread([impl = impl_.get()] { impl->forget(); });
    impl_->running = true;
    std::string users;
    for (const std::uint32_t uid : rules.users) users += (users.empty() ? "" : ", ") + std::to_string(uid);
    filterHostLogger().log(log::Level::notice, "the kill switch's queue is installed (table inet " + rules.table + ", queues " +
                                                   filterHostQueueRange(rules) + ", " +
                                                   (users.empty() ? std::string("every user") : "users " + users) +
                                                   (impl_->xtables ? ", queue step as an xtables rule)" : ")"));
}

void FilterHost::stop(FilterHostStop how) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running) return;
    impl_->running = false;
    impl_->stopForgetting();
    if (how == FilterHostStop::removeRules) impl_->removeRules();
    impl_->queue.stop();
    // Flows still waiting for their program are let go with the queue's packets.
    impl_->decisions.reset();
    filterHostLogger().log(log::Level::notice, how == FilterHostStop::removeRules
                                                   ? "the kill switch's queue is removed"
                                                   : "the kill switch's queue is left in place: it drops the held users' "
                                                     "packets until MuveloFilter starts again");
}

void FilterHost::removeLeftRules() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running) impl_->removeRules();
}

bool FilterHost::usesXtablesQueue() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->xtables;
}

bool FilterHost::decisionsFlow(std::chrono::steady_clock::duration longest) const {
    return !impl_->running || impl_->queue.longestDecisionUnderWay() <= longest;
}

namespace {

class FilterHostSettingsSink final : public provider::FilterSettingsSink {
public:
    explicit FilterHostSettingsSink(std::weak_ptr<FilterHost::Impl> host) : host_(std::move(host)) {}

    void apply(const std::optional<provider::FilterSettings>& settings, provider::ErrorCompletion done) override {
        auto host = host_.lock();
        if (!host) return done(filterError(provider::FilterErrorCode::configurationInternalError));
        host->gate.setSettings(settings);
        done(std::nullopt);
    }

private:
    std::weak_ptr<FilterHost::Impl> host_;
};

} // namespace

std::shared_ptr<provider::FilterSettingsSink> FilterHost::filterSettingsSink() {
    return std::make_shared<FilterHostSettingsSink>(impl_);
}

} // namespace muvelo::platform::capture
