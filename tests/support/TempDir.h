#pragma once

// Header-only; include as "tests/support/TempDir.h". A folder under /tmp that lives as long as the object.
// A test program run by another as a process of its own that it ends abruptly (by _exit or a signal,
// so no destructor runs) makes its folders under the one its parent names in MUVELO_TEST_TEMP_FOLDER,
// which the parent removes.

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>

namespace muvelo::testsupport {

constexpr const char* childTempFolderVariable = "MUVELO_TEST_TEMP_FOLDER";

// A fresh folder "<prefix>XXXXXX" under /tmp, or under the parent's folder for a child as above.
inline std::string makeTestFolder(const std::string& prefix) {
    const char* parent = ::getenv(childTempFolderVariable);
    std::error_code ignored;
    std::string pattern = (parent && *parent && std::filesystem::is_directory(parent, ignored) ? std::string(parent) : "/tmp") +
                          "/" + prefix + "XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

class TempDir {
public:
    TempDir() {
        path_ = makeTestFolder("muvelo-test-");
        std::filesystem::permissions(path_, std::filesystem::perms::all);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const { std::ofstream(file(name)) << content; }

private:
    std::string path_;
};

} // namespace muvelo::testsupport
