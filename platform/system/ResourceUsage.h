#pragma once

#include <cstddef>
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

// Fixes the allocator's thresholds: blocks of `bytes` or more are mapped on their own and unmapped
// when freed, and a heap's free top past `bytes` is given back. Left to itself the allocator raises
// both to the largest block the process has freed, so after one large request it keeps that much
// (per thread heap) for the rest of the process's life.
void limitFreedMemoryKept(std::size_t bytes);
// Hands the allocator's free memory back to the system, after a large request.
void releaseFreedMemory();

} // namespace muvelo::platform::system
