#include "app/extension/BundleVersion.h"

#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"
#include "platform/system/FileWatch.h"
#include "platform/system/ProgramNote.h"
#include "platform/system/PropertyList.h"

#include <algorithm>

// This build's version as an ELF note of its own, which the linker puts in a note segment near the start
// of the program: a copy installed over a running one is read back from its headers alone.
asm(".pushsection .note.muvelo.version, \"a\", @note\n"
    ".balign 4\n"
    ".long 7\n"
    ".long .Lmuvelo_version_end - .Lmuvelo_version_start\n"
    ".long 1\n"
    ".asciz \"Muvelo\"\n"
    ".balign 4\n"
    ".Lmuvelo_version_start:\n"
    ".asciz \"" MUVELO_VERSION "\"\n"
    ".Lmuvelo_version_end:\n"
    ".balign 4\n"
    ".popsection\n");

namespace muvelo {

namespace {

constexpr std::size_t longestVersion = 64;

std::optional<std::string> programMarkedVersion(const std::string& program) {
    const std::optional<Bytes> note = platform::system::programNote(program, programVersionNoteOwner, programVersionNoteType);
    if (!note) return std::nullopt;
    const auto end = std::find(note->begin(), note->end(), 0);
    if (end == note->end() || end == note->begin()) return std::nullopt;
    const std::string version(note->begin(), end);
    if (version.size() > longestVersion ||
        !std::all_of(version.begin(), version.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
        return std::nullopt;
    return version;
}

// What tells one file at a path from the next: a package update puts a new file there.
using FileIdentity = platform::system::FileStamp;

std::optional<FileIdentity> identityOf(const std::string& path) { return platform::system::fileStamp(path); }

} // namespace

std::optional<std::string> bundleVersionText(const std::string& location) {
    if (!platform::system::isFolder(location)) return programMarkedVersion(location);
    const auto information = platform::system::PropertyList::readFile(location + "/Contents/Info.plist");
    if (!information) return std::nullopt;
    const auto take = [&](const char* key) -> std::optional<std::string> {
        const auto found = information->find(key);
        if (found == information->end()) return std::nullopt;
        return found->second;
    };
    const std::optional<std::string> shortVersion = take("CFBundleShortVersionString");
    const std::optional<std::string> build = take("CFBundleVersion");
    if (!shortVersion) return build;
    if (build && *build != *shortVersion) return *shortVersion + " (" + *build + ")";
    return shortVersion;
}

// Shared with the reads and the watch, which may outlast the asker.
struct ProgramVersionOnDisk::State {
    State(std::string path, platform::runtime::SerialQueue queue) : path(std::move(path)), queue(std::move(queue)) {}
    const std::string path;
    const platform::runtime::SerialQueue queue;
    std::optional<FileIdentity> running;
    std::mutex lock;
    std::optional<FileIdentity> read;     // the file whose version is `version`
    std::optional<std::string> version;
    std::optional<FileIdentity> reading;  // the file a read is under way for
    std::unique_ptr<platform::system::FileWatch> watch;

    // Starts the read of the file now at the path unless it is the running one, or read or being read.
    static void refresh(const std::shared_ptr<State>& state, const std::optional<FileIdentity>& now) {
        if (!now || *now == state->running) return;
        {
            std::lock_guard guard(state->lock);
            if (state->read == now || state->reading == now) return;
            state->reading = now;
        }
        state->queue.async([weak = std::weak_ptr<State>(state), identity = *now] {
            const std::shared_ptr<State> held = weak.lock();
            if (!held) return;
            std::optional<std::string> version = bundleVersionText(held->path);
            const bool same = identityOf(held->path) == identity;
            std::lock_guard guard(held->lock);
            if (held->reading == identity) held->reading.reset();
            // Replaced again during the read: the next look reads the newer file.
            if (!same) return;
            held->read = identity;
            held->version = std::move(version);
        });
    }
};

ProgramVersionOnDisk::ProgramVersionOnDisk(std::string path, std::string runningVersion, platform::runtime::SerialQueue queue)
    : path_(std::move(path)), runningVersion_(std::move(runningVersion)), state_(std::make_shared<State>(path_, queue)) {
    // The file this process was started from, wherever it is now.
    state_->running = identityOf("/proc/self/exe");
    const std::string folder = path_.substr(0, path_.find_last_of('/') + 1);
    state_->watch = platform::system::FileWatch::open(
        folder.empty() ? std::string(".") : folder, platform::system::FileWatch::write, queue,
        [weak = std::weak_ptr<State>(state_)](unsigned) {
            if (const std::shared_ptr<State> held = weak.lock()) State::refresh(held, identityOf(held->path));
        });
    State::refresh(state_, identityOf(path_));
}

ProgramVersionOnDisk::~ProgramVersionOnDisk() {
    if (state_->watch) state_->watch->cancel();
}

std::optional<std::string> ProgramVersionOnDisk::version() {
    const std::optional<FileIdentity> now = identityOf(path_);
    if (!now) return std::nullopt;
    if (*now == state_->running) return runningVersion_;
    State::refresh(state_, now);
    std::lock_guard guard(state_->lock);
    return state_->read == now ? state_->version : std::nullopt;
}

} // namespace muvelo
