#pragma once

#include "platform/foundation/Bytes.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace muvelo::platform::system {

using ProcessID = std::int32_t;

// A reading that fails with a Linux errno (ESRCH: the process is gone; EPERM: not ours to read).
template <class T>
struct ProcessResult {
    std::optional<T> value;
    int errnoValue = 0;

    explicit operator bool() const noexcept { return value.has_value(); }
    static ProcessResult failure(int error) { return ProcessResult{std::nullopt, error}; }
};

// What /proc/<pid>/stat says about a process.
struct ProcessStat {
    ProcessID parent = 0;
    ProcessID session = 0;
    // Clock ticks since boot.
    std::uint64_t startTime = 0;
    // It has begun to exit (or is a zombie): what it still holds is about to close, and its
    // executable can no longer be read.
    bool ending = false;
};

// One open descriptor of a process.
struct DescriptorEntry {
    // Descriptor types.
    static constexpr std::uint32_t typeVnode = 1;
    static constexpr std::uint32_t typeSocket = 2;
    static constexpr std::uint32_t typeKqueue = 5; // an epoll instance
    static constexpr std::uint32_t typePipe = 6;

    std::int32_t fd = 0;
    std::uint32_t type = typeVnode;
    // The socket's inode for type socket (look it up in a SocketTable), else 0.
    std::uint64_t socketInode = 0;
};

struct ProcessListing {
    // Process ids in the order /proc lists them.
    std::vector<ProcessID> processIDs;
    // False when the time budget ran out before the listing ended.
    bool complete = true;
    // Entries of /proc read, its non-numeric ones included.
    std::size_t entriesRead = 0;
};

// The order in which a search for a socket's owner looks at processes. A socket a parent shares with
// the children it forked has several holders: oldest-first names the parent, newest-first the latest
// child (usually the one doing the talking, and for a socket just made the scan ends soonest). The
// age is read from the pid, counted from the last pid the kernel gave (so that the processes started
// since a wrap-around are the newest); where that is unknown, from the pid alone.
enum class SocketOwnerOrder { oldestFirst, newestFirst };

struct SocketOwnerSearch {
    std::optional<ProcessID> owner;
    // False when the time budget ran out before every process was looked at.
    bool complete = true;
    // What it cost: single descriptor links read on a guess, and processes whose descriptor folder
    // was listed.
    std::size_t guessesRead = 0;
    std::size_t foldersRead = 0;
    // Socket links read in the folders of recent owners.
    std::size_t socketsRead = 0;
    // Descriptor links read by the scan of every process, and all the entry budget counted (these,
    // the process ids listed and the processes read).
    std::size_t linksRead = 0;
    std::size_t entriesRead = 0;
    // The caller found the socket gone before the search ended: it stopped there.
    bool abandoned = false;
};

// This process's own id.
ProcessID ownProcessID();

// A process's descriptor folder held open, so that each link in it is read by its number alone
// rather than by a path walked from the root. It stays the folder of the process it was opened on:
// once that process is gone nothing is read through it, not even the descriptors of a new process
// given the same id.
class DescriptorFolder {
public:
    explicit DescriptorFolder(int fd) : fd_(fd) {}
    ~DescriptorFolder();
    DescriptorFolder(const DescriptorFolder&) = delete;
    DescriptorFolder& operator=(const DescriptorFolder&) = delete;
    // The inode of the socket held at descriptor `fd`; none when it is closed, holds no socket or
    // the process is gone. One link read.
    std::optional<std::uint64_t> socketAt(std::int32_t fd) const;
    // The open descriptors' numbers as listed now; none when the process is gone or holds none, or
    // when another thread is listing through this folder (a listing moves its one read position).
    std::optional<std::vector<std::int32_t>> numbers() const;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
    mutable std::mutex listing_;
};

// Information about other processes, read from a /proc tree: the machine's own (system()) or, in
// tests, a tree made by testing::FakeProcessTable. Every call reads afresh and is safe from any
// thread.
class ProcessTable {
public:
    using Seconds = std::chrono::duration<double>;
    static constexpr Seconds noBudget = Seconds(std::numeric_limits<double>::infinity());

    explicit ProcessTable(std::string procRoot = "/proc");
    static const ProcessTable& system();

    const std::string& procRoot() const noexcept { return root_; }

    // The executable's path. Fails with ESRCH when the process is gone, ENAMETOOLONG for a path of
    // 1024 bytes or more. A path whose file was deleted keeps its name (" (deleted)" is dropped).
    ProcessResult<std::string> executablePath(ProcessID pid) const;

    // The argument area: int32 argc (host order), the executable path, NUL padding so that path and
    // padding fill a multiple of 8 bytes, the argv strings and then the environment strings, each
    // NUL-terminated. argc counts the NUL-terminated strings of /proc/<pid>/cmdline; an unreadable
    // environment is left out. Fails with ESRCH (gone) or EPERM (not readable). The size and the data
    // are separate readings, as the process may change in between.
    ProcessResult<std::size_t> argumentAreaSize(ProcessID pid) const;
    ProcessResult<Bytes> argumentArea(ProcessID pid) const;
    // The same area with the path left empty and no environment: what reading the arguments alone
    // needs, one file read.
    ProcessResult<Bytes> argumentsAlone(ProcessID pid) const;

    // The current directory; none when unreadable or empty.
    std::optional<std::string> currentDirectory(ProcessID pid) const;
    // The parent's pid; none when unreadable or below 2.
    std::optional<ProcessID> parent(ProcessID pid) const;
    std::optional<ProcessStat> stat(ProcessID pid) const;

    // The open descriptors in the order /proc lists them; none when the list is unreadable or empty.
    std::optional<std::vector<DescriptorEntry>> descriptors(ProcessID pid) const;

    // Calls `take` with the descriptor and inode of each socket the process holds; false when its
    // descriptors cannot be read. `linksRead`, when given, counts every descriptor's link read.
    bool eachSocketDescriptor(ProcessID pid, const std::function<void(std::int32_t, std::uint64_t)>& take,
                              std::size_t* linksRead = nullptr) const;
    // True when the process holds the socket with this inode at descriptor `fd`.
    bool holdsSocket(ProcessID pid, std::int32_t fd, std::uint64_t inode) const;
    // The inode of the socket the process holds at descriptor `fd`; none when the descriptor is
    // closed or holds no socket. One link read.
    std::optional<std::uint64_t> socketAt(ProcessID pid, std::int32_t fd) const;
    // The open descriptors' numbers in the order /proc lists them, given to `order`, which returns
    // those to read; then calls `take` with the descriptor and inode of each socket among them, in
    // that order, until it returns false. The folder is opened once for both. False when the
    // process's descriptors cannot be read.
    // `opened`, when given, is handed the folder to keep rather than closed; when it holds a folder
    // already, that one is listed again, and only when that fails is the folder opened afresh.
    // `other`, when given, is called with each number read that holds no socket.
    bool socketsInOrder(ProcessID pid,
                        const std::function<std::vector<std::int32_t>(std::vector<std::int32_t>&&)>& order,
                        const std::function<bool(std::int32_t, std::uint64_t)>& take,
                        std::shared_ptr<const DescriptorFolder>* opened = nullptr,
                        const std::function<void(std::int32_t)>& other = {}) const;

    // The numeric entries of /proc. The budget is checked on the monotonic clock between entries.
    ProcessListing processIDs(Seconds budget = noBudget) const;
    // The same, reading at most `maximumEntries` entries of /proc (its non-numeric ones included).
    ProcessListing processIDs(std::size_t maximumEntries) const;

    // The 32-byte audit token (see AuditToken.h); none when the process cannot be read.
    std::optional<Bytes> auditToken(ProcessID pid) const;

    // True when the process no longer exists or, given its token, when the pid now belongs to
    // another process (its start time no longer matches the token's generation).
    bool isGone(ProcessID pid, const Bytes* token = nullptr) const;

    // The process holding the socket with this inode, by scanning /proc/*/fd; the budget is checked
    // between processes.
    SocketOwnerSearch socketOwner(std::uint64_t inode, Seconds budget = noBudget,
                                  SocketOwnerOrder order = SocketOwnerOrder::oldestFirst) const;

private:
    std::string path(ProcessID pid, const char* leaf) const;

    std::string root_;
};

// Socket inode → owning process, for many look-ups in a row (flow attribution). A scan of /proc/*/fd
// records the socket inodes of every process it reads and the descriptor each is held at, so a later
// look-up for a socket of one of them reads that one link to confirm; a miss or an answer no longer
// true scans again. A socket it has never seen is first looked for among the last few owners it found, since
// a busy app opens many: reading that one app beats scanning every process newer than it. Such an app
// is read only until the socket turns up: the kernel gives a new socket the lowest free number, one
// that was free at the app's last reading or freed since, most likely by its connection looked up
// longest ago. So the numbers new since then are read first, then those of its earlier answers,
// oldest first, then the rest. Before any of that, a few numbers of the recent owners are read one
// link each, those found free first, then those that answered longest ago: a client that closes a
// connection and opens the next gets the number back, and a link naming the socket is proof. Another
// socket met on the way is noted, for its own look-up to confirm, and its number counts as answered
// then; a number guessed in vain is not read again by the same look-up.
// Nothing reads the owners' descriptors between look-ups to know their new sockets ahead: a client's
// socket is looked up moments after it was made, before a reading on another thread gets to it, and
// a number closed and opened again looks the same in a listing until its link is read; such
// readings would only add to the look-ups' own. Safe from any thread.
class SocketOwnerCache {
public:
    // A search bounded by the /proc entries it reads (process ids listed, processes whose descriptors
    // are read, descriptor links read) rather than by time: on a loaded machine a time budget runs
    // out before a scan that would have found the owner. Well above a busy desktop's full scan.
    struct EntryBudget {
        std::size_t entries = 1u << 18;
    };

    explicit SocketOwnerCache(const ProcessTable& table = ProcessTable::system(), std::size_t limit = 65536);

    SocketOwnerSearch owner(std::uint64_t inode, ProcessTable::Seconds budget = ProcessTable::noBudget,
                            SocketOwnerOrder order = SocketOwnerOrder::newestFirst);
    // `stillThere`, when given, is asked before the scan of every process and then every few
    // processes: once it says the socket is gone, nobody holds it any more and the search stops. An
    // inode of 0 (a socket its program has closed) is held by nobody: nothing is read.
    SocketOwnerSearch owner(std::uint64_t inode, EntryBudget budget, SocketOwnerOrder order = SocketOwnerOrder::newestFirst,
                            const std::function<bool()>& stillThere = {});

private:
    // Spent by time or by entries read, whichever the caller gave.
    struct Meter;
    SocketOwnerSearch search(std::uint64_t inode, Meter& meter, SocketOwnerOrder order,
                             const std::function<bool()>& stillThere);
    // Processes read between two questions whether the socket is still there.
    static constexpr std::size_t stillThereEvery = 16;

    struct Holder {
        ProcessID pid = 0;
        std::int32_t fd = -1;
    };
    // Few enough that missing all of them costs little next to the scan that follows.
    static constexpr std::size_t recentKept = 4;
    // Guesses read per look-up, numbers kept to guess from per recent owner, and how often a guess
    // may be found free or still holding the socket it answered before it is dropped (closed for
    // good, or a connection held on rather than one about to close).
    static constexpr std::size_t guessesTried = 8;
    static constexpr std::size_t guessesKept = 64;
    static constexpr std::uint32_t guessPatience = 8;

    void noteRecentOwner(ProcessID pid); // mutex_ held
    // The answer was found at `fd` of a recent owner: its number becomes the latest guess.
    void noteAnswer(ProcessID pid, std::int32_t fd, std::uint64_t inode); // mutex_ held
    // The oldest guesses of the recent owners, at most guessesTried (mutex_ held).
    struct Guesses {
        std::array<Holder, guessesTried> tries{};
        // Each try's process's folder as last opened, when kept.
        std::array<std::shared_ptr<const DescriptorFolder>, guessesTried> folders{};
        std::size_t count = 0;
    };
    Guesses currentGuesses() const;
    // Reads `guesses`, without the lock; the holder when one names `inode`, noted as the answer.
    std::optional<Holder> readGuesses(std::uint64_t inode, const Guesses& guesses, SocketOwnerSearch& cost);
    // Reads a recent owner's sockets until `inode` turns up, noting each in `seen`; the sockets read.
    // The first `guessed` of `guesses` were read already, in vain, and are not read again.
    std::size_t readRecentOwner(ProcessID pid, std::uint64_t inode, const Guesses& guesses, std::size_t guessed,
                                std::unordered_map<std::uint64_t, Holder>& seen, bool& holds);

    const ProcessTable& table_;
    const std::size_t limit_;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Holder> owners_;
    std::vector<ProcessID> recentOwners_; // latest answer first
    // A number that answered, the socket it answered with, and how often it was since found still
    // holding that socket.
    struct Guess {
        std::int32_t fd = -1;
        std::uint64_t inode = 0;
        std::uint32_t stillHeld = 0;
    };
    // Of each recent owner: its descriptor numbers at its last reading, ascending, when each number
    // last answered a look-up (a count of answers), and its guesses: those found free (inode 0),
    // lowest first, then the rest, least recently answered first.
    // Its descriptor folder, as its last listing opened it: a guess or a confirmation reads one link
    // through it. A folder gone stale (its process ended, the id reused) finds nothing, and the next
    // listing, which opens the folder afresh, replaces it.
    // Its numbers found holding no socket (ascending): read after the rest, since a file, pipe or
    // poller a program keeps is rarely closed and its number given to a socket.
    struct Reading {
        std::vector<std::int32_t> numbers;
        std::vector<std::int32_t> notSockets;
        std::unordered_map<std::int32_t, std::uint64_t> answeredAt;
        std::deque<Guess> guesses;
        std::shared_ptr<const DescriptorFolder> folder;
    };
    // The recent owner `pid`'s kept folder, if any (mutex_ held).
    std::shared_ptr<const DescriptorFolder> folderOf(ProcessID pid) const;
    // One link of `pid`'s: through `folder` when kept, else by its path.
    std::optional<std::uint64_t> socketAt(ProcessID pid, std::int32_t fd, const DescriptorFolder* folder) const;
    std::unordered_map<ProcessID, Reading> readings_;
    std::uint64_t answers_ = 0;
    // Look-ups under way. Sockets an app opens at once take its lowest free numbers in turn and are
    // looked up about in that turn: a look-up with others ahead of it begins at their count of
    // guesses along, rather than reading in vain the numbers theirs hold.
    std::atomic<std::size_t> searching_{0};
};

// Audit tokens read shortly before, for many look-ups in a row (flow attribution): a busy program
// opens many connections, and reading its status and stat for each cost more than finding its socket.
// An answer is kept for `lifetime` while the process it was read of still runs with the same owner:
// the entry holds that process's /proc directory open (a new process with the same id is another
// directory, and a gone one's answers no look-up), and each use looks its owner up again. At most
// `limit` entries. Safe from any thread.
class AuditTokenCache {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    explicit AuditTokenCache(const ProcessTable& table, std::chrono::milliseconds lifetime = std::chrono::seconds(1),
                             std::size_t limit = 64, Now now = [] { return std::chrono::steady_clock::now(); });
    ~AuditTokenCache();
    AuditTokenCache(const AuditTokenCache&) = delete;
    AuditTokenCache& operator=(const AuditTokenCache&) = delete;

    // The token as ProcessTable::auditToken reads it, or as it read within the lifetime.
    std::optional<Bytes> token(ProcessID pid);

private:
    struct Entry {
        int directory = -1;
        std::uint32_t uid = 0, gid = 0;
        Bytes token;
        std::chrono::steady_clock::time_point at;
    };

    void forget(std::unordered_map<ProcessID, Entry>::iterator it);

    const ProcessTable& table_;
    const std::chrono::milliseconds lifetime_;
    const std::size_t limit_;
    const Now now_;
    std::mutex mutex_;
    std::unordered_map<ProcessID, Entry> entries_;
};

} // namespace muvelo::platform::system
