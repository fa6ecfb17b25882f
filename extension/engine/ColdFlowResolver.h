#pragma once

// What the rule snapshot says about the first flow of a process nobody has identified yet, answered
// on the caller's thread: whether a path, script, identifier or host-app rule covers it, what
// applies when none does, and whether the flow has to wait for the app inventory. Reads the
// snapshot and a handful of process probes, each only on the branch that needs it.

#include "extension/decision/PendingFlowsCache.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

class RuleStoreSnapshot;
class SenderIdentity;
class SnapshotState;

class ColdFlowResolver {
public:
    using ProcessID = std::int32_t;

    // Each answers none (or false) when it cannot tell.
    struct Probes {
        std::function<ProcessID(std::span<const std::uint8_t> auditToken)> pid;
        std::function<std::optional<std::string>(ProcessID)> executablePath;
        std::function<std::optional<std::string>(ProcessID)> scriptPath;
        std::function<std::optional<ProcessID>(ProcessID)> responsiblePID;
        std::function<std::optional<ProcessID>(ProcessID)> parentPID;
        std::function<std::optional<std::string>(ProcessID)> kernelIdentifier;
        std::function<bool(ProcessID)> isPlatformBinary;

        // Read from this machine's processes; a script's arguments and folder, and the process
        // responsible, through `sender`, which must outlive them.
        static Probes live(const SenderIdentity& sender);
    };

    struct Sources {
        // Required: the snapshot the apps' rules are read from, and the probes of the processes.
        const RuleStoreSnapshot* table = nullptr;
        const Probes* probes = nullptr;
        // The bundle identifier of the app at a bundle path, when it is known.
        std::function<std::optional<std::string>(std::string_view appPath)> knownAppIdentifier;
        std::function<std::optional<std::string>(std::string_view executablePath)> enclosingAppBundlePath;
        // The identifier of the installed app a program outside any bundle folder belongs to (a
        // desktop entry starting it, a Flatpak or a Snap), when there is one.
        std::function<std::optional<std::string>(ProcessID, std::string_view executablePath)> installedAppIdentifier;
        bool appInventoryReady = false;
        // A debug line; none: nothing is written.
        std::function<void(const std::string&)> trace;
    };

    explicit ColdFlowResolver(Sources sources);

    ColdResolution resolve(std::span<const std::uint8_t> auditToken, std::optional<std::string_view> carriedIdentifier) const;

    // At most three processes the given one works for, nearest first.
    std::vector<ProcessID> hostProcessChain(ProcessID pid) const;

private:
    struct Subject;

    SnapshotFallback snapshotFallback(ProcessID pid, std::optional<std::string_view> carried,
                                      const std::optional<std::string>& path) const;
    PathVerdict pathVerdict(ProcessID pid, const std::optional<std::string>& path, const PrivateNetworkReach& reach) const;
    std::optional<PathVerdict> goneProcessVerdict(std::optional<std::string_view> carried,
                                                  const PrivateNetworkReach& reach) const;
    std::optional<PathVerdict> identifierVerdict(Subject& subject, const PrivateNetworkReach& reach) const;
    std::optional<PathVerdict> hostVerdict(Subject& subject, const PrivateNetworkReach& reach) const;
    bool awaitsBackgroundPass(Subject& subject, const SnapshotFallback& fallback) const;
    SnapshotState state() const;
    void trace(const std::string& line) const;

    Sources sources_;
};

} // namespace muvelo
