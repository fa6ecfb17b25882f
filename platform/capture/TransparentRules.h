#pragma once

// The host's netfilter state for transparent capture: the `inet muvelo` table (marks, conntrack
// marks, the queue step and TPROXY), the xtables queue rule where nftables lacks its own queue
// expression, and the policy routing that brings taken flows back to this host's listeners.

#include "platform/capture/NftablesRuleset.h"
#include "platform/provider/NetworkRules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::capture {

struct TransparentCaptureConfig {
    std::string table = "muvelo";
    std::uint32_t bypassMark = 0x4d430001;     // every socket of the extension
    std::uint32_t takenMark = 0x4d430002;      // a flow the provider took: routed to the listeners
    std::uint32_t claimMark = 0x4d430004;      // claimed by the tunnel settings: ask the provider
    std::uint32_t filterMark = 0x4d430008;     // ask the content filter
    std::uint32_t handedBackMark = 0x4d430010; // conntrack mark of a flow that goes on unproxied
    std::uint32_t rejectMark = 0x4d430020;     // dropped by the content filter
    std::uint16_t firstQueue = 4300;
    std::uint16_t queueCount = 4;
    std::uint32_t routeTable = 19779;
    // Sockets of this cgroup (below the cgroup v2 root) are never captured; left out when missing.
    std::string cgroupPath = "system.slice/muvelo-core.service";
    // The xtables chain of the queue step (mangle table, both families).
    std::string xtablesChain = "MUVELO_QUEUE";
    // Where the lock that makes one host at a time capture a network namespace is kept.
    std::string lockDirectory = "/run/muvelo";
    // Automatic: concatenated where the kernel has such sets (probed once per process).
    NftablesSetLayout setLayout = NftablesSetLayout::automatic;
};

struct TransparentListenerPorts {
    std::uint16_t tcp4 = 0;
    std::uint16_t tcp6 = 0; // 0: no IPv6 listener
    std::uint16_t udp4 = 0; // 0: datagrams are not diverted
    std::uint16_t udp6 = 0;
};

// The nft script that replaces the whole table in one transaction, with an empty claim chain (the
// tunnel settings fill it). `nativeQueue` puts the queue step into the table; without it the step is
// the xtables rule of transparentXtablesCommands. The claim sets are made in the concatenated layout
// only.
std::string transparentTableScript(const TransparentCaptureConfig& config, const TransparentListenerPorts& ports,
                                   bool nativeQueue, bool withCgroupRule, NftablesSetLayout layout);

// The nft script that fills (or empties) the content filter's gate chain.
std::string transparentFilterGateScript(const TransparentCaptureConfig& config, bool on);

// Argument lists (after the program name) of the iptables-nft and ip6tables-nft calls that add the
// queue step.
std::vector<std::vector<std::string>> transparentXtablesCommands(const TransparentCaptureConfig& config);

// A shell script that removes every piece of the state, the table and the queue step before the
// policy routing; each step may fail (already gone). The file at `restorePath` (written by the
// install, removed by the script) tells what the install found: lo's reverse-path filter setting
// ("rp_filter N") and each mangle table the xtables rule brought in ("mangle ip", "mangle ip6"); the
// script puts them back.
std::string transparentCleanupScript(const TransparentCaptureConfig& config, const std::string& restorePath);

// Installs and removes the state with the nft, iptables-nft and ip tools. A guardian process
// removes the state when this process dies without doing so (kill -9).
class TransparentRules {
public:
    explicit TransparentRules(TransparentCaptureConfig config);
    ~TransparentRules();
    TransparentRules(const TransparentRules&) = delete;
    TransparentRules& operator=(const TransparentRules&) = delete;

    // What this kernel's nftables offers, probed once per process with `nft -c` (which changes nothing).
    struct KernelFeatures {
        bool nativeQueue = false;
        bool tproxy = false;
        NftablesProbeAnswer concatenatedIntervals;
        // Set when nftables cannot be used at all: what nft said.
        std::string unusable;
    };
    static const KernelFeatures& kernelFeatures();

    // Takes the lock of this thread's network namespace, held until remove(): the rules' names are
    // fixed, so a second host's install would replace the first's rules and its removal delete them.
    // Throws ProviderError, naming the holder, when another host holds it. Idempotent.
    void claim();
    // Claims, removes leftovers (of a host that died without its guardian; nobody else holds the
    // lock), then installs everything, the policy routing before the table and its queue step; on
    // failure removes what it added and throws ProviderError.
    void install(const TransparentListenerPorts& ports);
    // Replaces the claim sets and chain from the settings (none: nothing is claimed). Throws
    // ProviderError when nft refuses.
    void applySettings(const std::optional<provider::TransparentProxyNetworkSettings>& settings);
    // Sends every new outbound TCP and UDP connection to the queue for the content filter, or stops
    // doing so. Throws ProviderError when nft refuses.
    void setFilterGate(bool on);
    // Removes everything (also when install failed half-way) and lets the lock go. Idempotent.
    void remove();

    bool usesXtablesQueue() const noexcept { return xtablesQueue_; }
    // The layout install() chose (automatic before it).
    NftablesSetLayout setLayout() const noexcept { return layout_; }

private:
    void removeState();
    void releaseClaim();
    // Beside the lock file, named after this network namespace too: a later install finds it when
    // this process and its guardian both died.
    std::string restoreName() const;
    std::string restorePath() const;
    // Appends a line to the restore file; throws ProviderError when it cannot.
    void rememberForRestore(const std::string& line);

    TransparentCaptureConfig config_;
    // The lock file (its directory and name, to remove it when let go); -1 while not claimed.
    int claimFD_ = -1;
    int claimDirectory_ = -1;
    std::string claimName_;
    bool installed_ = false;
    bool xtablesQueue_ = false;
    NftablesSetLayout layout_ = NftablesSetLayout::automatic;
    int guardianPipe_ = -1;
    int guardianPID_ = -1;
};

} // namespace muvelo::platform::capture
