#pragma once

#include <optional>
#include <string>

namespace muvelo::platform::system {

// This account's home folder as the password database has it ($HOME may be unset under a service),
// else $HOME, else "/".
std::string userHomeFolder();
// The user's Downloads folder: XDG_DOWNLOAD_DIR of <user config folder>/user-dirs.dirs, else ~/Downloads;
// none when that is not an existing folder.
std::optional<std::string> userDownloadsFolder();
// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text, with $HOME expanded; none when absent.
std::optional<std::string> downloadDirectoryIn(const std::string& userDirsText, const std::string& home);

// A folder only this user can enter, for files that hold unredacted text for a while:
// $XDG_RUNTIME_DIR/muvelo, else <user cache folder>/muvelo/private, created 0700 and narrowed to it.
// Refused (none) when it is a symbolic link or owned by someone else.
std::optional<std::string> privateTemporaryFolder();
// The same rules for a folder the caller names (tests, and the folders above).
std::optional<std::string> privateFolderAt(const std::string& path);

// Renames `from` to `to`, replacing a file there; 0 or the errno.
int replaceItem(const std::string& from, const std::string& to);

} // namespace muvelo::platform::system
