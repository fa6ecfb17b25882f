#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/Logger.h"

namespace muvelo::platform::log {

// Which levels are written. Default, error and fault are always written, so a minimum is at most
// `Level::notice`.
struct LevelConfig {
    Level everything = Level::notice;                          // categories not named below
    std::map<std::string, Level, std::less<>> categories;      // by category name, any subsystem
    bool showPrivate = false;

    Level minimumFor(std::string_view category) const;
    bool operator==(const LevelConfig&) const = default;
};

struct LevelReading {
    LevelConfig config;
    std::vector<std::string> problems; // entries that were ignored, each naming its source
};

// Applies one source ("info", "proxy=debug,flow=info"; in files also one entry per line and '#'
// comments) on top of `into`. Words: debug, info, default (or notice). A bare level sets every
// category and replaces what earlier sources said about single categories; within a source the
// entries naming a category win over its bare level, wherever they stand.
void parseLevelText(std::string_view text, std::string_view origin, LevelConfig& into,
                    std::vector<std::string>& problems);

// Reads the files in order (a missing file counts as empty), then `environment` (MUVELO_LOG's
// value, or null); `privateFlag` is MUVELO_LOG_PRIVATE's value ("1" shows private values).
LevelReading readLevels(const std::vector<std::string>& files, const char* environment,
                        const char* privateFlag);

// /etc/muvelo/log.conf, then $XDG_CONFIG_HOME/muvelo/log.conf (~/.config when unset), then
// MUVELO_LOG and MUVELO_LOG_PRIVATE.
LevelReading readProcessLevels();

// Sets every logger's gate, now and for categories made later.
void applyLevels(const LevelConfig& config);
LevelConfig currentLevels();

// Re-reads the process's sources and applies them; returns the problems found. Made for SIGHUP:
// call it from ordinary code (it reads files), never inside a signal handler. The levels are read
// once by themselves when the first logger is made.
std::vector<std::string> reloadLevels();

} // namespace muvelo::platform::log
