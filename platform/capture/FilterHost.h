#pragma once

// The kill switch's own packet queues, run by MuveloFilter rather than MuveloCore. The `inet
// muvelo_filter` table sends the packets of the users the kill switch holds to this process, each
// user to a queue of its own and without the bypass flag, until their flow is decided, and the
// verdict is remembered in the flow's conntrack labels: a flow of a program the kill switch does not
// hold passes from then on without asking; a held program's flow passes while its packets enter
// MuveloCore's proxy, and asks the held flows' queue otherwise, which refuses it whenever MuveloCore's
// proxy does not serve (any protocol, established flows too). Other users' packets are never asked
// about. It outlives MuveloCore: nothing MuveloCore removes (its table, its guardian's clean-up)
// touches it.
//
// While MuveloFilter itself is gone (crashed, stopped while it holds, about to be restarted by
// systemd), the kernel finds no reader on the queues and drops what they would be asked: the held
// users' undecided flows and the held programs' flows wait until the filter is back, their decided
// other flows go on.

#include "platform/provider/FilterDataProvider.h"
#include "platform/system/CodeIdentity.h"
#include "platform/system/ProcessInfo.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::capture {

// Where the queue step is written: nftables' own queue expression, or an iptables-nft rule where the
// kernel lacks it.
enum class FilterQueueStep { automatic, native, xtables };

struct FilterHostRulesConfig {
    std::string table = "muvelo_filter";
    // The held flows' queue; the held users' queues follow it, one each (one for all of them when
    // `users` is empty).
    std::uint16_t firstQueue = 4310;
    // MuveloCore's own sockets (its bypass mark): its proxied flows leave without asking again.
    std::uint32_t bypassMark = 0x4d430001;
    // MuveloCore's reject mark too: a packet either drops is refused by whichever table is there.
    std::uint32_t rejectMark = 0x4d430020;
    // MuveloCore's mark on a packet it diverts into its proxy: a held flow's packet so marked cannot
    // leave directly.
    std::uint32_t takenMark = 0x4d430002;
    // The verdicts' marks, five from here. A verdict sends its packet round the hook once more with
    // one of them; the round turns it into the flow's label and gives the packet its own mark back.
    std::uint32_t verdictMark = 0x4d430100;
    // The conntrack label bits (0-127) of a decided flow: its program held, or not.
    std::uint8_t heldLabel = 126;
    std::uint8_t freeLabel = 127;
    // The users whose packets are asked about, each on a queue of its own; empty: every user's, on
    // one queue.
    std::vector<std::uint32_t> users;
    // The xtables chain of the queue step (filter table, both families).
    std::string xtablesChain = "MUVELO_FILTER";
    FilterQueueStep step = FilterQueueStep::automatic;
};

inline constexpr std::size_t filterHostMostUsers = 32;
// The queue of the held users' `index`th user (of every user when there is no list).
std::uint16_t filterHostUserQueue(const FilterHostRulesConfig& config, std::size_t index);
std::uint16_t filterHostLastQueue(const FilterHostRulesConfig& config);

// The nft script that replaces the whole table in one transaction. Its first chain runs before
// MuveloCore's claim (priority -190 < -151), so a held program's new flow is refused before the proxy
// is asked; its second after MuveloCore has marked what it diverts into its proxy, and its third
// after the routing, where a held flow's packet whose mark did not divert it is caught. With
// `nativeQueue` false the table holds no queue expression: the queues are the xtables rules.
std::string filterHostTableScript(const FilterHostRulesConfig& config, bool nativeQueue);
// The iptables-nft-restore (--noflush) input of the xtables queue step's chains, the same for both
// families: the filter table's is reached from its OUTPUT, so after MuveloCore's claim there, and the
// mangle table's from POSTROUTING, after the routing.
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
    // How long a packet waits for the filter.
    std::chrono::milliseconds filterDeadline{1000};
    // Whether the filter holds the kill switch's programs at the moment (MuveloCore's proxy does not
    // serve): the held programs' flows are then refused, and a packet whose filter did not answer in
    // time is dropped, so a wedged filter never lets a held program out.
    std::function<bool()> holding;
    // Whether the kill switch holds the program of a flow, whether or not the proxy serves (none:
    // cannot be told, and the flow is asked about again at its next packet); called on the filter's
    // threads, possibly after the host is gone.
    std::function<std::optional<bool>(const provider::FilterSocketFlow&)> holds;
    // Moves on at every change of the routing that `holds` answers from: which flows are not held is
    // forgotten then (and at each start) and asked again; a flow found held stays held until it ends.
    // Empty: changes only at the start.
    std::function<std::int64_t()> routingGeneration;
    std::shared_ptr<const system::IdentitySource> identity;
    system::SocketOwnerCache::EntryBudget attributionBudget;
    // How long a flow whose socket is there but whose program was not found (or is exiting) waits for
    // it, its packets held in the kernel while the queue goes on with other flows; then it is decided
    // as a flow whose program is not found.
    std::chrono::milliseconds ownerDeadline{300};
};

// What a stop does with the rules: removes them, or leaves them to drop what they would ask until a
// next start replaces them.
enum class FilterHostStop { removeRules, keepRules };

class FilterHost {
public:
    explicit FilterHost(FilterHostOptions options);
    ~FilterHost();
    FilterHost(const FilterHost&) = delete;
    FilterHost& operator=(const FilterHost&) = delete;

    // Binds the queues, then installs the rules (a rule with no reader would drop what it queues).
    // Throws ProviderError, leaving nothing installed, when it cannot.
    void start();
    // Lets the queues go, removing the rules first or leaving them. Idempotent.
    void stop(FilterHostStop how = FilterHostStop::removeRules);
    // Removes rules an earlier run left in place, while this one runs none.
    void removeLeftRules();
    bool usesXtablesQueue() const;
    // False while a queue's thread has spent longer than `longest` on one packet (it holds every
    // packet behind it); true while none has, or nothing runs.
    bool decisionsFlow(std::chrono::steady_clock::duration longest) const;

    // Where the filter's settings go: none lets every flow pass without asking.
    std::shared_ptr<provider::FilterSettingsSink> filterSettingsSink();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace muvelo::platform::capture
