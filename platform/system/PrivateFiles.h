#pragma once

// Files of the configuration carry its secrets in clear: the folders made for them are the user's alone
// (0700) and the files too (0600). A folder that exists already keeps its mode: it may be the user's own.

#include "platform/foundation/Date.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace muvelo::platform::system {

// Makes `path` and every missing folder above it, each 0700 whatever the umask; folders that exist are
// left as they are. 0, or the errno of the step that failed (ENOTDIR when something else is in the way).
int makePrivateFolders(const std::string& path);

// Writes `content` to `path` through a temporary file moved into place (a file of that name is
// replaced), 0600, after making its folder with makePrivateFolders. 0 or the errno.
int writePrivateFile(const std::string& path, std::string_view content);

// Whether `path` names a regular file (links followed).
bool isRegularFile(const std::string& path);
// Takes away from the file's mode every bit `mask` lacks; never adds one. 0 or the errno.
int narrowFileMode(const std::string& path, mode_t mask);

// "yyyyMMdd-HHmmss" of `date` in UTC: the stamp of archive files and preserved copies.
std::string fileStamp(Date date);
// The date that stamp names, read back strictly (fixed digits, a real day and time); none otherwise.
std::optional<Date> fileStampDate(std::string_view text);

} // namespace muvelo::platform::system
