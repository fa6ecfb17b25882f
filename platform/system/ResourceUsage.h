#pragma once

#include <cstdint>
#include <optional>

namespace muvelo::platform::system {

// One reading of this process's own resource use. Each field is read from its own source and is
// empty when that source cannot be read.
struct ResourceUsage {
    // Entries of /proc/self/fd, not counting the descriptor used to list them.
    std::optional<std::int64_t> openDescriptors;
    // The soft RLIMIT_NOFILE; "unlimited" reads as the largest value.
    std::optional<std::int64_t> descriptorLimit;
    // Linux has no port names: always empty.
    std::optional<std::int64_t> machPorts;
    // "Threads:" of /proc/self/status.
    std::optional<std::int64_t> threads;
    // Pss of /proc/self/smaps_rollup, else VmRSS of /proc/self/status, in bytes.
    std::optional<std::uint64_t> footprintBytes;

    friend bool operator==(const ResourceUsage&, const ResourceUsage&) = default;
};

ResourceUsage readOwnResourceUsage();

// Hands the allocator's free memory back to the system. The allocator keeps what a large request
// freed (its threshold for mapping blocks of their own rises with the largest block freed), so a
// process that once decoded a large request would hold that much for the rest of its life.
void releaseFreedMemory();

} // namespace muvelo::platform::system
