#include "platform/system/ProcessInfo.h"

#include "platform/system/AuditToken.h"
#include "platform/system/detail/ProcRead.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform::system {

namespace auditToken {

std::optional<std::uint32_t> word(const Bytes& token, Word index) {
    const std::size_t at = static_cast<std::size_t>(index) * 4;
    if (token.size() < at + 4) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(token[at]) | static_cast<std::uint32_t>(token[at + 1]) << 8 |
           static_cast<std::uint32_t>(token[at + 2]) << 16 | static_cast<std::uint32_t>(token[at + 3]) << 24;
}

void setWord(Bytes& token, Word index, std::uint32_t value) {
    const std::size_t at = static_cast<std::size_t>(index) * 4;
    for (std::size_t i = 0; i < 4; ++i) {
        token.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

} // namespace auditToken

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t executablePathLimit = 1024;
constexpr std::string_view deletedSuffix = " (deleted)";

// Open errors of a process's files in the terms the callers expect.
int processError(int error) {
    if (error == ENOENT) {
        return ESRCH;
    }
    if (error == EACCES) {
        return EPERM;
    }
    return error;
}

bool budgetSpent(Clock::time_point start, ProcessTable::Seconds budget) {
    if (std::isinf(budget.count()) && budget.count() > 0) {
        return false;
    }
    return !(std::chrono::duration<double>(Clock::now() - start) < budget);
}

bool isNumeric(const char* name, ProcessID& pid) {
    return detail::parseDecimal(std::string_view(name), pid) && pid > 0;
}

std::optional<std::uint64_t> socketInodeOf(std::string_view target) {
    constexpr std::string_view prefix = "socket:[";
    if (target.size() <= prefix.size() + 1 || target.substr(0, prefix.size()) != prefix || target.back() != ']') {
        return std::nullopt;
    }
    std::uint64_t inode = 0;
    if (!detail::parseDecimal(target.substr(prefix.size(), target.size() - prefix.size() - 1), inode)) {
        return std::nullopt;
    }
    return inode;
}

// "<root>/<pid>/fd", and "/<fd>" after it when given.
std::string descriptorPath(const std::string& root, ProcessID pid, std::optional<std::int32_t> fd = std::nullopt) {
    char text[40] = "/";
    char* const end = text + sizeof text;
    char* at = std::to_chars(text + 1, end, pid).ptr;
    constexpr std::string_view folder = "/fd/";
    at = std::copy(folder.begin(), folder.end() - (fd ? 0 : 1), at);
    if (fd) at = std::to_chars(at, end, *fd).ptr;
    std::string path;
    path.reserve(root.size() + static_cast<std::size_t>(at - text));
    return path.append(root).append(text, at);
}

// Calls `take` with each open descriptor of the process, in the order /proc lists them, until it
// returns false. The folder is opened once and every link read relative to it, with no allocation
// per descriptor: a busy app holds many, and attributing a connection may read them all. False when
// the folder cannot be opened.
template <class F>
bool eachDescriptor(const std::string& root, ProcessID pid, F&& take) {
    const std::string dirPath = descriptorPath(root, pid);
    DIR* dir = ::opendir(dirPath.c_str());
    if (dir == nullptr) {
        return false;
    }
    const int dirFD = ::dirfd(dir);
    // As long as any path: a longer target is left out as unreadable.
    char target[4097];
    while (const dirent* entry = ::readdir(dir)) {
        DescriptorEntry e;
        if (!detail::parseDecimal(std::string_view(entry->d_name), e.fd)) {
            continue;
        }
        const ssize_t n = ::readlinkat(dirFD, entry->d_name, target, sizeof target);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) {
            continue; // closed meanwhile
        }
        const std::string_view text(target, static_cast<std::size_t>(n));
        if (auto inode = socketInodeOf(text)) {
            e.type = DescriptorEntry::typeSocket;
            e.socketInode = *inode;
        } else if (text.starts_with("pipe:[")) {
            e.type = DescriptorEntry::typePipe;
        } else if (text == "anon_inode:[eventpoll]") {
            e.type = DescriptorEntry::typeKqueue;
        }
        if (!take(e)) break;
    }
    ::closedir(dir);
    return true;
}

ProcessResult<Bytes> buildArgumentArea(const ProcessTable& table, ProcessID pid, bool pathAndEnvironment = true) {
    auto cmdline = system::readFile(table.procRoot() + "/" + std::to_string(pid) + "/cmdline");
    if (!cmdline) {
        return ProcessResult<Bytes>::failure(processError(cmdline.errnoValue));
    }
    std::string& args = *cmdline.value;
    // A process that rewrote its arguments may leave the last one unterminated.
    if (!args.empty() && args.back() != '\0') {
        args.push_back('\0');
    }
    std::int32_t argc = 0;
    for (char c : args) {
        argc += c == '\0' ? 1 : 0;
    }
    // Kernel threads and zombies have no exec path; the area still parses.
    std::string exec;
    std::string env;
    if (pathAndEnvironment) {
        if (auto path = table.executablePath(pid)) {
            exec = *path.value;
        } else if (path.errnoValue == ESRCH && !table.stat(pid)) {
            return ProcessResult<Bytes>::failure(ESRCH);
        }
        auto environment = system::readFile(table.procRoot() + "/" + std::to_string(pid) + "/environ");
        if (environment) env = std::move(*environment.value);
    }
    if (!env.empty() && env.back() != '\0') {
        env.push_back('\0');
    }

    Bytes area(sizeof argc);
    std::memcpy(area.data(), &argc, sizeof argc);
    area.insert(area.end(), exec.begin(), exec.end());
    const std::size_t withNul = exec.size() + 1;
    const std::size_t padded = (withNul + 7) / 8 * 8;
    area.insert(area.end(), padded - exec.size(), 0);
    area.insert(area.end(), args.begin(), args.end());
    area.insert(area.end(), env.begin(), env.end());
    return {std::move(area), 0};
}

} // namespace

ProcessID ownProcessID() { return static_cast<ProcessID>(::getpid()); }

ProcessTable::ProcessTable(std::string procRoot) : root_(std::move(procRoot)) {}

const ProcessTable& ProcessTable::system() {
    static const ProcessTable table;
    return table;
}

std::string ProcessTable::path(ProcessID pid, const char* leaf) const {
    return root_ + "/" + std::to_string(pid) + "/" + leaf;
}

ProcessResult<std::string> ProcessTable::executablePath(ProcessID pid) const {
    if (pid <= 0) {
        return ProcessResult<std::string>::failure(ESRCH);
    }
    auto link = system::readLink(path(pid, "exe"), 4096);
    if (!link) {
        return ProcessResult<std::string>::failure(processError(link.errnoValue));
    }
    std::string& text = *link.value;
    if (text.size() > deletedSuffix.size() && text.ends_with(deletedSuffix)) {
        text.resize(text.size() - deletedSuffix.size());
    }
    if (text.size() >= executablePathLimit) {
        return ProcessResult<std::string>::failure(ENAMETOOLONG);
    }
    return link;
}

ProcessResult<std::size_t> ProcessTable::argumentAreaSize(ProcessID pid) const {
    if (pid <= 0) {
        return ProcessResult<std::size_t>::failure(EINVAL);
    }
    auto area = buildArgumentArea(*this, pid);
    if (!area) {
        return ProcessResult<std::size_t>::failure(area.errnoValue);
    }
    return {area.value->size(), 0};
}

ProcessResult<Bytes> ProcessTable::argumentArea(ProcessID pid) const {
    if (pid <= 0) {
        return ProcessResult<Bytes>::failure(EINVAL);
    }
    return buildArgumentArea(*this, pid);
}

ProcessResult<Bytes> ProcessTable::argumentsAlone(ProcessID pid) const {
    if (pid <= 0) {
        return ProcessResult<Bytes>::failure(EINVAL);
    }
    return buildArgumentArea(*this, pid, false);
}

std::optional<std::string> ProcessTable::currentDirectory(ProcessID pid) const {
    if (pid <= 0) {
        return std::nullopt;
    }
    auto link = system::readLink(path(pid, "cwd"));
    if (!link || link.value->empty()) {
        return std::nullopt;
    }
    return std::move(link.value);
}

std::optional<ProcessStat> ProcessTable::stat(ProcessID pid) const {
    if (pid <= 0) {
        return std::nullopt;
    }
    auto text = system::readFile(path(pid, "stat"), 4096);
    if (!text) {
        return std::nullopt;
    }
    // Fields from 3 on: state(3) ppid(4) pgrp(5) session(6) ... starttime(22).
    const auto fields = detail::statFieldsAfterName(*text.value);
    if (fields.size() < 20) {
        return std::nullopt;
    }
    ProcessStat stat;
    std::uint32_t flags = 0;
    if (!detail::parseDecimal(fields[1], stat.parent) || !detail::parseDecimal(fields[3], stat.session) ||
        !detail::parseDecimal(fields[19], stat.startTime) || !detail::parseDecimal(fields[6], flags)) {
        return std::nullopt;
    }
    // The kernel's PF_EXITING, set as the process begins to exit; Z and X are past it.
    constexpr std::uint32_t exiting = 0x4;
    stat.ending = (flags & exiting) != 0 || fields[0] == "Z" || fields[0] == "X" || fields[0] == "x";
    return stat;
}

std::optional<ProcessID> ProcessTable::parent(ProcessID pid) const {
    auto s = stat(pid);
    if (!s || s->parent < 2) {
        return std::nullopt;
    }
    return s->parent;
}

std::optional<std::vector<DescriptorEntry>> ProcessTable::descriptors(ProcessID pid) const {
    if (pid <= 0) {
        return std::nullopt;
    }
    std::vector<DescriptorEntry> entries;
    if (!eachDescriptor(root_, pid, [&](const DescriptorEntry& e) {
            entries.push_back(e);
            return true;
        }) || entries.empty()) {
        return std::nullopt;
    }
    return entries;
}

bool ProcessTable::eachSocketDescriptor(ProcessID pid, const std::function<void(std::int32_t, std::uint64_t)>& take,
                                        std::size_t* linksRead) const {
    if (pid <= 0) return false;
    return eachDescriptor(root_, pid, [&](const DescriptorEntry& e) {
        if (linksRead) ++*linksRead;
        if (e.type == DescriptorEntry::typeSocket) take(e.fd, e.socketInode);
        return true;
    });
}

bool ProcessTable::holdsSocket(ProcessID pid, std::int32_t fd, std::uint64_t inode) const {
    const auto held = socketAt(pid, fd);
    return held && *held == inode;
}

DescriptorFolder::~DescriptorFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> DescriptorFolder::socketAt(std::int32_t fd) const {
    if (fd_ < 0 || fd < 0) return std::nullopt;
    char name[16];
    *std::to_chars(name, name + sizeof name - 1, fd).ptr = '\0';
    char target[64];
    const ssize_t n = ::readlinkat(fd_, name, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    return socketInodeOf(std::string_view(target, static_cast<std::size_t>(n)));
}

std::optional<std::uint64_t> ProcessTable::socketAt(ProcessID pid, std::int32_t fd) const {
    if (pid <= 0 || fd < 0) return std::nullopt;
    const std::string path = descriptorPath(root_, pid, fd);
    char target[64];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    return socketInodeOf(std::string_view(target, static_cast<std::size_t>(n)));
}

namespace {

// The numbers listed in an open descriptor folder; none when it cannot be read. Read with getdents64
// directly: a directory stream would first look the folder up again.
std::optional<std::vector<std::int32_t>> listedNumbers(int dirFD) {
    std::vector<std::int32_t> numbers;
    alignas(dirent64) char buffer[8192];
    for (;;) {
        const ssize_t n = ::getdents64(dirFD, buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) return numbers;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            std::int32_t fd = 0;
            if (detail::parseDecimal(std::string_view(entry->d_name), fd)) numbers.push_back(fd);
            at += entry->d_reclen;
        }
    }
}

} // namespace

std::optional<std::vector<std::int32_t>> DescriptorFolder::numbers() const {
    std::unique_lock lock(listing_, std::try_to_lock);
    if (!lock || fd_ < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return std::nullopt;
    // Empty: a folder whose process has ended (or one that holds nothing, opened afresh at no loss).
    auto listed = listedNumbers(fd_);
    if (!listed || listed->empty()) return std::nullopt;
    return listed;
}

bool ProcessTable::socketsInOrder(ProcessID pid,
                                  const std::function<std::vector<std::int32_t>(std::vector<std::int32_t>&&)>& order,
                                  const std::function<bool(std::int32_t, std::uint64_t)>& take,
                                  std::shared_ptr<const DescriptorFolder>* opened,
                                  const std::function<void(std::int32_t)>& other) const {
    if (pid <= 0) return false;
    // The kept folder, listed again, spares the walk to it; a gone process's lists nothing, and a
    // new process given its id is another folder, opened afresh.
    std::shared_ptr<const DescriptorFolder> folder = opened ? *opened : nullptr;
    std::optional<std::vector<std::int32_t>> numbers;
    if (folder) numbers = folder->numbers();
    if (!numbers) {
        const int dirFD = ::open(descriptorPath(root_, pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFD < 0) return false;
        folder = std::make_shared<const DescriptorFolder>(dirFD);
        numbers = listedNumbers(dirFD);
        if (!numbers) return false;
    }
    const int dirFD = folder->fd();
    char name[16];
    char target[64];
    for (const std::int32_t fd : order(std::move(*numbers))) {
        *std::to_chars(name, name + sizeof name - 1, fd).ptr = '\0';
        const ssize_t n = ::readlinkat(dirFD, name, target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue; // closed meanwhile
        const auto inode = socketInodeOf(std::string_view(target, static_cast<std::size_t>(n)));
        if (!inode) {
            if (other) other(fd);
            continue;
        }
        if (!take(fd, *inode)) break;
    }
    if (opened) *opened = std::move(folder);
    return true;
}

namespace {

// The numeric entries of `root`, until `spent` says the budget is gone (asked before each entry).
template <class Spent>
ProcessListing listProcessIDs(const std::string& root, Spent&& spent) {
    ProcessListing listing;
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr) {
        listing.complete = false;
        return listing;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (spent()) {
            listing.complete = false;
            break;
        }
        ++listing.entriesRead;
        ProcessID pid = 0;
        if (isNumeric(entry->d_name, pid)) {
            listing.processIDs.push_back(pid);
        }
    }
    ::closedir(dir);
    return listing;
}

} // namespace

ProcessListing ProcessTable::processIDs(std::size_t maximumEntries) const {
    std::size_t read = 0;
    return listProcessIDs(root_, [&] { return ++read > maximumEntries; });
}

ProcessListing ProcessTable::processIDs(Seconds budget) const {
    const auto start = Clock::now();
    return listProcessIDs(root_, [&] { return budgetSpent(start, budget); });
}

std::optional<Bytes> ProcessTable::auditToken(ProcessID pid) const {
    if (pid <= 0) {
        return std::nullopt;
    }
    auto status = system::readFile(path(pid, "status"), 1u << 16);
    auto s = stat(pid);
    if (!status || !s) {
        return std::nullopt;
    }
    const auto realUID = detail::statusNumber(*status.value, "Uid", 0);
    const auto effectiveUID = detail::statusNumber(*status.value, "Uid", 1);
    const auto realGID = detail::statusNumber(*status.value, "Gid", 0);
    const auto effectiveGID = detail::statusNumber(*status.value, "Gid", 1);
    if (!realUID || !effectiveUID || !realGID || !effectiveGID) {
        return std::nullopt;
    }
    // Without audit support the login uid reads as unset.
    std::uint32_t loginUID = 0xFFFFFFFFu;
    if (auto text = system::readFile(path(pid, "loginuid"), 64)) {
        std::string_view value = *text.value;
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
            value.remove_suffix(1);
        }
        std::uint32_t parsed = 0;
        if (detail::parseDecimal(value, parsed)) {
            loginUID = parsed;
        }
    }
    Bytes token(auditToken::size, 0);
    auditToken::setWord(token, auditToken::loginUID, loginUID);
    auditToken::setWord(token, auditToken::effectiveUID, static_cast<std::uint32_t>(*effectiveUID));
    auditToken::setWord(token, auditToken::effectiveGID, static_cast<std::uint32_t>(*effectiveGID));
    auditToken::setWord(token, auditToken::realUID, static_cast<std::uint32_t>(*realUID));
    auditToken::setWord(token, auditToken::realGID, static_cast<std::uint32_t>(*realGID));
    auditToken::setWord(token, auditToken::processID, static_cast<std::uint32_t>(pid));
    auditToken::setWord(token, auditToken::sessionID, static_cast<std::uint32_t>(s->session));
    auditToken::setWord(token, auditToken::generation, static_cast<std::uint32_t>(s->startTime));
    return token;
}

bool ProcessTable::isGone(ProcessID pid, const Bytes* token) const {
    if (pid <= 0) {
        return true;
    }
    if (root_ == "/proc" && ::kill(pid, 0) == -1 && errno == ESRCH) {
        return true;
    }
    const auto s = stat(pid);
    if (!s) {
        return true;
    }
    if (token != nullptr) {
        const auto generation = auditToken::word(*token, auditToken::generation);
        if (generation && *generation != static_cast<std::uint32_t>(s->startTime)) {
            return true;
        }
    }
    return false;
}

namespace {

// The id the kernel gave last (the last field of loadavg); none when unreadable.
std::optional<ProcessID> lastGivenProcessID(const std::string& root) {
    const auto text = system::readFile(root + "/loadavg", 256);
    if (!text) return std::nullopt;
    std::string_view line = *text.value;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    ProcessID last = 0;
    const std::string_view field = line.substr(space + 1);
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), last);
    if (error != std::errc() || end != field.data() + field.size() || last <= 0) return std::nullopt;
    return last;
}

// Ids are given upwards from the last one given, wrapping to the bottom at the top: the ids above
// the last given are older than those at or below it. By the id alone, newest first would read the
// processes started since a wrap last, and a search for a new socket's owner every other process
// before it: a client making connections fast would spend the searches' share on those.
void orderSocketOwnerCandidates(std::vector<ProcessID>& pids, SocketOwnerOrder order, std::optional<ProcessID> lastGiven) {
    std::sort(pids.begin(), pids.end());
    if (lastGiven) std::rotate(pids.begin(), std::upper_bound(pids.begin(), pids.end(), *lastGiven), pids.end());
    if (order == SocketOwnerOrder::newestFirst) std::reverse(pids.begin(), pids.end());
}

} // namespace

SocketOwnerSearch ProcessTable::socketOwner(std::uint64_t inode, Seconds budget, SocketOwnerOrder order) const {
    const auto start = Clock::now();
    SocketOwnerSearch search;
    ProcessListing listing = processIDs(budget);
    search.complete = listing.complete;
    orderSocketOwnerCandidates(listing.processIDs, order, lastGivenProcessID(root_));
    for (const ProcessID pid : listing.processIDs) {
        if (budgetSpent(start, budget)) {
            search.complete = false;
            return search;
        }
        bool found = false;
        eachDescriptor(root_, pid, [&](const DescriptorEntry& e) {
            found = e.type == DescriptorEntry::typeSocket && e.socketInode == inode;
            return !found;
        });
        if (found) {
            search.owner = pid;
            search.complete = true;
            return search;
        }
    }
    return search;
}

SocketOwnerCache::SocketOwnerCache(const ProcessTable& table, std::size_t limit) : table_(table), limit_(limit) {}

struct SocketOwnerCache::Meter {
    ProcessTable::Seconds seconds = ProcessTable::noBudget;
    std::optional<std::size_t> entries;
    Clock::time_point start = Clock::now();
    std::size_t used = 0;

    // Counts `n` entries read; true once the budget is spent.
    bool spend(std::size_t n = 1) {
        used += n;
        if (entries) return used > *entries;
        return budgetSpent(start, seconds);
    }
};

SocketOwnerSearch SocketOwnerCache::owner(std::uint64_t inode, ProcessTable::Seconds budget, SocketOwnerOrder order) {
    Meter meter{budget, std::nullopt};
    return search(inode, meter, order, {});
}

SocketOwnerSearch SocketOwnerCache::owner(std::uint64_t inode, EntryBudget budget, SocketOwnerOrder order,
                                          const std::function<bool()>& stillThere) {
    Meter meter{ProcessTable::noBudget, budget.entries};
    return search(inode, meter, order, stillThere);
}

SocketOwnerSearch SocketOwnerCache::search(std::uint64_t inode, Meter& meter, SocketOwnerOrder order,
                                           const std::function<bool()>& stillThere) {
    if (inode == 0) return {};
    std::optional<Holder> cached;
    Guesses guesses;
    const std::size_t ahead = searching_.fetch_add(1, std::memory_order_relaxed);
    struct Leave {
        std::atomic<std::size_t>& searching;
        ~Leave() { searching.fetch_sub(1, std::memory_order_relaxed); }
    } leave{searching_};
    std::shared_ptr<const DescriptorFolder> cachedFolder;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = owners_.find(inode); it != owners_.end()) {
            cached = it->second;
            cachedFolder = folderOf(cached->pid);
        }
        guesses = currentGuesses();
    }
    if (guesses.count > 1) {
        const auto turn = static_cast<std::ptrdiff_t>(ahead % guesses.count);
        const auto end = static_cast<std::ptrdiff_t>(guesses.count);
        std::rotate(guesses.tries.begin(), guesses.tries.begin() + turn, guesses.tries.begin() + end);
        std::rotate(guesses.folders.begin(), guesses.folders.begin() + turn, guesses.folders.begin() + end);
    }
    // One link read confirms it: the process holds the socket at that descriptor now, whatever held
    // the inode or the pid before.
    if (cached && socketAt(cached->pid, cached->fd, cachedFolder.get()) == inode) {
        std::lock_guard lock(mutex_);
        noteRecentOwner(cached->pid);
        noteAnswer(cached->pid, cached->fd, inode);
        return {cached->pid, true};
    }
    SocketOwnerSearch search;
    if (const auto guessed = readGuesses(inode, guesses, search)) {
        search.owner = guessed->pid;
        return search;
    }

    // What a read finds replaces older findings; the first holder in the read's order wins.
    std::unordered_map<std::uint64_t, Holder> seen;
    // Reads one process's descriptors, noting its sockets; true when it holds the one looked for.
    auto readOwner = [&](ProcessID pid) {
        bool holds = false;
        std::size_t links = 0;
        ++search.foldersRead;
        table_.eachSocketDescriptor(
            pid,
            [&](std::int32_t fd, std::uint64_t socket) {
                seen.emplace(socket, Holder{pid, fd});
                holds = holds || socket == inode;
            },
            &links);
        // Every link costs a read, a socket's or not.
        meter.used += links;
        search.linksRead += links;
        if (!holds) return false;
        search.owner = pid;
        search.complete = true;
        return true;
    };
    std::array<ProcessID, recentKept> recent{};
    std::size_t recentCount = 0;
    {
        std::lock_guard lock(mutex_);
        recentCount = recentOwners_.size();
        std::copy(recentOwners_.begin(), recentOwners_.end(), recent.begin());
    }
    for (std::size_t i = 0; i < recentCount; ++i) {
        bool holds = false;
        ++search.foldersRead;
        search.socketsRead += readRecentOwner(recent[i], inode, guesses, search.guessesRead, seen, holds);
        if (holds) {
            search.owner = recent[i];
            search.complete = true;
            break;
        }
    }

    // The few recent owners are read whatever the budget: the scan below is what it bounds.
    meter.start = Clock::now();
    meter.used = 0;
    ProcessListing listing;
    // Gone while the cheap reads ran (a client that closes at once): no process holds it now.
    if (!search.owner && stillThere && !stillThere()) {
        search.abandoned = true;
        search.complete = false;
    }
    if (!search.owner && !search.abandoned) {
        listing = meter.entries ? table_.processIDs(*meter.entries) : table_.processIDs(meter.seconds);
        meter.used = listing.entriesRead;
        search.complete = listing.complete;
        orderSocketOwnerCandidates(listing.processIDs, order, lastGivenProcessID(table_.procRoot()));
    }
    std::size_t scanned = 0;
    for (const ProcessID pid : listing.processIDs) {
        if (meter.spend()) {
            search.complete = false;
            break;
        }
        if (stillThere && ++scanned % stillThereEvery == 0 && !stillThere()) {
            search.abandoned = true;
            search.complete = false;
            break;
        }
        if (readOwner(pid)) break;
    }
    search.entriesRead = meter.used;
    // Declared before the lock: a full cache, set aside under it, is freed after it, while the other
    // loops' look-ups go on.
    std::unordered_map<std::uint64_t, Holder> setAside;
    std::lock_guard lock(mutex_);
    if (search.owner) {
        noteRecentOwner(*search.owner);
        if (const auto at = seen.find(inode); at != seen.end() && at->second.pid == *search.owner)
            noteAnswer(*search.owner, at->second.fd, inode);
    }
    if (!search.owner) owners_.erase(inode);
    if (owners_.size() + seen.size() > limit_) setAside.swap(owners_);
    if (seen.size() <= limit_) {
        for (const auto& [socket, holder] : seen) owners_.insert_or_assign(socket, holder);
    }
    return search;
}

void SocketOwnerCache::noteRecentOwner(ProcessID pid) {
    auto it = std::find(recentOwners_.begin(), recentOwners_.end(), pid);
    if (it == recentOwners_.end()) {
        if (recentOwners_.size() < recentKept) {
            recentOwners_.push_back(pid);
        } else {
            readings_.erase(recentOwners_.back());
        }
        it = recentOwners_.end() - 1;
    }
    std::rotate(recentOwners_.begin(), it, it + 1);
    recentOwners_.front() = pid;
}

void SocketOwnerCache::noteAnswer(ProcessID pid, std::int32_t fd, std::uint64_t inode) {
    // Kept only while the process is a recent owner, as its reading is.
    if (std::find(recentOwners_.begin(), recentOwners_.end(), pid) == recentOwners_.end()) return;
    Reading& reading = readings_[pid];
    reading.answeredAt.insert_or_assign(fd, ++answers_);
    auto& guesses = reading.guesses;
    const auto same = [fd](const Guess& g) { return g.fd == fd; };
    if (const auto it = std::find_if(guesses.begin(), guesses.end(), same); it != guesses.end()) guesses.erase(it);
    else if (guesses.size() >= guessesKept) guesses.pop_front();
    guesses.push_back({fd, inode, 0});
}

std::shared_ptr<const DescriptorFolder> SocketOwnerCache::folderOf(ProcessID pid) const {
    const auto it = readings_.find(pid);
    return it == readings_.end() ? nullptr : it->second.folder;
}

std::optional<std::uint64_t> SocketOwnerCache::socketAt(ProcessID pid, std::int32_t fd,
                                                        const DescriptorFolder* folder) const {
    return folder ? folder->socketAt(fd) : table_.socketAt(pid, fd);
}

SocketOwnerCache::Guesses SocketOwnerCache::currentGuesses() const {
    Guesses guesses;
    for (const ProcessID pid : recentOwners_) {
        const auto it = readings_.find(pid);
        if (it == readings_.end()) continue;
        for (const Guess& guess : it->second.guesses) {
            if (guesses.count == guesses.tries.size()) break;
            guesses.folders[guesses.count] = it->second.folder;
            guesses.tries[guesses.count++] = {pid, guess.fd};
        }
    }
    return guesses;
}

std::optional<SocketOwnerCache::Holder> SocketOwnerCache::readGuesses(std::uint64_t inode, const Guesses& guesses,
                                                                      SocketOwnerSearch& cost) {
    const auto& tries = guesses.tries;
    const std::size_t count = guesses.count;
    if (count == 0) return std::nullopt;
    // The links are read without the lock and what they showed is kept under one taking of it:
    // every loop's look-ups meet at this lock, and one that has to wait for it sleeps.
    std::array<std::optional<std::uint64_t>, guessesTried> held{};
    std::size_t read = 0;
    std::optional<Holder> found;
    while (read < count && !found) {
        ++cost.guessesRead;
        held[read] = socketAt(tries[read].pid, tries[read].fd, guesses.folders[read].get());
        if (held[read] == inode) found = tries[read];
        ++read;
    }
    std::unordered_map<std::uint64_t, Holder> setAside; // freed after the lock, as in search()
    std::lock_guard lock(mutex_);
    const std::size_t wrong = found ? read - 1 : read;
    for (std::size_t i = 0; i < wrong; ++i) {
        const Holder& guess = tries[i];
        // Wrong. A number free now goes first, as the kernel gives the next socket the lowest free
        // one; one that still holds the socket it answered with keeps its place, as its connection
        // is the likelier to close next; either is forgotten once it stays so for a while (closed for
        // good, or a connection held on). One holding another socket goes last.
        const auto it = readings_.find(guess.pid);
        if (it == readings_.end()) continue;
        auto& guesses = it->second.guesses;
        const auto at = std::find_if(guesses.begin(), guesses.end(), [&](const Guess& g) { return g.fd == guess.fd; });
        if (at == guesses.end()) continue;
        if ((!held[i] || *held[i] == at->inode) && ++at->stillHeld >= guessPatience) {
            guesses.erase(at);
        } else if (!held[i]) {
            // Free now: the number the process's next socket gets, the lowest free one first.
            Guess free = *at;
            guesses.erase(at);
            guesses.insert(std::find_if(guesses.begin(), guesses.end(),
                                        [&](const Guess& g) { return g.inode != 0 || g.fd > free.fd; }),
                           Guess{free.fd, 0, free.stillHeld});
        } else if (*held[i] != at->inode) {
            // Found on the way: its own look-up, soon, confirms it with this one link. The number
            // holds a newer connection than the others now, the last of them to close: left first,
            // the look-ups running alongside would all read it again in vain.
            if (owners_.size() < limit_) owners_.try_emplace(*held[i], guess);
            noteAnswer(guess.pid, guess.fd, *held[i]);
        }
    }
    if (found) {
        noteRecentOwner(found->pid);
        noteAnswer(found->pid, found->fd, inode);
        if (owners_.size() >= limit_) setAside.swap(owners_);
        owners_.insert_or_assign(inode, *found);
    }
    return found;
}

std::size_t SocketOwnerCache::readRecentOwner(ProcessID pid, std::uint64_t inode, const Guesses& guesses,
                                              std::size_t guessed, std::unordered_map<std::uint64_t, Holder>& seen,
                                              bool& holds) {
    std::vector<std::int32_t> numbers;
    const auto orderOf = [&](std::vector<std::int32_t>&& listed) {
        numbers = std::move(listed);
        std::sort(numbers.begin(), numbers.end());
        std::vector<std::int32_t> order;
        order.reserve(numbers.size());
        std::lock_guard lock(mutex_);
        static const Reading none;
        const auto it = readings_.find(pid);
        const Reading& last = it == readings_.end() ? none : it->second;
        std::set_difference(numbers.begin(), numbers.end(), last.numbers.begin(), last.numbers.end(),
                            std::back_inserter(order));
        const auto fresh = static_cast<std::ptrdiff_t>(order.size());
        std::set_intersection(numbers.begin(), numbers.end(), last.numbers.begin(), last.numbers.end(),
                              std::back_inserter(order));
        // Stable: numbers that never answered keep their order, after those that did.
        const auto answeredAt = [&last](std::int32_t fd) {
            const auto found = last.answeredAt.find(fd);
            return found == last.answeredAt.end() ? std::numeric_limits<std::uint64_t>::max() : found->second;
        };
        const auto notSocket = [&last](std::int32_t fd) {
            return std::binary_search(last.notSockets.begin(), last.notSockets.end(), fd);
        };
        std::stable_sort(order.begin() + fresh, order.end(), [&](std::int32_t a, std::int32_t b) {
            const bool aOther = notSocket(a), bOther = notSocket(b);
            if (aOther != bOther) return bOther;
            return answeredAt(a) < answeredAt(b);
        });
        // A number guessed just now held something else: the socket, made before the look-up began,
        // is not there.
        const auto triedEnd = guesses.tries.begin() + static_cast<std::ptrdiff_t>(std::min(guessed, guesses.count));
        std::erase_if(order, [&](std::int32_t fd) {
            return std::any_of(guesses.tries.begin(), triedEnd, [&](const Holder& h) { return h.pid == pid && h.fd == fd; });
        });
        return order;
    };
    std::size_t sockets = 0;
    std::int32_t heldAt = -1;
    std::vector<std::pair<std::int32_t, std::uint64_t>> read;
    std::vector<std::int32_t> others;
    std::shared_ptr<const DescriptorFolder> folder;
    {
        std::lock_guard lock(mutex_);
        folder = folderOf(pid);
    }
    const bool listed = table_.socketsInOrder(
        pid, orderOf,
        [&](std::int32_t fd, std::uint64_t socket) {
            seen.emplace(socket, Holder{pid, fd});
            read.emplace_back(fd, socket);
            ++sockets;
            if (socket == inode) heldAt = fd;
            return heldAt < 0;
        },
        &folder, [&others](std::int32_t fd) { others.push_back(fd); });
    if (!listed) return 0;
    holds = heldAt >= 0;
    std::lock_guard lock(mutex_);
    // Kept only while the process is a recent owner: noteRecentOwner drops it with its place.
    if (std::find(recentOwners_.begin(), recentOwners_.end(), pid) == recentOwners_.end()) return sockets;
    Reading& reading = readings_[pid];
    reading.folder = std::move(folder);
    // A guess found holding a newer socket than it answered with is guessed last, as in readGuesses.
    for (const auto& [fd, socket] : read) {
        const auto& known = reading.guesses;
        const auto at = std::find_if(known.begin(), known.end(), [fd](const Guess& g) { return g.fd == fd; });
        if (socket != inode && at != known.end() && at->inode != socket) noteAnswer(pid, fd, socket);
    }
    // Answers of numbers no longer open are forgotten: a number is only as old as its holder.
    std::erase_if(reading.answeredAt, [&](const auto& entry) {
        return !std::binary_search(numbers.begin(), numbers.end(), entry.first);
    });
    if (heldAt >= 0) reading.answeredAt.insert_or_assign(heldAt, ++answers_);
    // Still open and not read as a socket now; and those read holding something else.
    std::vector<std::int32_t> notSockets;
    std::set_intersection(reading.notSockets.begin(), reading.notSockets.end(), numbers.begin(), numbers.end(),
                          std::back_inserter(notSockets));
    std::erase_if(notSockets, [&read](std::int32_t fd) {
        return std::any_of(read.begin(), read.end(), [fd](const auto& entry) { return entry.first == fd; });
    });
    std::sort(others.begin(), others.end());
    std::vector<std::int32_t> merged;
    merged.reserve(notSockets.size() + others.size());
    std::set_union(notSockets.begin(), notSockets.end(), others.begin(), others.end(), std::back_inserter(merged));
    reading.notSockets = std::move(merged);
    reading.numbers = std::move(numbers);
    return sockets;
}

namespace {

// The owner of `directory`'s status file as a look-up finds it now; none once the process is gone.
std::optional<std::pair<std::uint32_t, std::uint32_t>> statusOwner(int directory) {
    struct stat st {};
    if (::fstatat(directory, "status", &st, 0) != 0) return std::nullopt;
    return std::pair<std::uint32_t, std::uint32_t>(st.st_uid, st.st_gid);
}

} // namespace

AuditTokenCache::AuditTokenCache(const ProcessTable& table, std::chrono::milliseconds lifetime, std::size_t limit, Now now)
    : table_(table), lifetime_(lifetime), limit_(std::max<std::size_t>(1, limit)), now_(std::move(now)) {}

AuditTokenCache::~AuditTokenCache() {
    for (auto& [pid, entry] : entries_) ::close(entry.directory);
}

void AuditTokenCache::forget(std::unordered_map<ProcessID, Entry>::iterator it) {
    ::close(it->second.directory);
    entries_.erase(it);
}

std::optional<Bytes> AuditTokenCache::token(ProcessID pid) {
    if (pid <= 0) return std::nullopt;
    const auto now = now_();
    {
        std::lock_guard lock(mutex_);
        if (const auto it = entries_.find(pid); it != entries_.end()) {
            const auto owner = now - it->second.at < lifetime_ ? statusOwner(it->second.directory) : std::nullopt;
            if (owner && owner->first == it->second.uid && owner->second == it->second.gid) return it->second.token;
            forget(it);
        }
    }
    const std::string path = table_.procRoot() + "/" + std::to_string(pid);
    const int directory = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return table_.auditToken(pid);
    const auto owner = statusOwner(directory);
    auto token = table_.auditToken(pid);
    // Read between two looks at the same directory: the token is of the process it holds.
    if (!token || !owner || statusOwner(directory) != owner) {
        ::close(directory);
        return token;
    }
    std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(pid); it != entries_.end()) forget(it);
    if (entries_.size() >= limit_) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (now - it->second.at >= lifetime_) {
                ::close(it->second.directory);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        if (entries_.size() >= limit_) {
            auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                           [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
            forget(oldest);
        }
    }
    entries_.emplace(pid, Entry{directory, owner->first, owner->second, *token, now});
    return token;
}

} // namespace muvelo::platform::system
