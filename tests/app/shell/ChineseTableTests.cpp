// The Simplified Chinese table against the app's own code: every text the code looks up by a literal key has
// an entry, and no entry is empty, left in English or loses a placeholder.
#include "app/shell/detail/Translations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {
namespace {

// Keys whose Chinese text is rightly the English one: names of things that have no other name.
const std::set<std::string_view>& allowedEqualTexts() {
    static const std::set<std::string_view> allowed{"XPC", "IPC", "UUID",
                                                   // gRPC's own field name, as servers' settings spell it.
                                                   "Authority",
                                                   // The standard's own name, written so in Chinese too.
                                                   "Wi-Fi"};
    return allowed;
}

void appendUTF8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// Reads the C++ string literals (adjacent ones joined) starting at `at`; nullopt when none starts there.
std::optional<std::string> readLiterals(std::string_view text, std::size_t at) {
    std::string value;
    bool any = false;
    while (true) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        if (at >= text.size() || text[at] != '"') break;
        any = true;
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] != '\\' || at + 1 >= text.size()) {
                value += text[at];
                continue;
            }
            char escaped = text[++at];
            if (escaped == 'u' && at + 4 < text.size()) {
                appendUTF8(value, unsigned(std::stoul(std::string(text.substr(at + 1, 4)), nullptr, 16)));
                at += 4;
            } else if (escaped == 'n') {
                value += '\n';
            } else if (escaped == 't') {
                value += '\t';
            } else {
                value += escaped;
            }
        }
        ++at;
    }
    if (!any) return std::nullopt;
    return value;
}

bool identifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The keys app code hands its text lookups as literals: direct calls of AppLanguage's lookups and calls of
// each file's one-line wrappers around them.
std::map<std::string, std::string> literalKeysOfApp() {
    namespace fs = std::filesystem;
    static const std::regex wrapper(
        R"((?:QString|std::string)\s+(?:\w+::)?(\w+)\s*\([^)]*\)\s*(?:const\s*)?\{\s*return\s+AppLanguage::localized)");
    std::map<std::string, std::string> keys;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fs::path(MUVELO_SOURCE_DIR) / "app")) {
        const std::string path = entry.path().string();
        if (!entry.is_regular_file() || entry.path().extension() != ".cpp") continue;
        if (path.find("/shell/detail/") != std::string::npos) continue;
        std::ifstream in(entry.path());
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string text = buffer.str();
        std::set<std::string> names{"localized", "localizedForCurrentChoice"};
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("AppLanguage::localized") == std::string::npos) continue;
            std::smatch match;
            if (std::regex_search(line, match, wrapper)) names.insert(match[1].str());
        }
        for (const std::string& name : names) {
            for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
                if (at > 0 && identifierChar(text[at - 1])) continue;
                std::size_t after = at + name.size();
                while (after < text.size() && text[after] == ' ') ++after;
                if (after >= text.size() || text[after] != '(') continue;
                if (std::optional<std::string> key = readLiterals(text, after + 1)) keys.emplace(*key, path);
            }
        }
        // A screen reader's texts: the name and description keys after the widget.
        static const std::regex accessible(R"re(setAccessibleTexts\([^,;]+,\s*("(?:[^"\\]|\\.)*"|\{\})\s*(?:,\s*("(?:[^"\\]|\\.)*"))?\s*\))re");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), accessible); it != std::sregex_iterator(); ++it) {
            for (std::size_t group : {std::size_t(1), std::size_t(2)}) {
                const std::string literal = (*it)[group].str();
                if (literal.size() >= 2 && literal.front() == '"') {
                    if (std::optional<std::string> key = readLiterals(literal, 0)) keys.emplace(*key, path);
                }
            }
        }
    }
    return keys;
}

std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '%' && std::isdigit(static_cast<unsigned char>(text[i + 1]))) found.emplace_back(text.substr(i, 2));
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool hasLetters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

TEST(ChineseTable, EveryLiteralKeyTheAppLooksUpHasAnEntry) {
    const std::map<std::string, std::string> keys = literalKeysOfApp();
    // A scanner that stopped finding calls would pass vacuously.
    ASSERT_GT(keys.size(), 400u);
    const detail::TranslationTable& table = detail::simplifiedChineseTexts();
    for (const auto& [key, file] : keys) {
        EXPECT_TRUE(table.count(key)) << "no Chinese text for \"" << key << "\" (" << file << ")";
    }
}

TEST(ChineseTable, NoEntryIsEmptyLeftInEnglishOrLosesAPlaceholder) {
    for (const auto& [key, value] : detail::simplifiedChineseTexts()) {
        EXPECT_FALSE(value.empty()) << "\"" << key << "\"";
        if (hasLetters(key) && !allowedEqualTexts().count(key)) {
            EXPECT_NE(value, key) << "\"" << key << "\" is its own Chinese text";
        }
        EXPECT_EQ(placeholders(key), placeholders(value)) << "\"" << key << "\" -> \"" << value << "\"";
    }
}

} // namespace
} // namespace muvelo
