#include "platform/log/LogLevels.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace muvelo::platform::log {

namespace {

std::optional<Level> levelWord(std::string_view word) {
    if (word == "debug") return Level::debug;
    if (word == "info") return Level::info;
    if (word == "default" || word == "notice") return Level::notice;
    return std::nullopt;
}

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.append(1, '"').append(s).append(1, '"');
    return out;
}

} // namespace

Level LevelConfig::minimumFor(std::string_view category) const {
    if (auto it = categories.find(category); it != categories.end()) return it->second;
    return everything;
}

void parseLevelText(std::string_view text, std::string_view origin, LevelConfig& into,
                    std::vector<std::string>& problems) {
    std::optional<Level> bare;
    std::vector<std::pair<std::string, Level>> named;

    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (isSeparator(text[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && !isSeparator(text[i]) && text[i] != '#') ++i;
        std::string_view entry = text.substr(start, i - start);

        std::size_t eq = entry.find('=');
        std::string_view category = eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
        std::string_view word = eq == std::string_view::npos ? entry : entry.substr(eq + 1);
        if (eq != std::string_view::npos && category.empty()) {
            problems.push_back(std::string(origin) + ": " + quoted(entry) + " names no category");
            continue;
        }
        auto level = levelWord(word);
        if (!level) {
            problems.push_back(std::string(origin) + ": " + quoted(entry) +
                               ": the level must be debug, info or default");
            continue;
        }
        if (eq == std::string_view::npos)
            bare = *level;
        else
            named.emplace_back(std::string(category), *level);
    }

    if (bare) {
        into.everything = *bare;
        into.categories.clear();
    }
    for (auto& [category, level] : named) into.categories[std::move(category)] = level;
}

LevelReading readLevels(const std::vector<std::string>& files, const char* environment,
                        const char* privateFlag) {
    LevelReading reading;
    for (const auto& path : files) {
        std::ifstream in(path);
        if (!in) {
            if (errno != ENOENT)
                reading.problems.push_back(path + ": cannot be read (" + std::strerror(errno) + ")");
            continue;
        }
        std::ostringstream content;
        content << in.rdbuf();
        parseLevelText(content.str(), path, reading.config, reading.problems);
    }
    if (environment) parseLevelText(environment, "MUVELO_LOG", reading.config, reading.problems);
    reading.config.showPrivate = privateFlag && std::string_view(privateFlag) == "1";
    return reading;
}

LevelReading readProcessLevels() {
    std::vector<std::string> files{"/etc/muvelo/log.conf"};
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && *xdg)
        files.push_back(std::string(xdg) + "/muvelo/log.conf");
    else if (home && *home)
        files.push_back(std::string(home) + "/.config/muvelo/log.conf");
    return readLevels(files, std::getenv("MUVELO_LOG"), std::getenv("MUVELO_LOG_PRIVATE"));
}

} // namespace muvelo::platform::log
