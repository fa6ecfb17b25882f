/*
 * Leaves a short text record when the process dies of a fatal signal, and picks or prepares the
 * private folder that holds such records. The work is split in time: the installer, in normal
 * context, copies folder, prefix, build and owner into fixed static storage, and the signal
 * handler later reads them from there. The handler lets queued log lines out, builds path and
 * header on its stack with the append helpers, writes the record, then hands the signal back to
 * its default action so that the process still dies of it.
 */
#include "platform/system/CrashRecords.h"

#include "platform/system/AppInstance.h"
#include "platform/system/FileRead.h"
#include "platform/system/FileWrite.h"
#include "platform/foundation/ThreadSignalStack.h"
#include "platform/log/LogWriter.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform::system {

namespace {

// Everything the handler needs is laid out before any signal: it may only make async-signal-safe calls.
constexpr std::size_t crashPathCapacity = 1024;
// These stay empty until the installer fills them; it refuses text that does not fit together with
// its terminator, so nothing kept here is cut short.
char crashFolderPath[crashPathCapacity];
char crashFilePrefix[256];
char crashBuild[64];
std::atomic<bool> crashWriterInstalled{false};
// -1: records stay with the process's user.
long long crashRecordOwner = -1;
constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Returns the new end, so that calls chain. `at` must be below `capacity`, because the terminator
// is stored even when no character fits. Text too long is cut: with capacity 8 and `at` 5, "abcd"
// stores "ab", ends with the terminator at index 7 and returns 7.
std::size_t appendText(char* buffer, std::size_t at, std::size_t capacity, const char* text) {
    while (*text != '\0' && at + 1 < capacity) buffer[at++] = *text++;
    buffer[at] = '\0';
    return at;
}

// Digits come out lowest first, are padded with zeros, then copied backwards: 7 with width 2 gives
// "07". The width is a minimum, so a longer number keeps all its digits. A 64-bit value has at
// most 20 digits, which fits the 24.
std::size_t appendNumber(char* buffer, std::size_t at, std::size_t capacity, unsigned long long value, int width = 0) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < 24);
    while (count < width && count < 24) digits[count++] = '0';
    while (count > 0 && at + 1 < capacity) buffer[at++] = digits[--count];
    buffer[at] = '\0';
    return at;
}

// Plain literals, because strsignal is not async-signal-safe.
const char* crashSignalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// The civil date of a day count since 1970-01-01 (no library call: gmtime is not async-signal-safe).
void civilFromDays(long long days, long long& year, unsigned& month, unsigned& day) {
    // Counts from 1 March of year 0 instead, so that a leap day falls at the end of the counted
    // year. Day 0 becomes 719468: era 4, day of era 135080, year of era 369, day of year 306,
    // month part 10, which comes out as 1 January 1970.
    days += 719468;
    // Rounds down for negative counts too: -1 gives era -1, where plain division would give 0 and
    // a negative day of era.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Month part 0 is March and 11 is February; five months from March on span 153 days, which the
    // integer division spreads correctly.
    const unsigned monthPart = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthPart + 2) / 5 + 1;
    month = monthPart < 10 ? monthPart + 3 : monthPart - 9;
    // January and February close a year counted from March, so they belong to the next civil year.
    year = static_cast<long long>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// A write may take only part of the text, so the loop goes on with the rest. An interrupted write
// is tried again; any other failure gives up and leaves the record short.
void writeAll(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void writeCrashRecord(int signal) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long year = 1970;
    unsigned month = 1, day = 1;
    const long long seconds = now.tv_sec;
    civilFromDays(seconds / 86400, year, month, day);
    // The rest of the division is the second within the UTC day: 45296 gives 12, 34 and 56,
    // written as "123456".
    const long long inDay = seconds % 86400;

    // Room for the longest folder and prefix the installer accepts (1022 and 254 characters) plus
    // separators, time, process id and suffix, so the path is not cut.
    char path[crashPathCapacity + 320];
    std::size_t at = appendText(path, 0, sizeof path, crashFolderPath);
    at = appendText(path, at, sizeof path, "/");
    at = appendText(path, at, sizeof path, crashFilePrefix);
    at = appendNumber(path, at, sizeof path, static_cast<unsigned long long>(year), 4);
    at = appendText(path, at, sizeof path, "-");
    at = appendNumber(path, at, sizeof path, month, 2);
    at = appendText(path, at, sizeof path, "-");
    at = appendNumber(path, at, sizeof path, day, 2);
    at = appendText(path, at, sizeof path, "-");
    at = appendNumber(path, at, sizeof path, static_cast<unsigned long long>(inDay / 3600), 2);
    at = appendNumber(path, at, sizeof path, static_cast<unsigned long long>(inDay / 60 % 60), 2);
    at = appendNumber(path, at, sizeof path, static_cast<unsigned long long>(inDay % 60), 2);
    at = appendText(path, at, sizeof path, "-");
    at = appendNumber(path, at, sizeof path, static_cast<unsigned long long>(::getpid()));
    appendText(path, at, sizeof path, ".ips");

    // A name already taken makes the open fail, and the crash then goes without a record rather
    // than overwriting a file.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    // The group id of -1 leaves the file's group as it is.
    if (crashRecordOwner >= 0) ::fchown(fd, static_cast<uid_t>(crashRecordOwner), static_cast<gid_t>(-1));
    char header[256];
    std::size_t length = appendText(header, 0, sizeof header, "Signal: ");
    length = appendText(header, length, sizeof header, crashSignalName(signal));
    length = appendText(header, length, sizeof header, " (");
    length = appendNumber(header, length, sizeof header, static_cast<unsigned long long>(signal));
    length = appendText(header, length, sizeof header, ")\nProcess: ");
    length = appendNumber(header, length, sizeof header, static_cast<unsigned long long>(::getpid()));
    length = appendText(header, length, sizeof header, "\nBuild: ");
    length = appendText(header, length, sizeof header, crashBuild);
    length = appendText(header, length, sizeof header, "\nCall stack:\n");
    writeAll(fd, header, length);
    // Deeper stacks lose their outermost callers. The symbols go straight to the descriptor, since
    // backtrace_symbols would allocate its result.
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

void onCrashSignal(int signal) {
    const int savedErrno = errno;
    // The lines logged just before the fault (often its cause) are still in the log's queue.
    log::awaitQueuedLinesInSignalHandler();
    writeCrashRecord(signal);
    // The signal's own course: the default action, delivered again once this handler returns.
    struct sigaction fallback {};
    // The signal is blocked while its own handler runs, so the raise below leaves it pending; with
    // the default action in place it then ends the process.
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    errno = savedErrno;
    ::raise(signal);
}

} // namespace

std::optional<std::string> crashRecordFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    const std::string base = state != nullptr && state[0] == '/' ? std::string(state) : homeFolder() + "/.local/state";
    const std::string parent = base + "/muvelo";
    // A parent that exists is taken as it is; the private-folder step applies to the last folder
    // alone.
    if (!isFolder(parent) && makeFolder(parent, 0700) != 0) return std::nullopt;
    return ownPrivateFolder(parent + "/crash");
}

std::optional<std::string> systemCrashRecordFolder(const std::string& folder, uid_t ownerUID) {
    const uid_t self = ::geteuid();
    const std::size_t slash = folder.find_last_of('/');
    // Needs a non-empty parent and a non-empty name: "/var/lib/muvelo/crash" splits into
    // "/var/lib/muvelo" and "crash", while "/crash" and a path ending in a slash are refused.
    if (slash == std::string::npos || slash == 0 || slash + 1 == folder.size()) return std::nullopt;
    const std::string parent = folder.substr(0, slash);
    // An existing parent is fine here and is judged below. One level is made, so the folder above
    // it must exist.
    if (::mkdir(parent.c_str(), 0711) != 0 && errno != EEXIST) return std::nullopt;
    // Held open from here on, so that every check and change below is of the folders looked at.
    const int parentFD = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parentFD < 0) return std::nullopt;
    struct stat status {};
    // Whoever may write to the parent may put another folder or a link in the crash folder's place.
    if (::fstat(parentFD, &status) != 0 || status.st_uid != self || (status.st_mode & 022) != 0) {
        ::close(parentFD);
        return std::nullopt;
    }
    // Adds search permission alone, so 0700 becomes 0711: others can pass through but not list. It
    // is not needed when the owner is this process's own user.
    if (ownerUID != self && (status.st_mode & 011) != 011 && ::fchmod(parentFD, (status.st_mode & 07777) | 011) != 0) {
        ::close(parentFD);
        return std::nullopt;
    }
    const std::string name = folder.substr(slash + 1);
    if (::mkdirat(parentFD, name.c_str(), 0700) != 0 && errno != EEXIST) {
        ::close(parentFD);
        return std::nullopt;
    }
    const int fd = ::openat(parentFD, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(parentFD);
    if (fd < 0) return std::nullopt;
    // From here `status` describes the crash folder, no longer its parent.
    bool usable = ::fstat(fd, &status) == 0 && (status.st_uid == self || status.st_uid == ownerUID);
    // Records of an earlier owner are not handed on: a folder of another user stays refused above.
    if (usable && status.st_uid != ownerUID) usable = ::fchown(fd, ownerUID, static_cast<gid_t>(-1)) == 0;
    if (usable && (status.st_mode & 077) != 0) usable = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    if (!usable) return std::nullopt;
    return folder;
}

// The path itself is examined, so a link does not count as a folder. A missing folder or a failed
// check leads to the user's own folder, not to an error.
std::optional<std::string> readableCrashRecordFolder(const std::string& systemFolder) {
    struct stat status {};
    if (::lstat(systemFolder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid() &&
        (status.st_mode & 077) == 0)
        return systemFolder;
    return crashRecordFolder();
}

bool installCrashRecordWriter(const std::string& folder, const std::string& prefix, const std::string& build,
                              std::optional<uid_t> recordOwner) {
    // Checked before the flag is taken, so a refused call leaves a later one free to install.
    if (folder.size() + 1 >= sizeof crashFolderPath || prefix.size() + 1 >= sizeof crashFilePrefix ||
        build.size() + 1 >= sizeof crashBuild)
        return false;
    bool expected = false;
    if (!crashWriterInstalled.compare_exchange_strong(expected, true)) return false;
    std::memcpy(crashFolderPath, folder.c_str(), folder.size() + 1);
    std::memcpy(crashFilePrefix, prefix.c_str(), prefix.size() + 1);
    std::memcpy(crashBuild, build.c_str(), build.size() + 1);
    // The wider type lets -1 mean "no owner" beside every possible user id.
    crashRecordOwner = recordOwner ? static_cast<long long>(*recordOwner) : -1;
    // The first backtrace loads the unwinder, which allocates: done now, not inside the handler.
    void* warmUp[4];
    (void)::backtrace(warmUp, 4);
    // A stack overflow leaves no stack to run the handler on: it gets one of its own, on this thread
    // here and on the runtime's threads as each starts.
    giveThreadSignalStack();
    // The handler is registered last, after its texts, owner, unwinder and stack are ready, so a
    // signal cannot find them half set.
    struct sigaction action {};
    action.sa_handler = onCrashSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (const int signal : crashSignals) ::sigaction(signal, &action, nullptr);
    return true;
}

} // namespace muvelo::platform::system
