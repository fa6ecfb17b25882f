/*
 * Splits a "runtime:path" text at its first colon, refuses unknown runtimes and paths of other
 * shapes, and derives two display texts from the halves. The runtime goes through a fixed label
 * table, with word capitalisation as the fallback. The path gives its file stem or, for a generic
 * stem, the nearest folder above it with a telling name.
 */
#include "app/rules/SharedBinaryIdentifier.h"

#include "app/rules/RulePaths.h"
#include "shared/runtime/InterpreterNames.h"

#include <cctype>
#include <map>
#include <set>

namespace muvelo {

namespace {

const std::set<std::string>& genericScriptNames() {
    static const std::set<std::string> names{"index", "main", "cli", "app", "server", "run", "start", "__main__", "entry", "bin"};
    return names;
}

const std::set<std::string>& skippedScriptFolders() {
    static const std::set<std::string> names{"dist", "build", "src", "bin", "lib", "out", ".bin", "node_modules", "site-packages", "scripts"};
    return names;
}

// The first letter of each word upper-case, the rest lower-case (words split at anything not a letter
// or digit, as the desktop's capitalisation does).
std::string capitalizedWords(const std::string& text) {
    std::string result = text;
    bool wordStart = true;
    for (char& c : result) {
        // The character functions are undefined for negative values, so bytes above 0x7F must pass
        // through unsigned char first.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) {
            c = static_cast<char>(wordStart ? std::toupper(u) : std::tolower(u));
            wordStart = false;
        } else {
            wordStart = true;
        }
    }
    return result;
}

} // namespace

std::string SharedBinaryIdentifier::runtimeLabelFor(const std::string& runtime) {
    static const std::map<std::string, std::string> labels{{"node", "Node"}, {"ts-node", "Node"}, {"deno", "Deno"},
                                                           {"bun", "Bun"},   {"python3", "Python"}, {"ruby", "Ruby"},
                                                           {"perl", "Perl"}, {"php", "PHP"},     {"java", "Java"}};
    // The lookup is exact, so "python3.11" misses the table and is capitalised to "Python3.11".
    auto found = labels.find(runtime);
    return found != labels.end() ? found->second : capitalizedWords(runtime);
}

std::optional<SharedBinaryIdentifier> SharedBinaryIdentifier::parse(const std::string& identifier) {
    const auto colon = identifier.find(':');
    if (colon == std::string::npos) return std::nullopt;
    SharedBinaryIdentifier parsed;
    parsed.runtime = identifier.substr(0, colon);
    // Later colons stay in the path, since only the first one splits.
    parsed.scriptPath = identifier.substr(colon + 1);
    if (!normalizedInterpreterName(parsed.runtime)) return std::nullopt;
    // With start position 0, rfind tests only the beginning of the text. An empty path, "tool.py"
    // and "~/tool.py" are all refused here.
    if (parsed.scriptPath.rfind("/", 0) != 0 && parsed.scriptPath.rfind("./", 0) != 0) return std::nullopt;
    parsed.runtimeLabel = runtimeLabelFor(parsed.runtime);
    parsed.friendlyName = friendlyNameFor(parsed.scriptPath);
    return parsed;
}

std::string SharedBinaryIdentifier::friendlyNameFor(const std::string& scriptPath) {
    const std::string name = rulepaths::stem(scriptPath);
    // The comparison is case-sensitive: "main" goes on to the folder search, while "Main" is
    // returned as it stands.
    if (!genericScriptNames().count(name)) return name;
    std::string folder = rulepaths::parent(scriptPath);
    if (folder == "/") return name;
    // Climbs from the innermost folder outwards. For "/srv/mytool/dist/index" the stem is generic,
    // "dist" is skipped and "mytool" is the answer.
    while (!folder.empty() && folder != "/") {
        const std::string folderName = rulepaths::lastComponent(folder);
        // "." and ".." of a relative path name no folder of their own.
        const bool skipped = folderName.empty() || folderName == "." || folderName == ".." || skippedScriptFolders().count(folderName);
        if (!skipped) return folderName;
        folder = rulepaths::parent(folder);
    }
    // Reached when each folder on the way up was skipped: "/src/bin/main" still gives "main".
    return name;
}

} // namespace muvelo
