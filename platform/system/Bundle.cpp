/*
 * Works out which installed app a process belongs to and which process answers for another.
 * ResponsibleProcess climbs from a process through its parents and tests them with isApp, which
 * looks for an .app folder around the executable and then asks the bundle source.
 * LinuxBundleSource tries the sandbox app id before the desktop entries. DesktopEntryIndex scans
 * those entries into a map from real executable path to file id; the scan runs on the first lookup
 * and again once the map is too old, and one mutex guards the map and its build time.
 */
#include "platform/system/Bundle.h"

#include "platform/system/InstalledProgram.h"
#include "platform/system/PropertyList.h"
#include "platform/system/detail/ProcRead.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>

namespace muvelo::platform::system {

namespace {

// Programs that run other programs: an entry starting one of them does not name an app's own binary.
bool bundleIsSharedLauncher(std::string_view name) {
    static const std::unordered_set<std::string_view> launchers = {
        "sh", "bash", "dash", "zsh", "ksh", "csh", "tcsh", "fish", "env", "sudo", "pkexec", "flatpak", "snap",
        "xdg-open", "gio", "gjs", "java", "node", "perl", "ruby", "php", "python", "wine", "mono", "dbus-launch",
        "dbus-run-session", "gtk-launch", "kioclient", "kioclient5", "exo-open", "systemd-run", "nohup", "nice"};
    if (launchers.contains(name)) return true;
    // Prefixes take in versioned names: python3.11 is not in the set but counts as python.
    return name.starts_with("python") || name.starts_with("perl") || name.starts_with("ruby") ||
           name.starts_with("php") || name.starts_with("java");
}

std::optional<std::string> bundleRealPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

// stat follows links, so a link to a program counts. One execute bit of the three is enough,
// whether or not this process may run the file.
bool bundleIsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Empty pieces are dropped, so "/usr//bin/" gives "usr" and "bin", and callers may read front() of
// a piece without a check.
std::vector<std::string> bundleSplit(std::string_view text, char separator) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const auto at = text.find(separator);
        std::string_view part = text.substr(0, at);
        if (!part.empty()) parts.emplace_back(part);
        // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop
        // would not end.
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return parts;
}

// The Exec key of the [Desktop Entry] group, and whether the entry is hidden (deleted).
struct DesktopEntryFields {
    std::optional<std::string> exec;
    bool hidden = false;
};

DesktopEntryFields desktopEntryFields(std::string_view text) {
    DesktopEntryFields fields;
    bool inEntry = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.starts_with("[")) {
            // Other groups, such as desktop actions, carry Exec keys of their own, so keys count
            // only until the next header.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // The first Exec is kept, while a later Hidden replaces an earlier one.
        if (key == "Exec" && !fields.exec) fields.exec = std::string(value);
        if (key == "Hidden") fields.hidden = value == "true";
    }
    return fields;
}

} // namespace

std::optional<Bundle> openAppBundle(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    Bundle bundle{path, std::nullopt};
    // A missing plist still gives a bundle, only without an identifier; isApp then goes on to its
    // second test.
    if (auto info = PropertyList::readFile(path + "/Contents/Info.plist")) {
        if (auto it = info->find("CFBundleIdentifier"); it != info->end() && !it->second.empty())
            bundle.identifier = it->second;
    }
    return bundle;
}

// The path is rebuilt from its pieces: "/opt//A.app/lib/B.app/run" gives "/opt/A.app".
std::optional<std::string> outermostAppFolder(std::string_view path) {
    std::string result;
    for (const std::string& piece : bundleSplit(path, '/')) {
        result += '/';
        result += piece;
        if (piece.ends_with(".app")) return result;
    }
    return std::nullopt;
}

// ---- Desktop entries ----

DesktopEntryIndex::Options DesktopEntryIndex::standardOptions() {
    Options options;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_DATA_HOME counts as unset and HOME is used instead.
    if (dataHome != nullptr && *dataHome == '/') {
        options.applicationFolders.push_back(std::string(dataHome) + "/applications");
    } else if (home != nullptr && *home == '/') {
        options.applicationFolders.push_back(std::string(home) + "/.local/share/applications");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    const std::string dirs = dataDirs != nullptr && *dataDirs != '\0' ? dataDirs : "/usr/local/share:/usr/share";
    for (const std::string& dir : bundleSplit(dirs, ':'))
        if (dir.front() == '/') options.applicationFolders.push_back(dir + "/applications");
    const char* path = std::getenv("PATH");
    // An empty PATH is treated like an unset one. Relative folders in it are skipped below, so
    // lookups do not depend on the working directory.
    const std::string search = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& dir : bundleSplit(search, ':'))
        if (dir.front() == '/') options.searchPath.push_back(dir);
    return options;
}

DesktopEntryIndex::DesktopEntryIndex(Options options, runtime::Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

bool DesktopEntryIndex::startsSharedLauncher(std::string_view programName) { return bundleIsSharedLauncher(programName); }

std::optional<std::string> DesktopEntryIndex::execProgram(std::string_view exec) {
    std::vector<std::string> words = execWords(exec);
    // A leading '%' is a field code to be filled in by whoever launches the entry, not a program
    // name.
    if (words.empty() || words.front().empty() || words.front().front() == '%') return std::nullopt;
    return std::move(words.front());
}

std::vector<std::string> DesktopEntryIndex::execWords(std::string_view exec) {
    // Words of the Exec value: double quotes group, a backslash escapes the next character.
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool inWord = false;
    // The limit of 16 counts "env" and its assignments too, since they are removed only after the
    // loop.
    for (std::size_t i = 0; i < exec.size() && words.size() < 16; ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) word.push_back(exec[++i]);
            else if (c == '"') quoted = false;
            else word.push_back(c);
        } else if (c == '"') {
            // Setting inWord here lets an empty pair of quotes produce an empty word.
            quoted = inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(std::move(word));
            // The string may have just been moved from, so it is cleared before it collects the
            // next word.
            word.clear();
            inWord = false;
        } else {
            if (c == '\\' && i + 1 < exec.size()) word.push_back(exec[++i]);
            else word.push_back(c);
            inWord = true;
        }
    }
    if (quoted) return {};
    if (inWord) words.push_back(std::move(word));
    std::size_t first = 0;
    // For example, "env LANG=C /usr/bin/editor --new" leaves "/usr/bin/editor" and "--new". A line
    // with nothing after the assignments leaves no words, and execProgram then answers none.
    if (first < words.size() && (words[first] == "env" || words[first] == "/usr/bin/env")) {
        ++first;
        while (first < words.size() && (words[first].find('=') != std::string::npos || words[first].starts_with("-")))
            ++first;
    }
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));
    return words;
}

void DesktopEntryIndex::refresh() {
    std::lock_guard lock(mutex_);
    rebuildLocked();
}

std::optional<std::string> DesktopEntryIndex::fileID(const std::string& executablePath) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.uptimeNow();
    // builtAt_ is empty until the first build, so constructing an index reads no folders. The
    // rebuild happens under the lock: other callers wait for it and then use the new map.
    if (!builtAt_ || now - *builtAt_ >= options_.maxAge) rebuildLocked();
    if (auto it = byExecutable_.find(executablePath); it != byExecutable_.end()) return it->second;
    return std::nullopt;
}

// The caller must hold mutex_, which is not recursive.
void DesktopEntryIndex::rebuildLocked() {
    builtAt_ = clock_.uptimeNow();
    byExecutable_.clear();
    // Shared by the scans of all folders, because an id seen in an earlier folder must hide the
    // same id in a later one.
    std::unordered_set<std::string> seenIDs;
    for (const std::string& folder : options_.applicationFolders) {
        // Depth-first, entries sorted so that ties resolve the same way on every machine.
        std::size_t read = 0;
        // A stack of folders relative to the root, with their depth. A folder's own files are
        // handled before its subfolders, and of those the last in sorted order is visited first.
        std::vector<std::pair<std::string, int>> pending{{"", 0}};
        while (!pending.empty()) {
            auto [relative, depth] = pending.back();
            pending.pop_back();
            const std::string dirPath = relative.empty() ? folder : folder + "/" + relative;
            DIR* dir = ::opendir(dirPath.c_str());
            // A listed folder that does not exist is simply passed over.
            if (dir == nullptr) continue;
            std::vector<std::string> names;
            while (const dirent* entry = ::readdir(dir)) {
                if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
            }
            ::closedir(dir);
            std::sort(names.begin(), names.end());
            for (const std::string& name : names) {
                const std::string rel = relative.empty() ? name : relative + "/" + name;
                const std::string full = folder + "/" + rel;
                struct stat st {};
                // lstat does not follow links, so a link to a folder is not descended into and
                // cannot send the scan round in circles.
                if (::lstat(full.c_str(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode)) {
                    // With the default limit of 3, a/b/c/x.desktop is reached but
                    // a/b/c/d/x.desktop is not.
                    if (depth + 1 <= options_.maxDepth) pending.emplace_back(rel, depth + 1);
                    continue;
                }
                if (!name.ends_with(".desktop") || name.size() <= 8 || read >= options_.maxEntries) continue;
                // Counted before the entry is examined, so entries skipped below also use up the
                // folder's limit.
                ++read;
                // Cuts the 8 characters of ".desktop" and joins subfolders with dashes:
                // "tools/editor.desktop" becomes "tools-editor".
                std::string id = rel.substr(0, rel.size() - 8);
                std::replace(id.begin(), id.end(), '/', '-');
                // The id is claimed before the file is read, so a user's entry with Hidden=true
                // also removes the system's entry of the same id.
                if (!seenIDs.insert(id).second) continue;
                auto text = system::readFile(full, 64u << 10);
                if (!text) continue;
                const DesktopEntryFields fields = desktopEntryFields(*text.value);
                if (fields.hidden || !fields.exec) continue;
                const auto program = execProgram(*fields.exec);
                if (!program) continue;
                std::optional<std::string> executable;
                // An absolute program is taken as it is and a bare name is looked up in search
                // order. A relative path with a slash, such as "bin/tool", matches neither case
                // and the entry is skipped.
                if (program->front() == '/') {
                    executable = *program;
                } else if (program->find('/') == std::string::npos) {
                    for (const std::string& dirName : options_.searchPath) {
                        const std::string candidate = dirName + "/" + *program;
                        if (bundleIsExecutableFile(candidate)) {
                            executable = candidate;
                            break;
                        }
                    }
                }
                if (!executable) continue;
                const auto real = bundleRealPath(*executable);
                if (!real) continue;
                const auto slash = real->rfind('/');
                // The test uses the resolved name, so an Exec naming a link that leads to
                // python3.11 is left out as well. A real path starts with '/', so rfind finds a
                // slash.
                if (bundleIsSharedLauncher(std::string_view(*real).substr(slash + 1))) continue;
                byExecutable_.emplace(*real, id); // the first entry in precedence order keeps the program
            }
        }
    }
}

// ---- Bundle source ----

LinuxBundleSource::LinuxBundleSource(const ProcessTable& table, std::shared_ptr<DesktopEntryIndex> desktopEntries)
    : table_(table), desktopEntries_(std::move(desktopEntries)) {}

const LinuxBundleSource& LinuxBundleSource::shared() {
    // Built on first use, which is also when the environment is read; later changes to PATH or the
    // XDG variables do not reach this index.
    static const LinuxBundleSource source(
        ProcessTable::system(), std::make_shared<DesktopEntryIndex>(DesktopEntryIndex::standardOptions()));
    return source;
}

std::optional<Bundle> LinuxBundleSource::openAppBundle(const std::string& path) const {
    return system::openAppBundle(path);
}

std::optional<Bundle> LinuxBundleSource::bundleOfExecutable(ProcessID pid, const std::string& executablePath) const {
    if (auto appID = sandboxAppID(pid, table_)) return Bundle{executablePath, std::move(*appID)};
    // Without an index only sandboxed apps are found.
    if (!desktopEntries_ || executablePath.empty()) return std::nullopt;
    std::optional<std::string> id = desktopEntries_->fileID(executablePath);
    if (!id) {
        // The index holds real paths; the process's path may pass through a link.
        if (auto real = bundleRealPath(executablePath); real && *real != executablePath) id = desktopEntries_->fileID(*real);
    }
    if (!id) return std::nullopt;
    // The path stays as the caller gave it, even when the id was found through the resolved one.
    return Bundle{executablePath, std::move(*id)};
}

// ---- Responsible process ----

ResponsibleProcess::ResponsibleProcess(const ProcessTable& table, const BundleSource& bundles,
                                       std::shared_ptr<ProcessIdentityCache> recent)
    : table_(table), bundles_(bundles), recent_(std::move(recent)) {
    if (!recent_ && &table_ == &ProcessTable::system()) recent_ = std::make_shared<ProcessIdentityCache>(table_);
}

bool ResponsibleProcess::isApp(ProcessID pid) const {
    auto path = table_.executablePath(pid);
    if (!path) return false;
    // An .app folder settles the matter only when it has an identifier; otherwise the sandbox and
    // desktop entry lookup still gets its turn.
    if (auto folder = outermostAppFolder(*path.value)) {
        auto bundle = bundles_.openAppBundle(*folder);
        if (bundle && bundle->identifier) return true;
    }
    auto bundle = bundles_.bundleOfExecutable(pid, *path.value);
    return bundle && bundle->identifier && !bundle->identifier->empty();
}

ProcessID ResponsibleProcess::responsibleFor(ProcessID pid) const {
    if (pid <= 0) return 0;
    if (recent_) return recent_->responsibleFor(pid, [this, pid] { return readResponsibleFor(pid); });
    return readResponsibleFor(pid);
}

ProcessID ResponsibleProcess::readResponsibleFor(ProcessID pid) const {
    // Separates a process that cannot be read, which gives 0, from one without an app above it,
    // which gives its own pid.
    if (!table_.stat(pid)) return 0;
    ProcessID current = pid;
    // Stops before pid 1, and the 64 rounds include the process itself. If shell 300 was started
    // by terminal app 200, the first round rejects 300 and the second returns 200.
    for (int walked = 0; walked < 64 && current > 1; ++walked) {
        if (isApp(current)) return current;
        auto parent = table_.parent(current);
        if (!parent) break;
        current = *parent;
    }
    return pid;
}

} // namespace muvelo::platform::system
