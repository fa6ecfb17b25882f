/*
 * Collects the journal text for the stretch before a capture and joins what two sources give.
 * lookBack works out the window, has fetchLookBackLog run the journal tool on its own executor,
 * and only then asks the optional host reader for the same window. A failed tool run or host
 * request becomes an absent value rather than an exception, so the text of one source still comes
 * through when the other has none.
 */
#include "app/diagnostics/LookBackQuery.h"

#include "app/diagnostics/LogCapture.h"
#include "app/shell/FirstResult.h"
#include "platform/provider/HostDiagnostics.h"
#include "platform/runtime/Continuation.h"
#include "platform/runtime/Task.h"
#include "shared/runtime/ToolRunner.h"

#include <cmath>

namespace muvelo {

namespace {

// The @ marks the number as seconds since 1970 for journalctl. Fractions are rounded down:
// "--since=" with 1700000000.9 gives "--since=@1700000000".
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
    // The captures by reference hold because toolPath and arguments live in this coroutine's
    // frame, which waits at the co_await below until the run ends. Starting run without awaiting
    // it here would leave them dangling.
    auto run = [&toolPath, &arguments, timeout]() -> asio::awaitable<std::optional<std::string>> {
        try {
            co_return runToolCapturingOutput(toolPath, arguments, false, timeout);
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
    };
    co_return co_await platform::runtime::runOn(toolExecutor, run);
}

asio::awaitable<std::optional<std::string>> LiveHostJournal::read(Date from, Date to) {
    const double since = from.timeIntervalSince1970();
    const double until = to.timeIntervalSince1970();
    auto ask = [since, until]() -> asio::awaitable<std::optional<std::string>> {
        auto body = [since, until](platform::runtime::Continuation<std::optional<std::string>> continuation) {
            platform::provider::readHostJournal(since, until, [continuation](std::optional<std::string> text) {
                continuation.resume(std::move(text));
            });
        };
        co_return co_await platform::runtime::withCheckedContinuation<std::optional<std::string>>(body, "host journal");
    };
    try {
        // Waits five seconds longer than the tool's own limit, 35 in all.
        co_return co_await firstResult<std::optional<std::string>>(platform::runtime::Seconds(lookBackTimeLimitSeconds + 5),
                                                                   ask);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// hostJournal is kept as a plain pointer and is not deleted here, so the caller must keep it alive
// while a lookBack can still run.
LookBackQuery::LookBackQuery(asio::any_io_executor toolExecutor, std::string toolPath, HostJournalReading* hostJournal)
    : toolExecutor_(std::move(toolExecutor)), toolPath_(std::move(toolPath)), hostJournal_(hostJournal) {}

asio::awaitable<std::optional<std::string>> LookBackQuery::lookBack(Date captureStart) {
    const Date from = captureStart.addingTimeInterval(-lookBackWindowSeconds);
    std::optional<std::string> own = co_await fetchLookBackLog(toolExecutor_, from, captureStart, lookBackTimeLimitSeconds,
                                                               toolPath_);
    if (!hostJournal_) co_return own;
    // Starts after the tool has finished, so the two time limits add up.
    std::optional<std::string> host = co_await hostJournal_->read(from, captureStart);
    if (!host || host->empty()) co_return own;
    if (!own || own->empty()) co_return host;
    // Keeps the last own line and the first host line apart when the tool's text lacks a final
    // newline: "a" and "b" become "a\nb". The host text follows as a block and is not merged by
    // time.
    if (own->back() != '\n') own->push_back('\n');
    own->append(*host);
    co_return own;
}

} // namespace muvelo
