#pragma once

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

// Runs a command-line tool of the system and returns what it wrote to one output stream as text:
// none when it wrote nothing there or bytes that are not UTF-8. Its exit status is not examined.
// At `timeLimit` seconds the tool is asked to terminate, and killed when it still runs a second
// later; what it wrote until then is returned. Blocks the caller meanwhile.
// Throws platform::system::ChildProcessLaunchError when the tool cannot be launched.
std::optional<std::string> runToolCapturingOutput(const std::string& executablePath,
                                                  const std::vector<std::string>& arguments,
                                                  bool captureStandardError, double timeLimit);

} // namespace muvelo
