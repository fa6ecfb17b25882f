/*
 * Walks an absolute path one directory at a time and returns an open descriptor for the last one.
 * openSafeDirectory keeps the names still to visit in a queue, while DirectoryWalk holds the
 * descriptor reached so far and the path used in error messages. Each name is looked up relative
 * to that descriptor, then created, expanded as a link or opened, and the opened directory is
 * checked before the next name is taken. Failures leave as exceptions, and the walk's destructor
 * then closes the descriptor it holds.
 */
#include "platform/host/detail/SafeDirectory.h"

#include "platform/provider/ProviderError.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform::host::detail {

namespace {

provider::ProviderError unsafeDirectory(const std::string& path, const std::string& why) {
    return provider::ProviderError(provider::errorDomain::vpn, static_cast<std::int64_t>(provider::VPNErrorCode::connectionFailed),
                         "The control socket's directory " + path + " " + why);
}

std::deque<std::string> componentsOf(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        // Empty parts are dropped, so doubled and trailing slashes do not matter: "/a//b/" gives
        // "a" and "b", and "/" gives no parts at all.
        if (end > at) parts.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// Why the directory is unsafe, or empty.
std::string unsafeBecause(const struct stat& st, uid_t owner) {
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    if (st.st_uid != owner && st.st_uid != 0) return "belongs to uid " + std::to_string(st.st_uid);
    const bool othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Root-owned mode 1777 passes, root-owned 0777 fails, and 1777 owned by any other uid, even
    // `owner`, fails too.
    if (othersMayWrite && !(st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0)) return "is writable by other users";
    return {};
}

class DirectoryWalk {
public:
    ~DirectoryWalk() {
        if (fd_ >= 0) ::close(fd_);
    }

    void restartAtRoot() {
        replace(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        where_ = "/";
        check();
    }
    // Takes ownership of `fd`. The old descriptor is closed only here, after the new one has been
    // opened relative to it.
    void replace(int fd) {
        if (fd < 0) throw unsafeDirectory(where_, std::string("cannot be opened: ") + std::strerror(errno));
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    void check() {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) throw unsafeDirectory(where_, std::string("cannot be read: ") + std::strerror(errno));
        if (auto why = unsafeBecause(st, owner_); !why.empty()) throw unsafeDirectory(where_, why);
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    uid_t owner_ = 0;
    int fd_ = -1;
    std::string where_;
};

} // namespace

int openSafeDirectory(const std::string& path, uid_t owner, mode_t mode) {
    if (path.empty() || path.front() != '/') throw unsafeDirectory(path, "is not an absolute path");
    DirectoryWalk walk;
    walk.owner_ = owner;
    walk.restartAtRoot();
    std::deque<std::string> remaining = componentsOf(path);
    int links = 0;
    while (!remaining.empty()) {
        const std::string name = remaining.front();
        remaining.pop_front();
        if (name == ".") continue;
        // Link targets go through the same queue, so a ".." inside a link is refused as well.
        if (name == "..") throw unsafeDirectory(path, "contains \"..\"");
        const std::string here = (walk.where_ == "/" ? "" : walk.where_) + "/" + name;
        struct stat st {};
        if (::fstatat(walk.fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) throw unsafeDirectory(here, std::string("cannot be read: ") + std::strerror(errno));
            // Made by us, so only our own permissions count; someone else's entry in between fails below.
            if (::mkdirat(walk.fd_, name.c_str(), mode) != 0 && errno != EEXIST) {
                throw unsafeDirectory(here, std::string("cannot be made: ") + std::strerror(errno));
            }
        } else if (S_ISLNK(st.st_mode)) {
            // The link stands in a directory found safe, so only a trusted user put it there.
            if (++links > 40) throw unsafeDirectory(here, "has too many symbolic links");
            char target[4096];
            const ssize_t n = ::readlinkat(walk.fd_, name.c_str(), target, sizeof target - 1);
            if (n <= 0) throw unsafeDirectory(here, "is a link that cannot be read");
            // readlinkat adds no terminator, so the length comes from `n`. The target's parts go
            // in front of what remains: with /var/run linking to /run, walking /var/run/app leaves
            // "app", which becomes "run", "app" and starts again at the root. A relative target
            // goes on from the directory that holds the link.
            std::deque<std::string> parts = componentsOf(std::string(target, static_cast<std::size_t>(n)));
            remaining.insert(remaining.begin(), parts.begin(), parts.end());
            if (target[0] == '/') walk.restartAtRoot();
            continue;
        }
        // Set before the open and the check, so that their errors name this step and not its
        // parent.
        walk.where_ = here;
        walk.replace(::openat(walk.fd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        walk.check();
    }
    // Hands the descriptor to the caller; the walk's destructor then finds -1 and closes nothing.
    return walk.release();
}

} // namespace muvelo::platform::host::detail
