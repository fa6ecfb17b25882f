#pragma once

// The one way this layer reads a whole file, a symbolic link or a folder: bounded, EINTR retried, the
// errno kept on failure.

#include "platform/system/ProcessInfo.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::system {

// The whole file (at most `limit` bytes), or the open/read errno.
ProcessResult<std::string> readFile(const std::string& path, std::size_t limit = 16u << 20);
// The same for a file the user chose: only a regular file (links followed) is read. The open never
// waits (a FIFO or a device named there answers EINVAL without blocking for a writer).
ProcessResult<std::string> readRegularFile(const std::string& path, std::size_t limit = 16u << 20);
// What an open descriptor still holds, read to its end (at most `limit` bytes), or the read errno.
// The descriptor stays open.
ProcessResult<std::string> readDescriptor(int fd, std::size_t limit = 16u << 20);
// A symbolic link's target (at most `limit` bytes; longer gives ENAMETOOLONG), or the errno.
ProcessResult<std::string> readLink(const std::string& path, std::size_t limit = 4096);
// The names in a folder (without "." and ".."), at most `limit` of them, in the order the folder
// lists them; or the errno.
ProcessResult<std::vector<std::string>> listFolder(const std::string& path, std::size_t limit = 65536);
// True when something exists at the path, links followed.
bool pathExists(const std::string& path);
// True when the path names a folder, links followed.
bool isFolder(const std::string& path);
// True when this process may execute what the path names, links followed.
bool isExecutable(const std::string& path);
// True when the path itself is a folder; a link to a folder is not one.
bool isFolderNotLink(const std::string& path);
// The absolute path with every link, "." and ".." resolved; none when a piece does not exist.
std::optional<std::string> resolvedPath(const std::string& path);
// The absolute path (a relative one taken from the working folder) with links resolved as far as it
// exists; the part that does not exist is kept as written, lexically normalised. No trailing slash.
std::string resolvedPathAsFarAsItExists(const std::string& path);
// At most `limit` bytes of a file from byte `offset` on (fewer at its end), or the open/read errno.
// Opens, reads and closes in one call: a header can be looked at without reading the whole file.
ProcessResult<std::string> readFileRange(const std::string& path, std::uint64_t offset, std::size_t limit);
// What a path itself names, links not followed.
enum class EntryType { missing, regular, folder, link, other };
EntryType entryTypeNotFollowingLinks(const std::string& path);
// The user's home folder ($HOME); empty when unset.
std::string homeFolder();

} // namespace muvelo::platform::system
