/*
 * Decides whether a program's traffic can be told by the desktop entry that starts it, and what to
 * choose instead where it can't. of() reads the entry's Exec value and tries the cases in a fixed
 * order: sandbox command, no startable program, shared launcher, script with a "#!" line, and last
 * the id the index gives the file. The first case that fits returns, filling only the fields it
 * needs. explanation() and alternativeTitle() then turn that finished value into text for the
 * user.
 */
#include "app/rules/DesktopEntryReach.h"

#include "app/rules/ComponentScanner.h"
#include "app/rules/RulePaths.h"
#include "platform/system/Bundle.h"
#include "platform/system/FileRead.h"
#include "shared/runtime/InterpreterNames.h"

#include <string_view>
#include <vector>

namespace muvelo {

namespace {

namespace sys = platform::system;

// The file an Exec line's first word starts: a path as written, else a bare name found on the search
// path; none for a relative path or a name found nowhere.
std::optional<std::string> startedFile(const std::string& word, const std::vector<std::string>& searchPath) {
    if (word.empty()) return std::nullopt;
    if (word.front() == '/') return sys::isExecutable(word) ? std::optional(word) : std::nullopt;
    if (word.find('/') != std::string::npos) return std::nullopt;
    for (const std::string& folder : searchPath) {
        const std::string candidate = rulepaths::joined(folder, word);
        // A folder can carry execute permission too, so one with the wanted name is passed over.
        // The first match in search path order wins.
        if (sys::isExecutable(candidate) && !sys::isFolder(candidate)) return candidate;
    }
    return std::nullopt;
}

// The interpreter a script's "#!" line names, past "env": its file name.
std::optional<std::string> shebangInterpreter(const std::string& path) {
    // Only the first 256 bytes are read, so a longer line is cut there. An unreadable file counts
    // as one without an interpreter.
    const auto head = sys::readFileRange(path, 0, 256);
    if (!head.value || !head.value->starts_with("#!")) return std::nullopt;
    // The words below are views into head's buffer, so head has to live until the name is
    // returned.
    std::string_view line(*head.value);
    line.remove_prefix(2);
    line = line.substr(0, line.find('\n'));
    std::vector<std::string_view> words;
    while (!line.empty()) {
        // The carriage return counts as a separator, so a script with Windows line ends gives
        // "python3" and not "python3" with a stray character.
        const auto start = line.find_first_not_of(" \t\r");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find_first_of(" \t\r");
        words.push_back(line.substr(0, end));
        line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    }
    // "#!/bin/sh -e" gives "sh". "#!/usr/bin/env -S MODE=1 python3 -u" skips env, the option and
    // the assignment, and gives "python3".
    std::size_t at = 0;
    if (at < words.size() && rulepaths::lastComponent(words[at]) == "env") {
        ++at;
        while (at < words.size() && (words[at].starts_with('-') || words[at].find('=') != std::string_view::npos)) ++at;
    }
    // Reached with nothing left for a bare "#!" or for env without a program.
    if (at >= words.size()) return std::nullopt;
    return rulepaths::lastComponent(words[at]);
}

QString reachText(const char* key, AppLanguage::Case language) { return AppLanguage::localized(key, language); }

} // namespace

std::optional<std::string> DesktopEntryReach::sandboxIDOf(const std::string& exec) {
    if (const auto run = ComponentScanner::flatpakRunOf(exec)) return run->appID;
    const std::vector<std::string> words = sys::DesktopEntryIndex::execWords(exec);
    if (words.empty()) return std::nullopt;
    // A Snap's command, /snap/bin/<snap>[.<app>], or `snap run <snap>[.<app>]`.
    constexpr std::string_view snapCommands = "/snap/bin/";
    std::string command;
    // Another slash after the prefix means a deeper path, which isn't a Snap command.
    if (words.front().starts_with(snapCommands) && words.front().find('/', snapCommands.size()) == std::string::npos) {
        command = words.front().substr(snapCommands.size());
    } else if (rulepaths::lastComponent(words.front()) == "snap" && words.size() >= 3 && words[1] == "run") {
        command = words[2];
    }
    // The part after the first dot names an app within the Snap: "/snap/bin/tool.editor" gives
    // "tool" and so "io.snapcraft.tool". The result is empty when neither form matched.
    const std::string snap = command.substr(0, command.find('.'));
    if (snap.empty()) return std::nullopt;
    return "io.snapcraft." + snap;
}

std::optional<DesktopEntryReach> DesktopEntryReach::of(const std::string& entryPath, const std::string& identifier,
                                                       sys::DesktopEntryIndex* index) {
    // No value means the path isn't a desktop entry or has no Exec value to judge. A program that
    // can't be found is a result of its own, noProgram.
    if (rulepaths::lowered(rulepaths::extension(entryPath)) != "desktop") return std::nullopt;
    const std::optional<std::string> exec = ComponentScanner::desktopEntryExec(entryPath);
    if (!exec) return std::nullopt;
    DesktopEntryReach reach;
    // Tested before the program file is looked up; otherwise the flatpak or snap command itself
    // would be judged as the app's program.
    if (auto sandbox = sandboxIDOf(*exec)) {
        reach.kind = *sandbox == identifier ? Kind::sandboxed : Kind::otherEntry;
        reach.sandboxID = *sandbox;
        // Moved only now, after sandboxID has taken its copy.
        if (reach.kind == Kind::otherEntry) reach.otherEntry = std::move(*sandbox);
        return reach;
    }
    const std::vector<std::string> words = sys::DesktopEntryIndex::execWords(*exec);
    // Looked up where MuveloCore's index looks.
    const std::vector<std::string> searchPath = index ? index->options().searchPath : sys::DesktopEntryIndex::standardOptions().searchPath;
    // A first word starting with "%" is a field code such as %u, filled in at launch, and names no
    // program.
    const std::optional<std::string> started =
        words.empty() || words.front().starts_with('%') ? std::nullopt : startedFile(words.front(), searchPath);
    if (!started) {
        reach.kind = Kind::noProgram;
        // Kept as the entry writes it, since there is no file to resolve; explanation() shows it.
        if (!words.empty()) reach.program = words.front();
        return reach;
    }
    // The name is taken after links are resolved: if /usr/bin/tool links to /opt/tool/run, the
    // launcher test sees "run".
    reach.program = sys::resolvedPathAsFarAsItExists(*started);
    const std::string name = rulepaths::lastComponent(reach.program);
    if (sys::DesktopEntryIndex::startsSharedLauncher(name)) {
        reach.kind = Kind::launcher;
        // With a known interpreter, an existing second word "/opt/tool/main.py" becomes the
        // alternative; "-u" or "main.py" does not.
        reach.launcher = name;
        // An interpreter MuveloCore knows tells the script it runs by its first argument: a rule for
        // that file applies. Options before it, a shell's or a launcher's arguments tell nothing.
        if (normalizedInterpreterName(name) && words.size() >= 2 && words[1].starts_with('/') && sys::pathExists(words[1]) &&
            !sys::isFolder(words[1]))
            reach.alternative = sys::resolvedPathAsFarAsItExists(words[1]);
        return reach;
    }
    if (const auto interpreter = shebangInterpreter(reach.program)) {
        // The script runs as its interpreter, which MuveloCore names the script's path beside.
        reach.kind = Kind::launcher;
        reach.launcher = *interpreter;
        if (normalizedInterpreterName(*interpreter)) reach.alternative = reach.program;
        return reach;
    }
    // Without an index there is no id to compare, so the result keeps its initial kind and carries
    // the resolved program.
    if (index == nullptr) return reach;
    const std::optional<std::string> named = index->fileID(reach.program);
    // An empty optional never equals the identifier, so a file the index doesn't know goes on to
    // unlisted below, and a file known by another id to otherEntry.
    if (named == identifier) return reach;
    reach.kind = named ? Kind::otherEntry : Kind::unlisted;
    if (named) reach.otherEntry = *named;
    reach.alternative = reach.program;
    return reach;
}

QString DesktopEntryReach::explanation(AppLanguage::Case language) const {
    switch (kind) {
    case Kind::own:
    case Kind::sandboxed: return {};
    case Kind::launcher:
        // The wording follows alternative: only when a script was found does the text speak of the
        // script alone.
        if (alternative) {
            return reachText("This desktop entry starts %1, which runs many programs, so Muvelo can't tell this app's traffic by the "
                             "entry. Choose the script it runs instead.",
                             language)
                .arg(QString::fromStdString(launcher));
        }
        return reachText("This desktop entry starts %1, which runs many programs, so Muvelo can't tell this app's traffic by the "
                         "entry. Choose the script or the program file the app runs instead.",
                         language)
            .arg(QString::fromStdString(launcher));
    case Kind::otherEntry:
        return reachText("Muvelo knows the program this entry starts as %1, not by this entry, so a rule for the entry never applies. "
                         "Choose the program itself instead.",
                         language)
            .arg(QString::fromStdString(otherEntry));
    case Kind::unlisted:
        return reachText("This desktop entry is not among the desktop's applications, so Muvelo can't tell its program by it. "
                         "Choose the program itself instead.",
                         language);
    case Kind::noProgram:
        return reachText("The program this desktop entry starts, %1, is not installed, so no traffic is told by the entry.", language)
            .arg(QString::fromStdString(program));
    }
    return {};
}

// Empty when there is nothing to switch to, as for noProgram or an entry that belongs to another
// sandbox id.
QString DesktopEntryReach::alternativeTitle(AppLanguage::Case language) const {
    if (!alternative) return {};
    return reachText(kind == Kind::launcher ? "Use the Script" : "Use the Program", language);
}

} // namespace muvelo
