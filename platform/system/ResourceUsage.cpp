/*
 * Measures the running process through /proc/self and getrlimit, and steers how much freed memory
 * the C library's allocator keeps. A reading gathers independent sources into one struct, and a
 * source that fails leaves its field empty without stopping the others. The status text is read
 * once and serves both the thread count and the fallback for memory. The allocator calls change
 * settings or state of the whole process and keep nothing here.
 */
#include "platform/system/ResourceUsage.h"

#include "platform/system/FileRead.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <malloc.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

namespace muvelo::platform::system {
namespace {

// Keeps the value alone, so callers learn that a read failed but not why.
std::optional<std::string> readSmallFile(const char* path) { return system::readFile(path, 1u << 20).value; }

// The number after "<key>:" on the line that starts with it, e.g. "Threads:\t12".
std::optional<std::uint64_t> fieldValue(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // The colon must come right after the key, so "Pss" does not match a line that starts with
        // "Pss_Anon:". The length test comes first and makes line[key.size()] a valid index.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
            continue;
        }
        line.remove_prefix(key.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        std::uint64_t value = 0;
        // Parsing stops at the first character that is no digit, so "1234 kB" gives 1234. A number
        // too large for 64 bits gives none.
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec != std::errc() || ptr == line.data()) {
            return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

std::optional<std::int64_t> openDescriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return std::nullopt;
    }
    // Listing the folder opens a descriptor that shows up in the list itself; it is left out of
    // the count.
    const int own = ::dirfd(dir);
    std::int64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        int fd = 0;
        const auto [ptr, ec] = std::from_chars(name, name + std::strlen(name), fd);
        // The whole name must be a number, which passes over "." and "..".
        if (ec == std::errc() && *ptr == '\0' && fd != own) {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

std::optional<std::int64_t> descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::nullopt;
    }
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(largest)) {
        return largest;
    }
    return static_cast<std::int64_t>(limit.rlim_cur);
}

// Both sources print kB in units of 1024 bytes: 2048 becomes 2097152. A value whose product would
// not fit 64 bits gives none.
std::optional<std::uint64_t> kibibytes(std::optional<std::uint64_t> value) {
    if (!value || *value > std::numeric_limits<std::uint64_t>::max() / 1024) {
        return std::nullopt;
    }
    return *value * 1024;
}

} // namespace

ResourceUsage readOwnResourceUsage() {
    ResourceUsage usage;
    usage.openDescriptors = openDescriptorCount();
    usage.descriptorLimit = descriptorLimit();
    const auto status = readSmallFile("/proc/self/status");
    if (status) {
        if (auto threads = fieldValue(*status, "Threads");
            threads && *threads <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            usage.threads = static_cast<std::int64_t>(*threads);
        }
    }
    // Pss divides shared pages among the processes that map them, while VmRSS counts them in full.
    // The fallback is therefore usually the larger figure, and the two should not be compared as
    // if they were one measure.
    if (auto rollup = readSmallFile("/proc/self/smaps_rollup")) {
        usage.footprintBytes = kibibytes(fieldValue(*rollup, "Pss"));
    }
    if (!usage.footprintBytes && status) {
        usage.footprintBytes = kibibytes(fieldValue(*status, "VmRSS"));
    }
    return usage;
}

void limitFreedMemoryKept(std::size_t bytes) {
    // mallopt takes an int, so larger sizes are cut to its maximum: 3 GiB becomes 2147483647,
    // where a bare cast would turn negative.
    const int limit = static_cast<int>(std::min<std::size_t>(bytes, std::numeric_limits<int>::max()));
    ::mallopt(M_MMAP_THRESHOLD, limit);
    ::mallopt(M_TRIM_THRESHOLD, limit);
}

// The 0 asks for no spare room to be left at the top of the heap.
void releaseFreedMemory() { ::malloc_trim(0); }

} // namespace muvelo::platform::system
