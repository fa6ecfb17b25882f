#include "app/diagnostics/LookBackQuery.h"

#include "app/diagnostics/LogCapture.h"
#include "platform/runtime/Task.h"
#include "shared/runtime/ToolRunner.h"

#include <cmath>

namespace muvelo {

namespace {

std::string lookBackEpochArgument(const char* option, Date date) {
    return std::string(option) + "@" + std::to_string(static_cast<long long>(std::floor(date.timeIntervalSince1970())));
}

} // namespace

std::vector<std::string> lookBackArguments(Date from, Date to) {
    // The newest lines of the window at most, so a chatty half hour cannot swell the report without end.
    std::vector<std::string> arguments{"--no-pager", "--output=short-iso-precise", "--priority=info", "--lines=20000",
                                       lookBackEpochArgument("--since=", from), lookBackEpochArgument("--until=", to)};
    for (std::string& match : captureLogMatches()) arguments.push_back(std::move(match));
    return arguments;
}

asio::awaitable<std::optional<std::string>> fetchLookBackLog(asio::any_io_executor toolExecutor, Date from, Date to,
                                                              double timeout, std::string toolPath) {
    const std::vector<std::string> arguments = lookBackArguments(from, to);
    auto run = [&toolPath, &arguments, timeout]() -> asio::awaitable<std::optional<std::string>> {
        try {
            co_return runToolCapturingOutput(toolPath, arguments, false, timeout);
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
    };
    co_return co_await platform::runtime::runOn(toolExecutor, run);
}

LookBackQuery::LookBackQuery(asio::any_io_executor toolExecutor, std::string toolPath)
    : toolExecutor_(std::move(toolExecutor)), toolPath_(std::move(toolPath)) {}

asio::awaitable<std::optional<std::string>> LookBackQuery::lookBack(Date captureStart) {
    co_return co_await fetchLookBackLog(toolExecutor_, captureStart.addingTimeInterval(-lookBackWindowSeconds),
                                        captureStart, lookBackTimeLimitSeconds, toolPath_);
}

} // namespace muvelo
