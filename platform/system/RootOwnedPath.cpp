/*
 * Resolves a path, then checks the owner and write permissions of the target and of each folder
 * above it up to the root. The first problem found ends the walk and is returned as text; no text
 * means that all checks passed. The answer describes the moment of the check and holds nothing
 * open.
 */
#include "platform/system/RootOwnedPath.h"

#include "platform/system/FileRead.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace muvelo::platform::system {

namespace {

// Why the one file or folder at `path` is not root's alone; empty when it is.
std::string rootOwnedEntryProblem(const std::string& path, const struct stat& info, std::optional<uid_t> orOwner) {
    // An empty `orOwner` compares unequal to every uid, so without it root alone is accepted.
    if (info.st_uid != 0 && info.st_uid != orOwner) {
        return path + " is owned by uid " + std::to_string(info.st_uid) + ", not root" +
               (orOwner ? " or uid " + std::to_string(*orOwner) : std::string());
    }
    if ((info.st_mode & S_IWOTH) != 0) return path + " is writable by every user";
    if ((info.st_mode & S_IWGRP) != 0) return path + " is writable by its group";
    return {};
}

} // namespace

RootOwnedPath checkRootOwnedPath(const std::string& path, bool regularFile, std::optional<uid_t> orOwner) {
    RootOwnedPath checked;
    if (path.empty() || path.front() != '/') {
        checked.problem = "\"" + path + "\" is not an absolute path";
        return checked;
    }
    const auto resolved = resolvedPath(path);
    if (!resolved) {
        // strerror needs an error number; when errno is 0 the path is reported as not found.
        checked.problem = path + " cannot be resolved: " + std::strerror(errno ? errno : ENOENT);
        return checked;
    }
    checked.resolved = *resolved;
    struct stat info {};
    if (::lstat(resolved->c_str(), &info) != 0) {
        checked.problem = *resolved + ": " + std::strerror(errno);
        return checked;
    }
    // lstat does not follow links, so a link put in place after the path was resolved fails this
    // test.
    if (regularFile ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) {
        checked.problem = *resolved + (regularFile ? " is not a regular file" : " is not a folder");
        return checked;
    }
    checked.problem = rootOwnedEntryProblem(*resolved, info, orOwner);
    // Every folder above it, up to the root: whoever may write one may put another file in its place.
    std::string folder = *resolved;
    // For /usr/bin/tool this checks /usr/bin, /usr and then "/", which is checked too before the
    // loop ends. A slash at position 0 needs its own case, since the part before it is empty.
    while (checked.problem.empty() && folder != "/") {
        const auto slash = folder.rfind('/');
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
        if (::lstat(folder.c_str(), &info) != 0) {
            checked.problem = folder + ": " + std::strerror(errno);
        } else if (!S_ISDIR(info.st_mode)) {
            checked.problem = folder + " is not a folder";
        } else {
            checked.problem = rootOwnedEntryProblem(folder, info, orOwner);
        }
    }
    return checked;
}

} // namespace muvelo::platform::system
