#pragma once

#include "platform/runtime/Clock.h"
#include "platform/system/ProcessInfo.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace muvelo::platform::system {

// What was worked out about who a process is (its signing identifier, the process responsible for
// it), kept briefly: one program opens many connections in a burst, and working it out again reads
// a dozen /proc files each time. An answer is given again only while the pid still names the same
// process running the same program: the same start time and the same executable (device and inode
// of /proc/<pid>/exe); an answer drawn from the ancestors also needs the same parent (pid and start
// time). Answers last `lifetime` on the clock, so a cgroup move or a reparenting shows soon; at most
// `limit` processes are kept, the least recently stored dropped first. Safe from any thread.
class ProcessIdentityCache {
public:
    ProcessIdentityCache(const ProcessTable& table, runtime::Clock& clock = runtime::Clock::system(),
                         runtime::Seconds lifetime = runtime::Seconds(2), std::size_t limit = 256);

    // The answer `read` gives, or the one it gave within the lifetime for this same process.
    std::optional<std::string> signingIdentifier(ProcessID pid, const std::function<std::optional<std::string>()>& read);
    ProcessID responsibleFor(ProcessID pid, const std::function<ProcessID()>& read);

    // Processes held.
    std::size_t size() const;

private:
    // Which process and program a pid names now.
    struct Identity {
        std::uint64_t startTime = 0;
        ProcessID parent = 0;
        dev_t device = 0;
        ino_t inode = 0;
        friend bool operator==(const Identity&, const Identity&) = default;
    };
    template <class T>
    struct Answer {
        std::optional<T> value;
        runtime::UptimeInstant at{};
        // The parent's, for an answer drawn from the ancestors.
        std::optional<std::uint64_t> parentStartTime;
    };
    struct Entry {
        Identity identity;
        Answer<std::optional<std::string>> signingIdentifier;
        Answer<ProcessID> responsible;
        runtime::UptimeInstant stored{};
    };

    std::optional<Identity> identityOf(ProcessID pid) const;
    template <class T>
    T answer(ProcessID pid, bool fromAncestors, Answer<T> Entry::*slot, const std::function<T()>& read);

    const ProcessTable& table_;
    runtime::Clock& clock_;
    const runtime::Seconds lifetime_;
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::unordered_map<ProcessID, Entry> entries_;
};

} // namespace muvelo::platform::system
