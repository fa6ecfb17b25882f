/*
 * Remembers two facts about a process per pid and calls the given `read` only when no fresh answer
 * for the same process is held. Both public look-ups go through answer(), which takes the
 * identity, searches the map, reads, takes the identity again and stores the result only if
 * nothing changed. The mutex guards the map alone, so threads that miss together may each run
 * `read`, and the last to store wins.
 */
#include "platform/system/ProcessIdentityCache.h"

#include <sys/stat.h>

#include <algorithm>

namespace muvelo::platform::system {

ProcessIdentityCache::ProcessIdentityCache(const ProcessTable& table, runtime::Clock& clock, runtime::Seconds lifetime,
                                           std::size_t limit)
    : table_(table), clock_(clock), lifetime_(lifetime), limit_(std::max<std::size_t>(1, limit)) {}

std::size_t ProcessIdentityCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::optional<ProcessIdentityCache::Identity> ProcessIdentityCache::identityOf(ProcessID pid) const {
    const auto stat = table_.stat(pid);
    if (!stat) return std::nullopt;
    // stat() follows the link: the file the process runs, which a fresh exec() changes.
    struct stat exe {};
    if (::stat((table_.procRoot() + "/" + std::to_string(pid) + "/exe").c_str(), &exe) != 0) return std::nullopt;
    return Identity{stat->startTime, stat->parent, exe.st_dev, exe.st_ino};
}

template <class T>
T ProcessIdentityCache::answer(ProcessID pid, bool fromAncestors, Answer<T> Entry::*slot, const std::function<T()>& read) {
    // A process whose identity cannot be read (gone, not ours to read) is read afresh every time.
    const auto before = identityOf(pid);
    if (!before) return read();
    std::optional<std::uint64_t> parentStartTime;
    // The identity holds only the parent's pid, which can be reused; its start time tells a new
    // holder apart.
    if (fromAncestors && before->parent > 0) {
        const auto parent = table_.stat(before->parent);
        if (!parent) return read();
        parentStartTime = parent->startTime;
    }
    // Taken before the read, so an answer's age includes the time spent reading it. With a
    // lifetime of 2 s, one stamped at 10.0 is given at 11.9 and read again at 12.0.
    const auto now = clock_.uptimeNow();
    {
        std::lock_guard lock(mutex_);
        if (const auto it = entries_.find(pid); it != entries_.end()) {
            const Answer<T>& kept = it->second.*slot;
            if (!(it->second.identity == *before)) {
                // Drops both answers, since they share the one identity that no longer holds.
                entries_.erase(it);
            } else if (kept.value && now - kept.at < lifetime_ && kept.parentStartTime == parentStartTime) {
                return *kept.value;
            }
        }
    }
    // Runs without the lock, so a slow read does not hold up look-ups of other processes.
    T value = read();
    // Read between two looks at the process: the answer is of the one both looks saw.
    if (identityOf(pid) != before) return value;
    std::lock_guard lock(mutex_);
    // Looked up afresh: other threads may have stored or erased entries while the lock was free.
    auto it = entries_.find(pid);
    if (it != entries_.end() && !(it->second.identity == *before)) {
        entries_.erase(it);
        it = entries_.end();
    }
    if (it == entries_.end()) {
        if (entries_.size() >= limit_) {
            // The map cannot be empty here, as the constructor keeps `limit_` at 1 or more.
            const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.stored < b.second.stored;
            });
            entries_.erase(oldest);
        }
        it = entries_.emplace(pid, Entry{*before, {}, {}, now}).first;
    }
    // Replaces this answer alone; the other one in the entry keeps its own time and expires by it.
    it->second.*slot = Answer<T>{value, now, parentStartTime};
    it->second.stored = now;
    return value;
}

std::optional<std::string> ProcessIdentityCache::signingIdentifier(ProcessID pid,
                                                                   const std::function<std::optional<std::string>()>& read) {
    // A process without an identifier is remembered too: the outer optional in Answer says that
    // something was read, the inner one what it was.
    return answer<std::optional<std::string>>(pid, false, &Entry::signingIdentifier, read);
}

ProcessID ProcessIdentityCache::responsibleFor(ProcessID pid, const std::function<ProcessID()>& read) {
    // Passes true because the answer depends on the ancestors, so the parent's start time is
    // compared as well.
    return answer<ProcessID>(pid, true, &Entry::responsible, read);
}

} // namespace muvelo::platform::system
