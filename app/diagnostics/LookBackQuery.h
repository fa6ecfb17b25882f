#pragma once

// The look-back of a diagnostics report: what the journal kept of both programs for the stretch
// before a capture began, info level and above.

#include "platform/foundation/Date.h"
#include "platform/runtime/Awaitable.h"

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

inline constexpr double lookBackWindowSeconds = 1800;
inline constexpr double lookBackTimeLimitSeconds = 30;

// The journal's arguments for the lines from `from` to `to` (given as seconds since 1970, which the
// tool reads the same in every locale and zone).
std::vector<std::string> lookBackArguments(Date from, Date to);

// Runs the tool on `toolExecutor` (never the main thread) within `timeout` seconds; its output as
// UTF-8 text, or none when it could not start, printed nothing or printed bytes that are not UTF-8.
// A tool stopped at the limit gives what it printed until then. Never throws.
asio::awaitable<std::optional<std::string>> fetchLookBackLog(asio::any_io_executor toolExecutor, Date from, Date to,
                                                              double timeout, std::string toolPath);

// The journal of a MuveloCore that runs as root, which the user's own query cannot read: none when
// it runs as the user, is not running or could not read it.
class HostJournalReading {
public:
    virtual ~HostJournalReading() = default;
    virtual asio::awaitable<std::optional<std::string>> read(Date from, Date to) = 0;
};

// Asks MuveloCore over its control socket, within `lookBackTimeLimitSeconds` and a little more.
class LiveHostJournal final : public HostJournalReading {
public:
    asio::awaitable<std::optional<std::string>> read(Date from, Date to) override;
};

// The look-back a capture that started at `captureStart` gets: the 1800 seconds before it, within 30 s,
// followed by what `hostJournal` (when given) read of the same stretch.
class LookBackQuery {
public:
    explicit LookBackQuery(asio::any_io_executor toolExecutor, std::string toolPath = "/usr/bin/journalctl",
                           HostJournalReading* hostJournal = nullptr);
    asio::awaitable<std::optional<std::string>> lookBack(Date captureStart);

private:
    asio::any_io_executor toolExecutor_;
    std::string toolPath_;
    HostJournalReading* hostJournal_ = nullptr;
};

} // namespace muvelo
