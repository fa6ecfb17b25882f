#pragma once

// Header-only; include as "tests/support/FullDisk.h". A small tmpfs of the test's own, mounted in a mount
// namespace the calling thread moves into (so no other thread, process or test sees it), that a filler
// file can make full: what a save meets on a full disk, for real. As root only; `why` says what is
// missing otherwise.

#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace muvelo::testsupport {

class FullDisk {
public:
    explicit FullDisk(const TempDir& dir) : path_(dir.file("full-disk")) {
        if (::geteuid() != 0) {
            why_ = "a tmpfs of the test's own needs root";
            return;
        }
        ::mkdir(path_.c_str(), 0700);
        // The thread's own copy of the mounts, none of its changes seen elsewhere.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = "no mount namespace of its own can be made here";
            return;
        }
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700") != 0) {
            why_ = "no tmpfs can be mounted here";
            return;
        }
        mounted_ = true;
    }
    ~FullDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool ready() const { return mounted_; }
    const std::string& why() const { return why_; }
    // A folder on the tmpfs.
    const std::string& path() const { return path_; }

    // Fills what is left with a file of its own; whether no byte more fits.
    bool fill() {
        const int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::vector<char> block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
        const int probe = ::open((path_ + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const bool full = probe < 0 || ::write(probe, block.data(), block.size()) <= 0;
        if (probe >= 0) ::close(probe);
        ::unlink((path_ + "/probe").c_str());
        return full;
    }
    // Room again.
    void free() { ::unlink((path_ + "/filler").c_str()); }

private:
    std::string path_;
    std::string why_;
    bool mounted_ = false;
};

} // namespace muvelo::testsupport
