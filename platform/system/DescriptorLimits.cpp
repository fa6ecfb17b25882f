/*
 * Reads and changes the process's open-descriptor limit, translating between the kernel's marker
 * for "unlimited" and the one callers see, and reads the system's ceiling for that limit.
 */
#include "platform/system/DescriptorLimits.h"

#include "platform/system/detail/ProcRead.h"

#include <cerrno>
#include <string_view>
#include <sys/resource.h>

namespace muvelo::platform::system {

namespace {

std::uint64_t fromKernel(rlim_t value) {
    return value == RLIM_INFINITY || value > unlimitedDescriptors ? unlimitedDescriptors : value;
}

// The reverse of fromKernel: an unlimited value that was read can be written back and is unlimited
// again.
rlim_t toKernel(std::uint64_t value) { return value >= unlimitedDescriptors ? RLIM_INFINITY : value; }

} // namespace

ProcessResult<DescriptorLimit> readDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return ProcessResult<DescriptorLimit>::failure(errno);
    }
    return {DescriptorLimit{fromKernel(limit.rlim_cur), fromKernel(limit.rlim_max)}, 0};
}

// The call sets both limits at once, so the current hard one is read first and passed back. A soft
// limit above it is refused with EINVAL.
int setSoftDescriptorLimit(std::uint64_t soft) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return errno;
    }
    limit.rlim_cur = toKernel(soft);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
}

std::optional<std::int32_t> maxFilesPerProcess() {
    auto text = system::readFile("/proc/sys/fs/nr_open", 64);
    if (!text) {
        return std::nullopt;
    }
    std::string_view value = *text.value;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    // "1048576" and its newline arrive here trimmed; the upper bound keeps the cast from
    // overflowing.
    long parsed = 0;
    if (!detail::parseDecimal(value, parsed) || parsed <= 0 || parsed > 2147483647L) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(parsed);
}

} // namespace muvelo::platform::system
