#include "platform/system/AllocatorCaches.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define MUVELO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MUVELO_OWN_ALLOCATOR 1
#endif
#endif

namespace muvelo::platform::system {

namespace {

constexpr std::string_view kCacheBound = "glibc.malloc.tcache_max";
constexpr std::string_view kCacheBoundValue = "256";
// Set for the program started again: what GLIBC_TUNABLES read before ("=" and the value), or
// empty when it was not set.
constexpr const char* kStartedAgain = "MUVELO_ALLOCATOR_TUNED";

} // namespace

std::optional<std::string> tunablesBoundingThreadCaches(std::string_view current) {
    for (std::size_t at = 0; at <= current.size();) {
        const std::size_t end = std::min(current.find(':', at), current.size());
        const std::string_view entry = current.substr(at, end - at);
        if (entry.substr(0, entry.find('=')) == kCacheBound) return std::nullopt;
        at = end + 1;
    }
    std::string tunables(current);
    if (!tunables.empty()) tunables += ':';
    tunables.append(kCacheBound).append("=").append(kCacheBoundValue);
    return tunables;
}

void boundAllocatorThreadCaches(char** argv) {
#if defined(__GLIBC__) && !defined(MUVELO_OWN_ALLOCATOR)
    if (const char* before = std::getenv(kStartedAgain)) {
        // Started again: the children get the settings the program was given.
        if (*before == '=') ::setenv("GLIBC_TUNABLES", before + 1, 1);
        else ::unsetenv("GLIBC_TUNABLES");
        ::unsetenv(kStartedAgain);
        return;
    }
    if (::getauxval(AT_SECURE) != 0) return;
    const char* current = std::getenv("GLIBC_TUNABLES");
    const auto tunables = tunablesBoundingThreadCaches(current ? current : "");
    if (!tunables) return;
    const std::string before = current ? "=" + std::string(current) : std::string();
    // By its own path, not /proc/self/exe: the process takes the name of the file it runs.
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path - 1) return;
    path[length] = '\0';
    // A program replaced on disk since it started (" (deleted)") would start as the new one.
    if (std::string_view(path, static_cast<std::size_t>(length)).ends_with(" (deleted)")) return;
    if (::setenv(kStartedAgain, before.c_str(), 1) != 0) return;
    if (::setenv("GLIBC_TUNABLES", tunables->c_str(), 1) == 0) ::execv(path, argv);
    // Not started again: the program goes on with the allocator as it is.
    if (current) ::setenv("GLIBC_TUNABLES", before.c_str() + 1, 1);
    else ::unsetenv("GLIBC_TUNABLES");
    ::unsetenv(kStartedAgain);
#else
    (void)argv;
#endif
}

} // namespace muvelo::platform::system
