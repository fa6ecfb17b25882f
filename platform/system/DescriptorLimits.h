#pragma once

#include "platform/system/ProcessInfo.h"

#include <cstdint>
#include <optional>

namespace muvelo::platform::system {

// The open-descriptor limit (RLIMIT_NOFILE). "Unlimited" reads and writes as unlimitedDescriptors, the
// largest signed 64-bit value, whatever the kernel's own marker is.
inline constexpr std::uint64_t unlimitedDescriptors = 9223372036854775807ull;

struct DescriptorLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

ProcessResult<DescriptorLimit> readDescriptorLimit();
// Sets the soft limit, leaving the hard limit as it is. Returns 0 or the errno.
int setSoftDescriptorLimit(std::uint64_t soft);
// The kernel's per-process maximum (/proc/sys/fs/nr_open); none when unreadable or not positive.
std::optional<std::int32_t> maxFilesPerProcess();

} // namespace muvelo::platform::system
