#include "platform/provider/PeerCheck.h"

#include "platform/system/RootOwnedPath.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform::provider {

std::optional<std::string> peerRefusal(const PeerCredentials& peer, const PeerPolicy& policy) {
    // Root may do all the host does itself (a person's `sudo muvelo-config`): no program is asked of it.
    if (peer.uid == 0) return std::nullopt;
    if (peer.uid != policy.ownerUID) {
        return "uid " + std::to_string(peer.uid) + " is not the owner (" + std::to_string(policy.ownerUID) + ")";
    }
    if (!policy.requiredExecutable) {
        return std::nullopt;
    }
    std::string requiredPath = *policy.requiredExecutable;
    if (policy.requireRootOwnedExecutable) {
        // A program its owner may change is no program of ours: it is whatever they put there.
        const system::RootOwnedPath checked = system::checkRootOwnedPath(requiredPath);
        if (!checked.safe()) return "the installed program is not root's alone: " + checked.problem;
        requiredPath = checked.resolved;
    }
    struct stat required {};
    if (::stat(requiredPath.c_str(), &required) != 0 || !S_ISREG(required.st_mode)) {
        return "the installed program " + *policy.requiredExecutable + " is missing";
    }
    struct stat actual {};
    const std::string exe = policy.procRoot + "/" + std::to_string(peer.pid) + "/exe";
    if (peer.pid <= 0 || ::stat(exe.c_str(), &actual) != 0) {
        return "pid " + std::to_string(peer.pid) + " cannot be read";
    }
    if (actual.st_dev != required.st_dev || actual.st_ino != required.st_ino) {
        return "pid " + std::to_string(peer.pid) + " is not the installed program " + *policy.requiredExecutable;
    }
    return std::nullopt;
}

std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

std::optional<std::string> hostRefusal(int socket) {
    const auto server = peerCredentials(socket);
    if (!server) return std::string("the server's credentials cannot be read");
    if (server->uid != ::getuid() && server->uid != 0) {
        return "the server runs as uid " + std::to_string(server->uid) + ", neither this user (" +
               std::to_string(::getuid()) + ") nor root";
    }
    return std::nullopt;
}

} // namespace muvelo::platform::provider
