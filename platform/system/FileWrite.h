#pragma once

// The one way this layer replaces a whole file: a temporary file beside it, flushed, then renamed over
// it, so a reader (or a crash) sees the old content or the new one and never a part.

#include <string>
#include <string_view>
#include <sys/types.h>

namespace muvelo::platform::system {

// Creates the folder (and missing parents) with `folderMode` and sets that mode on the last one, then
// writes `content` to `path` with `fileMode`. Returns 0 or the errno of the step that failed; on
// failure the old file is untouched and no temporary file is left behind.
int writeFileAtomically(const std::string& path, std::string_view content, mode_t fileMode = 0600,
                        mode_t folderMode = 0700);

// The same into a folder that exists, whose mode is left as it is (a folder the user chose).
int replaceFileAtomically(const std::string& path, std::string_view content, mode_t fileMode = 0600);

// Creates the folder and missing parents; sets `mode` on the last one. 0 or the errno.
int makeFolder(const std::string& path, mode_t mode = 0700);

} // namespace muvelo::platform::system
