/*
 * Finds the user's home and Downloads folders and prepares a private folder for temporary files.
 * Folders taken from the environment count only when they are absolute paths. userDownloadsFolder
 * passes the text of user-dirs.dirs to downloadDirectoryIn and checks that the outcome exists,
 * while privateTemporaryFolder picks candidates and leaves making and checking them to
 * privateFolderAt.
 */
#include "platform/system/PrivateFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace muvelo::platform::system {

std::string userHomeFolder() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the account has no entry, leaving `found` null. pw_dir points
    // into `buffer`, so it is copied into the returned string before the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir) {
        return found->pw_dir;
    }
    const char* home = std::getenv("HOME");
    return home && *home == '/' ? std::string(home) : std::string("/");
}

namespace {

// Unlike userHomeFolder, gives an empty string when $HOME is unusable, which callers take as a
// reason to skip paths built on it.
std::string privateFoldersHome() {
    const char* home = std::getenv("HOME");
    return home && *home == '/' ? std::string(home) : std::string();
}

bool privateFoldersIsFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

std::optional<std::string> downloadDirectoryIn(const std::string& text, const std::string& home) {
    std::istringstream lines(text);
    std::string line;
    std::optional<std::string> found;
    while (std::getline(lines, line)) {
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        std::size_t at = line.find_first_not_of(" \t");
        // Only blanks may stand before the key, so a line commented out with # does not match.
        if (at == std::string::npos || line.compare(at, key.size(), key) != 0) continue;
        std::string value = line.substr(at + key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            if (home.empty()) continue;
            // 5 is the length of "$HOME": with home /home/u, "$HOME/Files" becomes /home/u/Files.
            value = home + value.substr(5);
        }
        if (value.empty() || value.front() != '/') continue;
        // The loop goes on, so the last usable assignment wins, as it would if a shell read the
        // file.
        found = value;
    }
    return found;
}

std::optional<std::string> userDownloadsFolder() {
    const std::string home = privateFoldersHome();
    std::string configFolder;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        configFolder = config;
    } else if (!home.empty()) {
        configFolder = home + "/.config";
    }
    std::optional<std::string> folder;
    if (!configFolder.empty()) {
        std::ifstream file(configFolder + "/user-dirs.dirs");
        if (file) {
            // The file is a few lines; a longer one is read no further.
            std::string text(16 * 1024, '\0');
            file.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<std::size_t>(file.gcount()));
            folder = downloadDirectoryIn(text, home);
        }
    }
    // Stands in only when the file named no usable folder. A configured folder that does not exist
    // gives none, not ~/Downloads.
    if (!folder && !home.empty()) folder = home + "/Downloads";
    if (folder && privateFoldersIsFolder(*folder)) return folder;
    return std::nullopt;
}

std::optional<std::string> privateFolderAt(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    // Every missing parent is made 0700 as well.
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        // For /run/x/y this makes /run and /run/x; the last part is made after the loop. Parents
        // that exist answer EEXIST and keep their mode.
        const std::string parent = path.substr(0, at);
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat info {};
    // mkdir also answers EEXIST for a file or a link, so this look decides. lstat does not follow
    // a link at the last part of the path, so one there is seen as a link and refused.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
    // Covers a folder that existed with a wider mode, say 0755, and a new one whose bits the umask
    // cut.
    if ((info.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return std::nullopt;
    return path;
}

std::optional<std::string> privateTemporaryFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        // A runtime folder that is refused or cannot be made is no failure yet: the cache folder
        // is tried next.
        if (auto folder = privateFolderAt(std::string(runtime) + "/muvelo")) return folder;
    }
    std::string cache;
    if (const char* value = std::getenv("XDG_CACHE_HOME"); value && *value == '/') {
        cache = value;
    } else if (const std::string home = privateFoldersHome(); !home.empty()) {
        cache = home + "/.cache";
    } else {
        return std::nullopt;
    }
    return privateFolderAt(cache + "/muvelo/private");
}

int replaceItem(const std::string& from, const std::string& to) {
    // rename swaps the name in one step but cannot cross file systems; that gives EXDEV.
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

} // namespace muvelo::platform::system
