/*
 * Sets up, changes and takes down the netfilter, routing and sysctl state that steers new outbound
 * connections through a user-space queue and brings taken ones to local listeners. Free functions
 * build nft scripts, iptables commands and a clean-up shell script as text; TransparentRules runs
 * them through the command-line tools. Marks carry the decision: a new packet is marked and
 * queued, the verdict's mark is saved on the connection, and later packets follow that saved mark.
 * Install takes the namespace lock, starts a guardian process, then adds routing, table and queue
 * step in that order. The clean-up script is shared by install, removal and guardian.
 */
#include "platform/capture/TransparentRules.h"

#include "platform/log/Logger.h"
#include "platform/capture/NftablesRuleset.h"
#include "platform/capture/detail/RulesTool.h"
#include "platform/provider/ProviderError.h"
#include "platform/system/FileRead.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <mutex>

// The guardian's shell is given this process's environment, so it looks up nft, ip and sysctl on
// the same PATH.
extern char** environ;

namespace muvelo::platform::capture {

namespace {

const log::Logger& rulesLogger() {
    static const log::Logger logger("com.ravik.Muvelo.MuveloCore", "capture");
    return logger;
}


using detail::RulesToolResult;

// Leaves judging the exit code to the caller, because for probes and clean-up a failing command is
// an expected answer.
RulesToolResult rulesRun(const std::vector<std::string>& argv, const std::string& input = {}) {
    return detail::runRulesTool(argv, input);
}

// For steps that must succeed. The message quotes the arguments and the tool's error text but not
// the input, so a refused script shows up as "nft -f -" followed by nft's own complaint.
void rulesRunOrThrow(const std::vector<std::string>& argv, const std::string& input = {}) {
    const RulesToolResult result = rulesRun(argv, input);
    if (result.exitCode == 0) return;
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    throw tunnelProviderError(provider::TunnelProviderErrorCode::networkSettingsFailed,
                              "\"" + command + "\" failed: " + result.errors);
}

// The first line of a small kernel setting file, without its newline; empty when unreadable.
std::string rulesReadSetting(const char* path) {
    const auto file = system::readFile(path, 32);
    if (!file) return {};
    std::string value = *file.value;
    if (const auto end = value.find('\n'); end != std::string::npos) value.resize(end);
    return value;
}

// Asks nft, without changing anything (`-c`), whether it takes `rule` in a chain of a table of its own.
RulesToolResult rulesProbe(const std::string& rule, const char* hook = "output") {
    // The script declares the table and chain itself, since the rule under test has to refer to
    // existing ones. The hook is a parameter because tproxy is accepted in prerouting and not in
    // output.
    return rulesRun({"nft", "-c", "-f", "-"}, "add table inet muvelo_probe\n"
                                               "add chain inet muvelo_probe c { type filter hook " +
                                                   std::string(hook) + " priority 0; }\n" + rule);
}

bool rulesCgroupExists(const std::string& path) {
    struct stat info {};
    // An empty path would name the cgroup root, which exists, so it is ruled out before the stat.
    return !path.empty() && ::stat(("/sys/fs/cgroup/" + path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

// Only builds text. In the output hook the order is by priority: out_route (-151) marks and
// queues, out_ctmark (-140) saves the verdict on the connection, out_reject (0) refuses. Packets
// marked as taken are then routed to lo and meet pre_tproxy on their way in.
std::string transparentTableScript(const TransparentCaptureConfig& c, const TransparentListenerPorts& ports,
                                   bool nativeQueue, bool withCgroupRule, NftablesSetLayout layout) {
    const std::string t = "inet " + c.table;
    std::string s;
    // Adding before deleting makes the delete succeed on a first install; all of it is one transaction.
    s += "add table " + t + "\n";
    s += "delete table " + t + "\n";
    s += "add table " + t + "\n";
    // Automatic counts as concatenated here, and applySettings makes the same choice. The two must
    // agree, or the claim script would refer to sets this table does not have.
    if (layout != NftablesSetLayout::separate) {
        for (const char* set : {"incl4", "excl4"})
            s += "add set " + t + " " + set + " { type ipv4_addr . inet_proto . inet_service; flags interval; }\n";
        for (const char* set : {"incl6", "excl6"})
            s += "add set " + t + " " + set + " { type ipv6_addr . inet_proto . inet_service; flags interval; }\n";
    }
    // These two chains have no hook and run only through the jumps below. While empty they return
    // at once and mark nothing, so a freshly installed table queues no traffic.
    s += "add chain " + t + " filter_gate\n";
    s += "add chain " + t + " proxy_claim\n";
    // Just before the mangle priority, so an xtables queue step at mangle sees the claim mark.
    s += "add chain " + t + " out_route { type route hook output priority -151; policy accept; }\n";
    // In a chain of type route a changed mark makes the kernel look up the route again, which is
    // how setting the taken mark below diverts a packet to lo. The rules are tried in the order
    // added, and each return ends the walk for that packet.
    const std::string route = "add rule " + t + " out_route ";
    s += route + "meta mark " + detail::ruleMark(c.rejectMark) + " return\n";
    s += route + "meta mark " + detail::ruleMark(c.bypassMark) + " return\n";
    // Level 2 compares the first two components of the socket's cgroup path, which fits a two-part
    // path such as system.slice/muvelo-core.service.
    if (withCgroupRule) s += route + "socket cgroupv2 level 2 \"" + c.cgroupPath + "\" return\n";
    // Later packets of a taken connection get their packet mark back from conntrack here. They
    // follow the first packet to the listener without being queued again.
    s += route + "ct mark " + detail::ruleMark(c.takenMark) + " meta mark set " + detail::ruleMark(c.takenMark) + " return\n";
    s += route + "ct mark " + detail::ruleMark(c.handedBackMark) + " return\n";
    // Connections that were already open when the table was installed carry neither conntrack mark
    // and leave here untouched.
    s += route + "ct state != new return\n";
    s += route + "jump filter_gate\n";
    s += route + "jump proxy_claim\n";
    if (nativeQueue) {
        // The marks are compared as whole values, so the combination needs its own entry:
        // 0x4d430004 and 0x4d430008 give 0x4d43000c. With the defaults the range is 4300-4303, the
        // last queue being first + count - 1. With bypass, packets pass when no program listens on
        // the queue instead of being dropped; fanout picks the queue by CPU.
        s += route + "meta mark { " + detail::ruleMark(c.claimMark) + ", " + detail::ruleMark(c.filterMark) + ", " +
             detail::ruleMark(c.claimMark | c.filterMark) + " } queue flags bypass,fanout to " + std::to_string(c.firstQueue) +
             "-" + std::to_string(c.firstQueue + c.queueCount - 1) + "\n";
    }
    // The verdict's marks become the connection's, also where the queue cannot set conntrack marks;
    // a handed-back packet then leaves unmarked.
    s += "add chain " + t + " out_ctmark { type filter hook output priority -140; policy accept; }\n";
    // Priority -140 comes after both forms of the queue step, the native one at -151 and the
    // xtables one at mangle (-150), so a single rule serves both.
    s += "add rule " + t + " out_ctmark meta mark " + detail::ruleMark(c.takenMark) + " ct mark set " + detail::ruleMark(c.takenMark) + "\n";
    // The conntrack mark makes the connection's later packets return early in out_route.
    s += "add rule " + t + " out_ctmark meta mark " + detail::ruleMark(c.handedBackMark) + " ct mark set " +
         detail::ruleMark(c.handedBackMark) + " meta mark set 0\n";
    s += "add chain " + t + " out_reject { type filter hook output priority filter; policy accept; }\n";
    // A reset makes a refused TCP connection fail at once. This rule has to precede the general
    // one, which would otherwise answer TCP with an ICMP error too.
    s += "add rule " + t + " out_reject meta mark " + detail::ruleMark(c.rejectMark) + " meta l4proto tcp reject with tcp reset\n";
    // The icmpx form picks the ICMP or ICMPv6 message that fits the packet, so one rule covers
    // both families.
    s += "add rule " + t + " out_reject meta mark " + detail::ruleMark(c.rejectMark) + " reject with icmpx admin-prohibited\n";
    s += "add chain " + t + " pre_tproxy { type filter hook prerouting priority mangle; policy accept; }\n";
    // Shared start of up to four rules. tproxy assigns the packet to the listener's socket without
    // rewriting its destination, so the listener can still learn where the flow was going.
    const std::string pre = "add rule " + t + " pre_tproxy meta mark " + detail::ruleMark(c.takenMark);
    if (ports.tcp4)
        s += pre + " meta nfproto ipv4 meta l4proto tcp tproxy ip to 127.0.0.1:" + std::to_string(ports.tcp4) + "\n";
    if (ports.tcp6)
        s += pre + " meta nfproto ipv6 meta l4proto tcp tproxy ip6 to [::1]:" + std::to_string(ports.tcp6) + "\n";
    if (ports.udp4)
        s += pre + " meta nfproto ipv4 meta l4proto udp tproxy ip to 127.0.0.1:" + std::to_string(ports.udp4) + "\n";
    if (ports.udp6)
        s += pre + " meta nfproto ipv6 meta l4proto udp tproxy ip6 to [::1]:" + std::to_string(ports.udp6) + "\n";
    return s;
}

// Flushing first makes the script repeatable: switching on twice still leaves one rule. Switching
// off empties the chain but keeps it, because out_route jumps to it.
std::string transparentFilterGateScript(const TransparentCaptureConfig& c, bool on) {
    const std::string t = "inet " + c.table;
    std::string s = "flush chain " + t + " filter_gate\n";
    // The bit is or-ed in, so bits already set on the packet survive.
    if (on)
        s += "add rule " + t + " filter_gate meta l4proto { tcp, udp } meta mark set meta mark or " +
             detail::ruleMark(c.filterMark) + "\n";
    return s;
}

// Each list starts with the program to run. Order matters: the chain is created, then filled, and
// linked from OUTPUT last, so packets never reach a half-built chain. That is five commands per
// family, ten in all.
std::vector<std::vector<std::string>> transparentXtablesCommands(const TransparentCaptureConfig& c) {
    std::vector<std::vector<std::string>> commands;
    // iptables writes the range with a colon, 4300:4303 by default, where nft uses a dash.
    const std::string queues = std::to_string(c.firstQueue) + ":" + std::to_string(c.firstQueue + c.queueCount - 1);
    for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
        commands.push_back({tool, "-w", "-t", "mangle", "-N", c.xtablesChain});
        // The mark match compares against one value, so the set in the native rule becomes three
        // rules here.
        for (std::uint32_t mark : {c.claimMark, c.filterMark, c.claimMark | c.filterMark}) {
            // The NEW test repeats the one in out_route, because this chain is reached by packets
            // that returned early there as well. Bypass and CPU fanout mirror the native queue
            // flags.
            commands.push_back({tool, "-w", "-t", "mangle", "-A", c.xtablesChain, "-m", "conntrack", "--ctstate", "NEW",
                                "-m", "mark", "--mark", detail::ruleMark(mark), "-j", "NFQUEUE", "--queue-balance", queues,
                                "--queue-bypass", "--queue-cpu-fanout"});
        }
        commands.push_back({tool, "-w", "-t", "mangle", "-I", "OUTPUT", "-j", c.xtablesChain});
    }
    return commands;
}

// The script must work on any partial state, so missing pieces are expected and their error output
// is mostly discarded.
std::string transparentCleanupScript(const TransparentCaptureConfig& c, const std::string& restorePath) {
    const std::string chain = c.xtablesChain, table = std::to_string(c.routeTable), mark = detail::ruleMark(c.takenMark);
    std::string quoted = "'";
    // Inside single quotes the shell cannot escape a quote, so each one closes the string, adds an
    // escaped quote and opens it again: a'b becomes 'a'\''b'.
    for (char ch : restorePath) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    quoted += "'";
    std::string s;
    // What takes flows goes first, the routing that brings them to the listeners after it.
    s += "nft delete table inet " + c.table + " 2>/dev/null\n";
    s += "for t in iptables-nft ip6tables-nft; do\n";
    // Deletes until deletion fails, so repeated jumps all go. A chain can be removed only when
    // nothing refers to it and it is empty, hence jump, flush, then delete.
    s += "  while $t -w -t mangle -D OUTPUT -j " + chain + " 2>/dev/null; do :; done\n";
    s += "  $t -w -t mangle -F " + chain + " 2>/dev/null; $t -w -t mangle -X " + chain + " 2>/dev/null\n";
    s += "done\n";
    s += "for f in -4 -6; do\n";
    // The same loop pattern clears duplicate policy rules; the flush then empties the routing
    // table they pointed to.
    s += "  while ip $f rule del fwmark " + mark + " lookup " + table + " 2>/dev/null; do :; done\n";
    s += "  ip $f route flush table " + table + " 2>/dev/null\n";
    s += "done\n";
    // What the install found before it changed it: a mangle table the queue rule brought in goes
    // while it holds nothing but empty accepting base chains, and lo's reverse-path setting goes back
    // while it is still the install's.
    s += "if [ -f " + quoted + " ]; then\n";
    s += "  while read -r key value; do\n";
    // Only five exact lines are acted on, so a damaged or unknown line is skipped and $value is
    // known to be a plain word where it is used unquoted.
    s += "    case \"$key $value\" in\n";
    s += "    'mangle ip'|'mangle ip6')\n";
    // The first grep drops the table header, empty built-in chains, accepting policies and closing
    // braces. If a single line is left, the table holds someone's rules and stays; if none is, it
    // is deleted. This works only after the queue chain has been removed above.
    s += "      nft list table $value mangle 2>/dev/null | grep -v -e '^table '$value' mangle {$' "
         "-e '^[[:space:]]*chain \\(PREROUTING\\|INPUT\\|FORWARD\\|OUTPUT\\|POSTROUTING\\) {$' "
         "-e '^[[:space:]]*type [a-z]* hook [a-z]* priority [-a-z0-9+ ]*; policy accept;$' "
         "-e '^[[:space:]]*}$' | grep -q . || nft delete table $value mangle 2>/dev/null ;;\n";
    s += "    'rp_filter 0'|'rp_filter 1'|'rp_filter 2')\n";
    // A value other than 2 means something else changed the setting since the install, and that
    // newer choice is kept.
    s += "      [ \"$(cat /proc/sys/net/ipv4/conf/lo/rp_filter 2>/dev/null)\" = 2 ] && "
         "sysctl -q -w net.ipv4.conf.lo.rp_filter=$value ;;\n";
    s += "    esac\n";
    s += "  done < " + quoted + "\n";
    // The notes go last, so a clean-up interrupted earlier can be repeated with them.
    s += "  rm -f -- " + quoted + "\n";
    s += "fi\n";
    // The guardian runs this text in a subshell, so the exit ends only that subshell and the
    // guardian still goes on to remove the lock file.
    s += "exit 0\n";
    return s;
}

TransparentRules::TransparentRules(TransparentCaptureConfig config) : config_(std::move(config)) {}

// The lock is an flock on a file named after the namespace. The kernel drops it once every copy of
// the descriptor is closed, so a crash cannot leave it held, though the file itself may remain.
void TransparentRules::claim() {
    if (claimFD_ >= 0) return;
    auto failed = [](const std::string& what, int error) {
        return tunnelProviderError(provider::TunnelProviderErrorCode::networkSettingsFailed,
                                   "the transparent capture's lock " + what + ": " + std::strerror(error));
    };
    // Rules belong to a network namespace: the lock is that namespace's (this thread's).
    struct stat space {};
    if (::stat("/proc/thread-self/ns/net", &space) != 0) throw failed("cannot name the network namespace", errno);
    const std::string& directory = config_.lockDirectory;
    // Mode 0711 lets other users pass through the directory but not list it. An existing directory
    // is accepted here and checked below.
    if (::mkdir(directory.c_str(), 0711) != 0 && errno != EEXIST) throw failed("directory " + directory, errno);
    // Later openat, fstatat and unlinkat calls start from this descriptor, so they stay in the
    // directory that was checked even if the path comes to name another.
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) throw failed("directory " + directory, errno);
    struct stat owner {};
    // Whoever can write to the directory could remove or replace the lock file, so it must belong
    // to root or this user and not be writable by group or others.
    if (::fstat(dir, &owner) != 0 || (owner.st_uid != 0 && owner.st_uid != ::geteuid()) ||
        (owner.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(dir);
        throw tunnelProviderError(provider::TunnelProviderErrorCode::networkSettingsFailed,
                                  "the transparent capture's lock directory " + directory + " is not ours");
    }
    // A namespace with inode 4026531840 gives capture-4026531840.lock, so hosts in different
    // namespaces do not block each other.
    const std::string name = "capture-" + std::to_string(space.st_ino) + ".lock";
    // A holder removes the file as it lets go: a lock taken on a file already removed is taken again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // There is no O_TRUNC, because the file may belong to a running holder whose pid is read
        // below.
        const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // The error is saved first, since close may overwrite errno.
            const int error = errno;
            ::close(dir);
            throw failed(directory + "/" + name, error);
        }
        // LOCK_NB refuses at once instead of waiting for the other host to end.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            char holder[32] = {};
            const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
            ::close(fd);
            ::close(dir);
            if (error != EWOULDBLOCK) throw failed(directory + "/" + name, error);
            // A holder that has locked the file but not yet written its pid leaves this empty, and
            // the message then omits the pid.
            std::string pid(holder, n > 0 ? static_cast<std::size_t>(n) : 0);
            while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
            throw tunnelProviderError(provider::TunnelProviderErrorCode::networkSettingsFailed,
                                      "Another MuveloCore" + (pid.empty() ? std::string() : " (pid " + pid + ")") +
                                          " captures this network's connections; only one transparent host may run "
                                          "at a time");
        }
        struct stat held {}, named {};
        // Suppose B opens inode 10 while A holds it, and A then unlinks and closes it. B can lock
        // inode 10 while C creates and locks inode 11 under the same name. Comparing the held file
        // with the named one catches this, and B tries again.
        if (::fstat(fd, &held) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            // Only so that a refusal can name the holder.
            const std::string pid = std::to_string(::getpid()) + "\n";
            // Truncating first matters when the old pid was longer: writing "99" over "12345"
            // would leave stray digits. A failed write is ignored, as the lock does not depend on
            // the content.
            if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
            claimFD_ = fd;
            claimDirectory_ = dir;
            claimName_ = name;
            return;
        }
        ::close(fd);
    }
    ::close(dir);
    throw tunnelProviderError(provider::TunnelProviderErrorCode::networkSettingsFailed,
                              "the transparent capture's lock " + directory + "/" + name + " keeps changing");
}

// Turns capture-4026531840.lock into capture-4026531840.restore. claimName_ is set by claim(), so
// this is meaningful only after it.
std::string TransparentRules::restoreName() const {
    return claimName_.substr(0, claimName_.rfind('.')) + ".restore";
}

std::string TransparentRules::restorePath() const { return config_.lockDirectory + "/" + restoreName(); }

// Must be called before the change it records and while the claim is held, as it uses the claimed
// directory's descriptor. A short write counts as a failure.
void TransparentRules::rememberForRestore(const std::string& line) {
    const int fd = ::openat(claimDirectory_, restoreName().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string text = line + "\n";
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    if (fd >= 0) ::close(fd);
    // What could not be written down could not be put back: nothing is changed then.
    if (!written)
        throw tunnelProviderError(provider::TunnelProviderErrorCode::networkSettingsFailed,
                                  "the transparent capture cannot note what to restore in " + restorePath() + ": " +
                                      std::strerror(error));
}

void TransparentRules::releaseClaim() {
    // The file is unlinked while still locked. Closing first would let another host lock the same
    // file and then lose its name to this unlink. The guardian's copy of the descriptor also holds
    // the lock, so the guardian must be gone before this runs.
    if (claimFD_ < 0) return;
    ::unlinkat(claimDirectory_, claimName_.c_str(), 0);
    ::close(claimFD_);
    ::close(claimDirectory_);
    claimFD_ = claimDirectory_ = -1;
}

TransparentRules::~TransparentRules() { remove(); }

const TransparentRules::KernelFeatures& TransparentRules::kernelFeatures() {
    static const KernelFeatures features = [] {
        KernelFeatures found;
        // The plainest possible rule: if even this is refused, the other probes would say nothing,
        // and their features stay false.
        const RulesToolResult base = rulesProbe("add rule inet muvelo_probe c meta mark 1 return\n");
        if (base.exitCode != 0) {
            found.unusable = base.errors.empty() ? "nft exited with " + std::to_string(base.exitCode) : base.errors;
            while (!found.unusable.empty() && found.unusable.back() == '\n') found.unusable.pop_back();
            return found;
        }
        // A false answer does not stop the install; it selects the xtables queue step.
        found.nativeQueue = rulesProbe("add rule inet muvelo_probe c meta mark 1 queue flags bypass to 4300\n").exitCode == 0;
        found.tproxy =
            rulesProbe("add rule inet muvelo_probe c meta nfproto ipv4 meta l4proto tcp tproxy ip to 127.0.0.1:1\n", "prerouting")
                .exitCode == 0;
        const RulesToolResult concatenated = rulesRun({"nft", "-c", "-f", "-"}, nftablesConcatenatedProbeScript());
        // The error text is kept with the exit code, because nftablesLayoutChoice takes both.
        found.concatenatedIntervals = {concatenated.exitCode, concatenated.errors};
        return found;
    }();
    return features;
}

// A repeated install first removes the earlier state but keeps the lock. Features are checked
// before claiming, so an unsuitable kernel is reported without touching the lock directory.
void TransparentRules::install(const TransparentListenerPorts& ports) {
    removeState();
    const KernelFeatures& features = kernelFeatures();
    auto missing = [](const std::string& what) {
        return tunnelProviderError(provider::TunnelProviderErrorCode::networkSettingsFailed,
                                   "this kernel has no " + what +
                                       ": transparent capture cannot start; the local proxy still works");
    };
    if (!features.unusable.empty()) throw missing("usable nftables (" + features.unusable + ")");
    if (!features.tproxy) throw missing("nftables TPROXY (nft_tproxy)");
    claim();
    // Leftovers of a host that died without its guardian: with the lock held, no running host owns them.
    rulesRun({"/bin/sh", "-c", transparentCleanupScript(config_, restorePath())});
    // Set before anything is added, so that remove() in the handler below really cleans up after a
    // failure at any later step.
    installed_ = true;
    try {
        // The guardian first: whatever is added from here on goes away with this process.
        int pipeFDs[2];
        // The guardian waits in read until the pipe reaches end of file, which happens when the
        // last copy of the write end closes. O_CLOEXEC keeps that end out of the guardian and
        // other programs started from here; a leaked copy would keep the guardian waiting after
        // this process died.
        if (::pipe2(pipeFDs, O_CLOEXEC) != 0) throw provider::ProviderError::posix(errno);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate made by dup2 does not inherit close-on-exec, so the read end survives as
        // the guardian's standard input.
        posix_spawn_file_actions_adddup2(&actions, pipeFDs[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The guardian shares the lock: after this process's death no other host installs until it
        // has removed this one's rules.
        posix_spawn_file_actions_adddup2(&actions, claimFD_, 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A session of its own keeps terminal signals such as Ctrl-C, and the terminal's hang-up,
        // away from the guardian.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        // The lock file goes last, while the guardian still holds the lock.
        const std::string script = "trap '' INT TERM HUP PIPE\nread line\n(\n" + transparentCleanupScript(config_, restorePath()) +
                                   ")\nrm -f -- \"$1\"\n";
        const std::string lockPath = config_.lockDirectory + "/" + claimName_;
        // With sh -c the word after the script becomes $0 and the next one $1, which the script's
        // last line removes. Passing the path this way spares it from being quoted into the text.
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), "muvelo-capture-guardian", lockPath.c_str(), nullptr};
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(pipeFDs[0]);
        // posix_spawn returns its error instead of setting errno. The write end is closed here
        // because remove() knows only the member, which is not yet set.
        if (spawned != 0) {
            ::close(pipeFDs[1]);
            throw provider::ProviderError::posix(spawned);
        }
        guardianPipe_ = pipeFDs[1];
        guardianPID_ = pid;

        xtablesQueue_ = !features.nativeQueue;
        const NftablesLayoutChoice choice = nftablesLayoutChoice(config_.setLayout, features.concatenatedIntervals);
        if (!choice.refusal.empty())
            throw tunnelProviderError(provider::TunnelProviderErrorCode::networkSettingsFailed, choice.refusal);
        layout_ = choice.layout;
        // Once per process: a restart of the capture chooses the same.
        static std::once_flag told;
        std::call_once(told, [&] {
            rulesLogger().log(log::Level::info, std::string("transparent capture matches destinations with ") +
                                                    (layout_ == NftablesSetLayout::concatenated
                                                         ? "sets of concatenated intervals"
                                                         : "an interval set per protocol and port") +
                                                    ": " + choice.reason);
        });
        // nft resolves the cgroup path when the rule is loaded, so a missing directory would make
        // it refuse the whole table.
        bool cgroupRule = rulesCgroupExists(config_.cgroupPath);
        if (cgroupRule &&
            rulesProbe("add rule inet muvelo_probe c socket cgroupv2 level 2 \"" + config_.cgroupPath + "\" return\n")
                    .exitCode != 0) {
            // The bypass mark still keeps the extension's own sockets out.
            rulesLogger().log(log::Level::notice, "this kernel has no nftables socket cgroupv2 match: sockets of " +
                                                      config_.cgroupPath + " are told apart by their mark alone");
            cgroupRule = false;
        }
        // What brings taken flows to the listeners goes in before the table that takes them, and the
        // clean-up removes it after the table: a flow taken while it was missing would leave by its
        // own route, directly.
        const std::string table = std::to_string(config_.routeTable);
        const RulesToolResult routing =
            rulesRun({"ip", "-4", "rule", "add", "fwmark", detail::ruleMark(config_.takenMark), "lookup", table});
        if (routing.exitCode != 0)
            throw tunnelProviderError(provider::TunnelProviderErrorCode::networkSettingsFailed,
                                      "this kernel has no policy routing by firewall mark (\"ip -4 rule add fwmark " +
                                          detail::ruleMark(config_.takenMark) + " lookup " + table + "\" failed: " +
                                          routing.errors + "): transparent capture cannot start; the local proxy "
                                                           "still works");
        // A local default route makes each destination count as this host's own, so a packet for a
        // remote address is delivered through lo and reaches the prerouting hook.
        rulesRunOrThrow({"ip", "-4", "route", "replace", "local", "default", "dev", "lo", "table", table});
        // Without IPv6 on this host (or on lo) IPv4 capture still works.
        const RulesToolResult rule6 =
            rulesRun({"ip", "-6", "rule", "add", "fwmark", detail::ruleMark(config_.takenMark), "lookup", table});
        const RulesToolResult route6 =
            rulesRun({"ip", "-6", "route", "replace", "local", "default", "dev", "lo", "table", table});
        if (rule6.exitCode != 0 || route6.exitCode != 0)
            rulesLogger().log(log::Level::notice, "IPv6 flows are not captured: " + rule6.errors + route6.errors);
        // Taken packets arrive on lo with foreign addresses: strict reverse-path checks would drop them.
        // The stop (or the guardian, or the next install after both died) puts the setting back.
        const std::string reversePath = rulesReadSetting("/proc/sys/net/ipv4/conf/lo/rp_filter");
        // These are the values the clean-up script can put back; with anything else the change
        // could not be undone.
        if (reversePath != "0" && reversePath != "1" && reversePath != "2")
            throw tunnelProviderError(provider::TunnelProviderErrorCode::networkSettingsFailed,
                                      "lo's reverse-path filter setting cannot be read (\"" + reversePath + "\")");
        rememberForRestore("rp_filter " + reversePath);
        // Value 2 is the loose check. The kernel applies the larger of this setting and the one
        // for all interfaces, so 2 on lo also overrides a strict 1 there, while 0 might not.
        rulesRunOrThrow({"sysctl", "-q", "-w", "net.ipv4.conf.lo.rp_filter=2"});
        rulesRunOrThrow({"nft", "-f", "-"}, transparentTableScript(config_, ports, !xtablesQueue_, cgroupRule, layout_));
        if (xtablesQueue_) {
            // The first xtables rule of a family brings in its mangle table: the stop takes it away again.
            for (const char* family : {"ip", "ip6"})
                if (rulesRun({"nft", "list", "table", family, "mangle"}).exitCode != 0)
                    rememberForRestore(std::string("mangle ") + family);
            // The first failing command throws, and the handler below removes the ones that
            // succeeded.
            for (const auto& command : transparentXtablesCommands(config_)) rulesRunOrThrow(command);
        }
        rulesLogger().log(log::Level::notice, std::string("transparent capture installed") +
                                                  (xtablesQueue_ ? " (queue step as an xtables rule)" : ""));
    } catch (...) {
        remove();
        throw;
    }
}

// Needs the table from install(). Every install starts with an empty claim chain and filter gate,
// so the settings and the gate have to be applied again after one.
void TransparentRules::applySettings(const std::optional<provider::TransparentProxyNetworkSettings>& settings) {
    NftablesNames names;
    names.table = config_.table;
    names.claimMark = config_.claimMark;
    names.layout = layout_ == NftablesSetLayout::separate ? NftablesSetLayout::separate : NftablesSetLayout::concatenated;
    const NftablesRuleModel model = settings ? nftablesRuleModel(*settings) : NftablesRuleModel{};
    rulesRunOrThrow({"nft", "-f", "-"}, nftablesClaimScript(model, names));
}

void TransparentRules::setFilterGate(bool on) {
    rulesRunOrThrow({"nft", "-f", "-"}, transparentFilterGateScript(config_, on));
}

// State goes before the lock: the other way round, a second host could install its rules and have
// them deleted by this clean-up, since the names are the same.
void TransparentRules::remove() {
    removeState();
    releaseClaim();
}

void TransparentRules::removeState() {
    if (!installed_) return;
    installed_ = false;
    // The guardian goes first, so that it cannot remove a later install's state.
    if (guardianPID_ > 0) {
        ::kill(guardianPID_, SIGKILL);
        // Waiting reaps the child and guarantees that its copy of the lock descriptor is closed
        // before the claim is released. The pipe is closed only afterwards, since end of file
        // would start the guardian's own clean-up.
        while (::waitpid(guardianPID_, nullptr, 0) < 0 && errno == EINTR) {
        }
        guardianPID_ = -1;
    }
    if (guardianPipe_ >= 0) {
        ::close(guardianPipe_);
        guardianPipe_ = -1;
    }
    rulesRun({"/bin/sh", "-c", transparentCleanupScript(config_, restorePath())});
    rulesLogger().log(log::Level::notice, "transparent capture removed");
}

} // namespace muvelo::platform::capture
