#include "platform/system/FileRead.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace muvelo::platform::system {

ProcessResult<std::string> readDescriptor(int fd, std::size_t limit) {
    std::string text;
    char buffer[8192];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return ProcessResult<std::string>::failure(errno);
        }
    }
    return {std::move(text), 0};
}

ProcessResult<std::string> readFile(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return ProcessResult<std::string>::failure(errno);
    }
    auto result = readDescriptor(fd, limit);
    ::close(fd);
    return result;
}

ProcessResult<std::string> readRegularFile(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return ProcessResult<std::string>::failure(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return ProcessResult<std::string>::failure(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return ProcessResult<std::string>::failure(EINVAL);
    }
    auto result = readDescriptor(fd, limit);
    ::close(fd);
    return result;
}

ProcessResult<std::string> readLink(const std::string& path, std::size_t limit) {
    std::vector<char> buffer(limit + 1);
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
        return ProcessResult<std::string>::failure(errno);
    }
    if (static_cast<std::size_t>(n) > limit) {
        return ProcessResult<std::string>::failure(ENAMETOOLONG);
    }
    return {std::string(buffer.data(), static_cast<std::size_t>(n)), 0};
}

ProcessResult<std::vector<std::string>> listFolder(const std::string& path, std::size_t limit) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return ProcessResult<std::vector<std::string>>::failure(errno);
    }
    std::vector<std::string> names;
    while (names.size() < limit) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return {std::move(names), 0};
}

ProcessResult<std::string> readFileRange(const std::string& path, std::uint64_t offset, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ProcessResult<std::string>::failure(errno);
    std::string bytes(limit, '\0');
    std::size_t got = 0;
    int error = 0;
    while (got < limit) {
        const ssize_t n = ::pread(fd, bytes.data() + got, limit - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (error != 0) return ProcessResult<std::string>::failure(error);
    bytes.resize(got);
    return {std::move(bytes), 0};
}

EntryType entryTypeNotFollowingLinks(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return EntryType::missing;
    if (S_ISREG(st.st_mode)) return EntryType::regular;
    if (S_ISDIR(st.st_mode)) return EntryType::folder;
    if (S_ISLNK(st.st_mode)) return EntryType::link;
    return EntryType::other;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool isFolderNotLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> resolvedPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

std::string resolvedPathAsFarAsItExists(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path absolute = fs::absolute(fs::path(path), error);
    if (error) absolute = fs::path(path);
    // Resolve the longest part that exists, keep the rest as written.
    fs::path existing = absolute.lexically_normal();
    fs::path rest;
    while (true) {
        fs::path resolved = fs::canonical(existing, error);
        if (!error) {
            fs::path result = rest.empty() ? resolved : (resolved / rest).lexically_normal();
            std::string text = result.string();
            if (text.size() > 1 && text.back() == '/') text.pop_back();
            return text;
        }
        if (!existing.has_relative_path()) break;
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
    std::string text = absolute.lexically_normal().string();
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

} // namespace muvelo::platform::system
