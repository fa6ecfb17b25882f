#pragma once

// The kill switch's own packet queue, run by MuveloFilter rather than MuveloCore: the `inet
// muvelo_filter` table sends the first packet of every new outbound TCP and UDP connection to a queue
// of its own, without the bypass flag, and the content filter's verdict comes from this process. It
// outlives MuveloCore: nothing MuveloCore removes (its table, its guardian's clean-up) touches it.
//
// While MuveloFilter itself is gone (crashed, about to be restarted by systemd), the kernel finds no
// reader on the queue and drops those first packets: new connections of every program wait (TCP
// retries its SYN) until the filter is back. Only a clean stop (SIGTERM, the unit's removal) takes the
// table away.

#include "platform/provider/FilterDataProvider.h"
#include "platform/system/CodeIdentity.h"
#include "platform/system/ProcessInfo.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace muvelo::platform::capture {

// Where the queue step is written: nftables' own queue expression, or an iptables-nft rule where the
// kernel lacks it.
enum class FilterQueueStep { automatic, native, xtables };

struct FilterHostRulesConfig {
    std::string table = "muvelo_filter";
    std::uint16_t firstQueue = 4310;
    std::uint16_t queueCount = 2;
    // MuveloCore's own sockets (its bypass mark): its proxied flows leave without asking again.
    std::uint32_t bypassMark = 0x4d430001;
    // MuveloCore's reject mark too: a packet either drops is refused by whichever table is there.
    std::uint32_t rejectMark = 0x4d430020;
    // The xtables chain of the queue step (filter table, both families).
    std::string xtablesChain = "MUVELO_FILTER";
    FilterQueueStep step = FilterQueueStep::automatic;
};

// The nft script that replaces the whole table in one transaction. The chain runs before MuveloCore's
// claim (priority -190 < -151), so a held program's flow is refused before the proxy is asked. With
// `nativeQueue` false the table holds the reject step only and the queue is the xtables rule.
std::string filterHostTableScript(const FilterHostRulesConfig& config, bool nativeQueue);
// The iptables-nft-restore (--noflush) input of the xtables queue step's chain, the same for both families; the
// chain is reached from the filter table's OUTPUT, so after MuveloCore's claim there.
std::string filterHostXtablesRestore(const FilterHostRulesConfig& config);
// A shell script that removes the table and the xtables chain; each step may fail (already gone). A
// filter table of either family that holds nothing but empty accepting base chains goes too.
std::string filterHostCleanupScript(const FilterHostRulesConfig& config);
// Whether the kernel's nftables has its own queue expression (probed once per process, changing nothing).
bool filterHostNativeQueue();

struct FilterHostOptions {
    FilterHostRulesConfig rules;
    // The content filter that decides; required.
    std::shared_ptr<provider::FilterDataProviderBase> filter;
    // How long a first packet waits for the filter.
    std::chrono::milliseconds filterDeadline{1000};
    // The verdict of a packet whose filter did not answer in time: dropped while this says so (the
    // filter holds apps at the moment), so a wedged filter never lets a held app out.
    std::function<bool()> dropsWhenLate;
    std::shared_ptr<const system::IdentitySource> identity;
    system::SocketOwnerCache::EntryBudget attributionBudget;
};

class FilterHost {
public:
    explicit FilterHost(FilterHostOptions options);
    ~FilterHost();
    FilterHost(const FilterHost&) = delete;
    FilterHost& operator=(const FilterHost&) = delete;

    // Binds the queues, then installs the rules (a rule with no reader would drop every new flow).
    // Throws ProviderError, leaving nothing installed, when it cannot.
    void start();
    // Removes the rules, then lets the queues go. Idempotent.
    void stop();
    bool usesXtablesQueue() const;

    // Where the filter's settings go: none lets every flow pass without asking.
    std::shared_ptr<provider::FilterSettingsSink> filterSettingsSink();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace muvelo::platform::capture
