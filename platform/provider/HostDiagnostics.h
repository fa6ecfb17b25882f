#pragma once

// MuveloCore's part in the app's diagnostics capture, over the app's connection to it: its log
// levels raised to debug for the capture and put back at its end, and, when it runs as root, its
// journal read back (the user cannot read a system unit's journal). Every completion runs once, on
// the main queue.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace muvelo::platform::provider {

// `done(true)` when the host took it; false when it could not be reached or refused.
void raiseHostLogLevels(std::chrono::seconds span, std::function<void(bool)> done);
void restoreHostLogLevels(std::function<void(bool)> done);
// The host unit's journal from `since` to `until` (seconds since 1970); none when the host could not
// be reached, runs as the user or could not read it.
void readHostJournal(double since, double until, std::function<void(std::optional<std::string>)> done);

} // namespace muvelo::platform::provider
