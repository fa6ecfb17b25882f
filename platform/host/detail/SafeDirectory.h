#pragma once

#include <string>
#include <sys/types.h>

namespace muvelo::platform::host::detail {

// Opens the directory at the absolute `path`, making the missing ones with `mode`, and returns its
// descriptor. Every directory on the way must belong to `owner` or root and be writable by nobody
// else (a root-owned directory with the sticky bit, such as /tmp, counts as safe: nobody can move
// another user's entry out of it). Each step is opened without following links, relative to the one
// before, so nothing can be swapped in between; a link is followed only where it stands in a directory
// already found safe, and its target is checked the same way. Throws ProviderError naming the first
// directory that fails.
int openSafeDirectory(const std::string& path, uid_t owner, mode_t mode);

} // namespace muvelo::platform::host::detail
