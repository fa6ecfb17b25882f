#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace muvelo::platform::provider {

// What the kernel says about the process at the other end of the control socket (SO_PEERCRED).
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Who may drive the host: root, and the owner, where set only through the installed Muvelo program
// (the peer's /proc/<pid>/exe is that file: same device and inode).
struct PeerPolicy {
    uid_t ownerUID = 0;
    std::optional<std::string> requiredExecutable;
    // System mode: the required program counts only when it and every folder above it are root's
    // alone (checkRootOwnedPath), links resolved.
    bool requireRootOwnedExecutable = false;
    std::string procRoot = "/proc";
};

// None when the peer may connect; else why it may not (for the log line).
std::optional<std::string> peerRefusal(const PeerCredentials& peer, const PeerPolicy& policy);

// The credentials of a connected Unix socket's peer; none when they cannot be read.
std::optional<PeerCredentials> peerCredentials(int socket);

// For a client of the control socket, before it sends anything: none when the server is a host it may
// trust (its own user or root, the only users who can serve a user or a system host); else why not.
std::optional<std::string> hostRefusal(int socket);

} // namespace muvelo::platform::provider
