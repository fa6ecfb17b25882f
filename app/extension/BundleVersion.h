#pragma once

// The version of an installed copy of the app as it is on disk, not as the running process read it at
// launch: a copy replaced while the app runs reports its new version.

#include "platform/provider/SystemHostUnit.h"
#include "platform/runtime/SerialQueue.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// What a program of this app carries of its version: an ELF note of this owner and type whose
// description is the version and a NUL.
inline constexpr std::string_view programVersionNoteOwner = platform::provider::programVersionNoteOwner;
inline constexpr std::uint32_t programVersionNoteType = platform::provider::programVersionNoteType;

// For a bundle folder, "Contents/Info.plist": "short (build)" when both are set and differ, the short
// version alone when they are equal, the build alone without a short version. For a program file, the
// version its note carries, read from its headers alone. None when neither reads (a missing or
// unreadable file, a property list that is not a dictionary, a program without the note).
std::optional<std::string> bundleVersionText(const std::string& location);

// The version of the program installed at `path` while this process runs: the running build's own
// while the file there is the one this process was started from; once a package update has put
// another file there, that file's version, read once per file, on `queue` and never on the asker's
// thread. Until that read is done the new file's version is unknown (none). A watch on the program's
// folder starts the read as soon as the file is replaced, so an asker rarely meets the unknown.
class ProgramVersionOnDisk {
public:
    ProgramVersionOnDisk(std::string path, std::string runningVersion, platform::runtime::SerialQueue queue);
    ~ProgramVersionOnDisk();
    ProgramVersionOnDisk(const ProgramVersionOnDisk&) = delete;
    ProgramVersionOnDisk& operator=(const ProgramVersionOnDisk&) = delete;

    const std::string& path() const noexcept { return path_; }
    // Costs a look at the file's identity, no read of it; none while the file is missing.
    std::optional<std::string> version();

    struct State;

private:
    std::string path_;
    std::string runningVersion_;
    std::shared_ptr<State> state_;
};

} // namespace muvelo
