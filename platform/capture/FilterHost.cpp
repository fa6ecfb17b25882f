#include "platform/capture/FilterHost.h"

#include "platform/capture/FilterQueueGate.h"
#include "platform/capture/NfQueueReader.h"
#include "platform/capture/detail/QueuedPacketAddresses.h"
#include "platform/capture/SocketAttribution.h"
#include "platform/capture/detail/RulesTool.h"
#include "platform/log/Logger.h"
#include "platform/provider/ProviderError.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace muvelo::platform::capture {

namespace {

const log::Logger& filterHostLogger() {
    static const log::Logger logger("com.ravik.Muvelo.MuveloFilter", "filter");
    return logger;
}


std::string filterHostQueues(const FilterHostRulesConfig& c, const char* between) {
    const unsigned last = c.firstQueue + (c.queueCount ? c.queueCount : 1) - 1;
    return std::to_string(c.firstQueue) + between + std::to_string(last);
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



} // namespace

std::string filterHostTableScript(const FilterHostRulesConfig& c, bool nativeQueue) {
    const std::string t = "inet " + c.table;
    const std::string out = "add rule " + t + " out ";
    std::string s;
    // Replaced in one transaction: a table left by an earlier run holds until the new one is in.
    s += "add table " + t + "\n";
    s += "delete table " + t + "\n";
    s += "add table " + t + "\n";
    s += "add chain " + t + " out { type filter hook output priority -190; policy accept; }\n";
    if (nativeQueue) {
        s += out + "meta mark " + detail::ruleMark(c.bypassMark) + " return\n";
        s += out + "oifname \"lo\" return\n";
        s += out + "ct state != new return\n";
        s += out + "meta mark " + detail::ruleMark(c.rejectMark) + " return\n";
        // No bypass flag: without a reader the kernel drops the packet, never lets it pass.
        s += out + "meta l4proto { tcp, udp } queue flags fanout to " + filterHostQueues(c, "-") + "\n";
    }
    // The verdict's repeat comes back to the hook that queued it and on to here with the reject mark;
    // after the filter priority, where the xtables step queues.
    s += "add chain " + t + " out_reject { type filter hook output priority 10; policy accept; }\n";
    s += "add rule " + t + " out_reject meta mark " + detail::ruleMark(c.rejectMark) + " meta l4proto tcp reject with tcp reset\n";
    s += "add rule " + t + " out_reject meta mark " + detail::ruleMark(c.rejectMark) + " reject with icmpx admin-prohibited\n";
    return s;
}

std::string filterHostXtablesRestore(const FilterHostRulesConfig& c) {
    const std::string queues = filterHostQueues(c, ":");
    const std::string add = "-A " + c.xtablesChain + " ";
    std::string s = "*filter\n";
    // Declared, the chain is made or emptied in the same transaction that fills it: a chain left by an
    // earlier run is never empty for a moment.
    s += ":" + c.xtablesChain + " - [0:0]\n";
    s += add + "-m mark --mark " + detail::ruleMark(c.bypassMark) + " -j RETURN\n";
    s += add + "-m mark --mark " + detail::ruleMark(c.rejectMark) + " -j RETURN\n";
    s += add + "-o lo -j RETURN\n";
    s += add + "-m conntrack ! --ctstate NEW -j RETURN\n";
    for (const char* protocol : {"tcp", "udp"})
        s += add + "-p " + protocol + " -j NFQUEUE --queue-balance " + queues + " --queue-cpu-fanout\n";
    s += "COMMIT\n";
    return s;
}

std::string filterHostCleanupScript(const FilterHostRulesConfig& c) {
    const std::string chain = c.xtablesChain;
    std::string s;
    s += "nft delete table inet " + c.table + " 2>/dev/null\n";
    s += "for t in iptables-nft ip6tables-nft; do\n";
    s += "  while $t -w -t filter -D OUTPUT -j " + chain + " 2>/dev/null; do :; done\n";
    s += "  $t -w -t filter -F " + chain + " 2>/dev/null; $t -w -t filter -X " + chain + " 2>/dev/null\n";
    s += "done\n";
    s += "for f in ip ip6; do\n";
    s += "  nft list table $f filter >/dev/null 2>&1 || continue\n";
    s += "  nft list table $f filter 2>/dev/null | grep -v -e '^table '$f' filter {$' "
         "-e '^[[:space:]]*chain \\(INPUT\\|FORWARD\\|OUTPUT\\) {$' "
         "-e '^[[:space:]]*type [a-z]* hook [a-z]* priority [-a-z0-9+ ]*; policy accept;$' "
         "-e '^[[:space:]]*}$' | grep -q . || nft delete table $f filter 2>/dev/null\n";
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
                                      options.rules.queueCount ? options.rules.queueCount : 1u, options.dropsWhenLate}),
          queue(options.rules.firstQueue, options.rules.queueCount ? options.rules.queueCount : 1,
                [this](const QueuedPacket& packet) { return decide(packet); }) {
        // Every flow is asked about from the first packet on, before the filter's own settings arrive.
        gate.setSettings(provider::FilterSettings{});
    }

    FilterHostOptions options;
    // What the searches for the filtered programs found, for the next.
    AttributionCaches attribution;
    FilterQueueGate gate;
    NfQueueReader queue;
    std::mutex mutex;
    bool running = false;
    bool xtables = false;

    QueueVerdict decide(const QueuedPacket& packet) {
        const QueueVerdict pass{QueueVerdict::accept, std::nullopt, std::nullopt};
        detail::QueuedPacketAddresses parsed;
        if (!detail::readQueuedPacketAddresses(packet, parsed)) return pass;
        if (parsed.protocol == IPPROTO_TCP && !parsed.tcpSyn) return pass;
        const SocketAttribution who =
            parsed.protocol == IPPROTO_TCP
                ? attributeSocket(IPPROTO_TCP, parsed.source, parsed.destination, options.identity.get(), attribution,
                                  options.attributionBudget)
                : attributeFoundSocket(findAppSocket(IPPROTO_UDP, parsed.source, parsed.destination), parsed.source,
                                       options.identity.get(), attribution, options.attributionBudget);
        if (who.processID && *who.processID == ::getpid()) return pass;
        provider::FilterSocketFlow flow;
        flow.socketProtocol = parsed.protocol;
        flow.sourceAppAuditToken = who.metaData.sourceAppAuditToken;
        flow.sourceProcessAuditToken = who.metaData.sourceAppAuditToken;
        if (who.metaData.filterFlowIdentifier) flow.identifier = *who.metaData.filterFlowIdentifier;
        flow.remoteEndpoint = hostEndpointOf(parsed.destination);
        if (!gate.drops(flow)) return pass;
        // Round the hook once more with the reject mark: the reject chain refuses it, so the program
        // fails at once instead of retrying.
        return {QueueVerdict::repeat, options.rules.rejectMark, std::nullopt};
    }

    void removeRules() { detail::runRulesTool({"/bin/sh", "-c", filterHostCleanupScript(options.rules)}); }
};

FilterHost::FilterHost(FilterHostOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

FilterHost::~FilterHost() { stop(); }

void FilterHost::start() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->running) return;
    const FilterHostRulesConfig& rules = impl_->options.rules;
    impl_->xtables = rules.step == FilterQueueStep::xtables ||
                     (rules.step == FilterQueueStep::automatic && !filterHostNativeQueue());
    impl_->queue.start();
    try {
        // What an earlier run left (it died: its rules drop every new flow until now) is replaced, never
        // removed first.
        filterHostRunOrThrow({"nft", "-f", "-"}, filterHostTableScript(rules, !impl_->xtables));
        for (const bool ipv6 : {false, true}) {
            const std::string tool = ipv6 ? "ip6tables-nft" : "iptables-nft";
            if (!impl_->xtables) {
                // Left by an earlier run with the other step.
                detail::runRulesTool({"/bin/sh", "-c", "while " + tool + " -w -t filter -D OUTPUT -j " + rules.xtablesChain +
                                                            " 2>/dev/null; do :; done; " + tool + " -w -t filter -X " +
                                                            rules.xtablesChain + " 2>/dev/null; exit 0"});
                continue;
            }
            filterHostRunOrThrow({tool + "-restore", "-w", "--noflush"}, filterHostXtablesRestore(rules));
            if (detail::runRulesTool({tool, "-w", "-t", "filter", "-C", "OUTPUT", "-j", rules.xtablesChain}).exitCode != 0)
                filterHostRunOrThrow({tool, "-w", "-t", "filter", "-I", "OUTPUT", "-j", rules.xtablesChain});
        }
    } catch (...) {
        impl_->removeRules();
        impl_->queue.stop();
        throw;
    }
    impl_->running = true;
    filterHostLogger().log(log::Level::notice, "the kill switch's queue is installed (table inet " + rules.table +
                                                   ", queues " + filterHostQueues(rules, "-") +
                                                   (impl_->xtables ? ", queue step as an xtables rule)" : ")"));
}

void FilterHost::stop() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running) return;
    impl_->running = false;
    impl_->removeRules();
    impl_->queue.stop();
    filterHostLogger().log(log::Level::notice, "the kill switch's queue is removed");
}

bool FilterHost::usesXtablesQueue() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->xtables;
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
