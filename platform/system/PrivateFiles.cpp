/*
 * Makes folders and files that only the user can open, narrows file modes, and turns dates into a
 * fifteen-character UTC stamp and back. writePrivateFile prepares the parent with
 * makePrivateFolders and hands the bytes to replaceFileAtomically only once that returned 0.
 * Nothing is kept between calls, and the functions that change the disk return 0 or an errno.
 */
#include "platform/system/PrivateFiles.h"

#include "platform/foundation/InternetDate.h"
#include "platform/system/FileWrite.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace muvelo::platform::system {

namespace {

// Does no bounds check: the caller makes sure that `text` reaches `from + count`. On false,
// `value` holds only the digits before the bad character.
bool stampDigits(std::string_view text, std::size_t from, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

int makePrivateFolders(const std::string& path) {
    namespace fs = std::filesystem;
    std::vector<fs::path> missing;
    // Climbs until a folder exists, so `missing` runs deepest first: for /a/b/c with only /a there
    // it holds /a/b/c, /a/b, and the reversed loop below makes /a/b before /a/b/c.
    for (fs::path at = fs::path(path).lexically_normal(); !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return ENOTDIR;
            break;
        }
        if (errno != ENOENT) return errno;
        missing.push_back(at);
        // The parent of "/" is "/" itself, which would never become empty.
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno;
        // The umask can only narrow 0700; a folder made at the same moment by someone else is left alone.
        if (::chmod(it->c_str(), 0700) != 0) return errno;
    }
    return 0;
}

int writePrivateFile(const std::string& path, std::string_view content) {
    const std::filesystem::path target(path);
    if (target.has_parent_path()) {
        if (const int error = makePrivateFolders(target.parent_path().string()); error != 0) return error;
    }
    return replaceFileAtomically(path, content, 0600);
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int narrowFileMode(const std::string& path, mode_t mask) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno;
    // 07777 drops the file type bits that stat reports. With mask 0600, 0644 becomes 0600 and 0400
    // stays 0400.
    if (::chmod(path.c_str(), info.st_mode & mask & 07777) != 0) return errno;
    return 0;
}

std::string fileStamp(Date date) { return internetdate::format(date, internetdate::Form::stamp); }

std::optional<Date> fileStampDate(std::string_view text) {
    using namespace std::chrono;
    // Must come first, as stampDigits indexes up to position 14 unchecked.
    if (text.size() != 15 || text[8] != '-') return std::nullopt;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!stampDigits(text, 0, 4, y) || !stampDigits(text, 4, 2, mo) || !stampDigits(text, 6, 2, d) ||
        !stampDigits(text, 9, 2, h) || !stampDigits(text, 11, 2, mi) || !stampDigits(text, 13, 2, s)) {
        return std::nullopt;
    }
    const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    // ok() refuses days the calendar lacks, such as 20230229.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    const sys_seconds at = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
    return Date::fromTimeIntervalSince1970(double(at.time_since_epoch().count()));
}

} // namespace muvelo::platform::system
