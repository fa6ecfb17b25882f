#pragma once

// Installed apps as bundles: a `*.app` folder (its identifier from Contents/Info.plist, where one
// exists), a Flatpak or Snap app (its app id), or a program named by a desktop entry's Exec (the
// entry's file id, as "org.example.Editor" for org.example.Editor.desktop).

#include "platform/runtime/Clock.h"
#include "platform/system/ProcessIdentityCache.h"
#include "platform/system/ProcessInfo.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace muvelo::platform::system {

struct Bundle {
    std::string path;
    // Absent for a bundle whose information names none.
    std::optional<std::string> identifier;
    friend bool operator==(const Bundle&, const Bundle&) = default;
};

// Opens a `*.app` folder as a bundle: none when the path is not a directory; its identifier is the
// non-empty CFBundleIdentifier of Contents/Info.plist, else absent.
std::optional<Bundle> openAppBundle(const std::string& path);

// The programs that desktop entries start, by the real path of the executable their Exec names.
// Entries whose Exec starts an interpreter, a shell or a launcher are left out: the program they
// name is shared by many apps. Rebuilt when older than `maxAge` on the given clock.
class DesktopEntryIndex {
public:
    struct Options {
        // Folders searched in precedence order (a file id found earlier hides later ones).
        std::vector<std::string> applicationFolders;
        // Where a bare Exec program name is looked up.
        std::vector<std::string> searchPath;
        runtime::Seconds maxAge = runtime::Seconds(60);
        // Per folder tree: files read and folder depth.
        std::size_t maxEntries = 4096;
        int maxDepth = 3;
    };

    // $XDG_DATA_HOME/applications then each $XDG_DATA_DIRS/applications; $PATH.
    static Options standardOptions();

    explicit DesktopEntryIndex(Options options, runtime::Clock& clock = runtime::Clock::system());

    // The file id of the entry that starts this executable (given as a real path), or none.
    std::optional<std::string> fileID(const std::string& executablePath);
    const Options& options() const noexcept { return options_; }
    // Rebuilds now.
    void refresh();

    // The program an Exec line starts: the first word, past "env" and its assignments; none for an
    // empty or unparsable line.
    static std::optional<std::string> execProgram(std::string_view exec);
    // That program and the words after it (at most 16 words in all); empty for an unparsable line.
    static std::vector<std::string> execWords(std::string_view exec);
    // Whether a program of this file name runs other programs (an interpreter, a shell, a launcher), so
    // that an entry starting it names no app's own program and is left out.
    static bool startsSharedLauncher(std::string_view programName);

private:
    void rebuildLocked();

    Options options_;
    runtime::Clock& clock_;
    std::mutex mutex_;
    std::optional<runtime::UptimeInstant> builtAt_;
    std::unordered_map<std::string, std::string> byExecutable_;
};

// Finds the installed app a process belongs to.
class BundleSource {
public:
    virtual ~BundleSource() = default;
    virtual std::optional<Bundle> openAppBundle(const std::string& path) const = 0;
    // The app that this process's executable (a standardised path) is, when it is not inside a
    // `*.app` folder: its Flatpak or Snap app, else the desktop entry that starts it.
    virtual std::optional<Bundle> bundleOfExecutable(ProcessID pid, const std::string& executablePath) const = 0;
};

class LinuxBundleSource final : public BundleSource {
public:
    explicit LinuxBundleSource(const ProcessTable& table = ProcessTable::system(),
                               std::shared_ptr<DesktopEntryIndex> desktopEntries = nullptr);
    // One over the system's processes and desktop entries, for a caller that owns none.
    static const LinuxBundleSource& shared();

    std::optional<Bundle> openAppBundle(const std::string& path) const override;
    std::optional<Bundle> bundleOfExecutable(ProcessID pid, const std::string& executablePath) const override;

private:
    const ProcessTable& table_;
    std::shared_ptr<DesktopEntryIndex> desktopEntries_;
};

// The outermost `*.app` folder around a path: "/" and the pieces up to the first that ends with
// ".app" (case-sensitive), repeated slashes ignored; none without such a piece.
std::optional<std::string> outermostAppFolder(std::string_view path);

// The process the system holds responsible for another: the process itself when it is an app
// (a bundle with an identifier, as BundleSource finds it), else its nearest ancestor that is one,
// else the process itself. Init (pid 1) is never an answer. At most 64 ancestors are walked.
class ResponsibleProcess {
public:
    // Answers are kept in `recent`; with none given, the system's table gets a cache of its own and
    // any other table is read afresh every time.
    ResponsibleProcess(const ProcessTable& table, const BundleSource& bundles,
                       std::shared_ptr<ProcessIdentityCache> recent = nullptr);

    // Below 1 when the process cannot be read.
    ProcessID responsibleFor(ProcessID pid) const;
    bool isApp(ProcessID pid) const;

private:
    ProcessID readResponsibleFor(ProcessID pid) const;

    const ProcessTable& table_;
    const BundleSource& bundles_;
    std::shared_ptr<ProcessIdentityCache> recent_;
};

// The system's bundles (with its desktop entries) and the responsible processes over them, as one
// wiring object owns them and hands them to what identifies senders.
struct SystemProcessAttribution {
    SystemProcessAttribution() = default;
    SystemProcessAttribution(const SystemProcessAttribution&) = delete;
    SystemProcessAttribution& operator=(const SystemProcessAttribution&) = delete;

    LinuxBundleSource bundles{ProcessTable::system(),
                              std::make_shared<DesktopEntryIndex>(DesktopEntryIndex::standardOptions())};
    ResponsibleProcess responsible{ProcessTable::system(), bundles};
};

} // namespace muvelo::platform::system
