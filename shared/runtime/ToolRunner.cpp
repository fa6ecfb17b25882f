#include "shared/runtime/ToolRunner.h"

#include "platform/system/ProcessRunner.h"
#include "shared/runtime/UTF8Text.h"

namespace muvelo {

std::optional<std::string> runToolCapturingOutput(const std::string& executablePath,
                                                  const std::vector<std::string>& arguments,
                                                  bool captureStandardError, double timeLimit) {
    using platform::system::CapturedStream;
    using platform::system::ProcessRunner;
    const auto result = ProcessRunner::run(
        executablePath, arguments,
        captureStandardError ? CapturedStream::standardError : CapturedStream::standardOutput,
        ProcessRunner::Seconds(timeLimit));
    if (result.output.empty()) {
        return std::nullopt;
    }
    return decodeUTF8(result.output);
}

} // namespace muvelo
