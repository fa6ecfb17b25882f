#pragma once

// Header-only; include as "tests/support/PortReservation.h". A port that one test process picked as
// free is free only until somebody binds it, and the test's server binds it later: test processes run
// side by side would otherwise pick the same port now and then, and one test would talk to another's
// server. A picked port is held under a lock file for the rest of the picking process's life, and the
// other test processes pass it by.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace muvelo::testsupport {

// True when this process now holds `port` (or no test process can: the lock folder cannot be had);
// false when another test process holds it.
inline bool reserveTestPort(std::uint16_t port) {
    const std::string folder = "/tmp/muvelo-test-ports-" + std::to_string(::geteuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return true;
    struct stat made {};
    if (::lstat(folder.c_str(), &made) != 0 || !S_ISDIR(made.st_mode) || made.st_uid != ::geteuid()) return true;
    const int fd = ::open((folder + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // Kept open on purpose: the lock goes when the process ends. A process picks a few dozen at most.
    return true;
}

} // namespace muvelo::testsupport
