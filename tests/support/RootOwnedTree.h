#pragma once

// Header-only; include as "tests/support/RootOwnedTree.h". A tree of files and folders that tests of
// root's trust in a path make as root, with files and folders given to another user where a case asks.

#include "platform/system/RootOwnedPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdlib.h>
#include <string>
#include <utility>

namespace muvelo::testsupport {

namespace fs = std::filesystem;

// A folder of the test's own whose folders above it only root can change; none (with the reason)
// where the test does not run as root or its own folder is not so.
class RootTree {
public:
    // Who owns what the tree gives to a user other than root.
    static constexpr uid_t someUser = 1000;

    static std::optional<RootTree> make(std::string& whyNot) {
        if (::geteuid() != 0) {
            whyNot = "making files owned by root and by another user needs root";
            return std::nullopt;
        }
        const std::string parent = fs::read_symlink("/proc/self/exe").parent_path().string();
        if (const platform::system::RootOwnedPath checked = platform::system::checkRootOwnedPath(parent, false); !checked.safe()) {
            whyNot = "the test program's folder is not root's alone: " + checked.problem;
            return std::nullopt;
        }
        std::string pattern = parent + "/root-owned-path-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0755) != 0) {
            whyNot = "no folder could be made in " + parent;
            return std::nullopt;
        }
        return RootTree(pattern);
    }
    RootTree(RootTree&& other) noexcept : root_(std::exchange(other.root_, std::string())) {}
    ~RootTree() {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    std::string path(const std::string& name) const { return root_ + "/" + name; }
    std::string folder(const std::string& name, mode_t mode = 0755, uid_t owner = 0) const {
        fs::create_directories(path(name));
        ::chmod(path(name).c_str(), mode);
        (void)!::chown(path(name).c_str(), owner, 0);
        return path(name);
    }
    std::string program(const std::string& name, mode_t mode = 0755, uid_t owner = 0) const {
        std::ofstream(path(name)) << "#!/bin/sh\n";
        ::chmod(path(name).c_str(), mode);
        (void)!::chown(path(name).c_str(), owner, 0);
        return path(name);
    }

private:
    explicit RootTree(std::string root) : root_(std::move(root)) {}
    std::string root_;
};

} // namespace muvelo::testsupport
