#pragma once

// Whether a file root runs (or trusts) can be changed by anyone but root: the file and every folder
// above it, with links resolved, must be owned by root and writable by no group and no other user.
// A sticky folder open to everyone does not count as safe: a path in it may vanish (at a reboot) and
// be made again by anyone.

#include <optional>
#include <string>
#include <sys/types.h>

namespace muvelo::platform::system {

struct RootOwnedPath {
    // The path with every link resolved (empty when it cannot be resolved).
    std::string resolved;
    // Why the path is not safe, naming the file or folder at fault; empty when it is.
    std::string problem;

    bool safe() const noexcept { return problem.empty(); }
};

// The path must name a regular file when `regularFile`, else a folder. With `orOwner`, what that user
// owns counts as well (their own files, which no one else may change).
RootOwnedPath checkRootOwnedPath(const std::string& path, bool regularFile = true, std::optional<uid_t> orOwner = std::nullopt);

} // namespace muvelo::platform::system
