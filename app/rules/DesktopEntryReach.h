#pragma once

// What MuveloCore makes of the program a desktop entry starts, and so whether a rule for the entry
// ever applies. MuveloCore names a process by the entry that starts its executable, and leaves out
// entries whose program runs other programs (an interpreter, a shell, a launcher such as env or
// java): such a program is shared by many apps. A script started by a shebang runs as its
// interpreter; an entry outside the desktop's applications, or one whose program an earlier entry
// already names, never names it either. A Flatpak or Snap app is named by its sandbox instead.
// Where the entry does not name its program, a rule for the file the app runs does: its script, or
// the program itself.

#include "app/shell/AppLanguage.h"

#include <QString>

#include <optional>
#include <string>

namespace muvelo::platform::system {
class DesktopEntryIndex;
}

namespace muvelo {

struct DesktopEntryReach {
    enum class Kind {
        own,        // the entry names its program
        sandboxed,  // a Flatpak or Snap app, named by its sandbox
        launcher,   // the entry starts a program that runs others
        otherEntry, // MuveloCore names the program otherwise: by another entry, or by its sandbox
        unlisted,   // the entry is not among the desktop's applications
        noProgram,  // the program it starts is not there
    };
    Kind kind = Kind::own;
    std::string program;     // what the entry starts, links resolved; empty when nothing was found
    std::string launcher;    // launcher: the file name of the program that runs others
    std::string otherEntry;  // otherEntry: the identifier MuveloCore names the program by
    std::string sandboxID;   // sandboxed: the app's identifier as MuveloCore knows it
    // A file a rule can name for the app's traffic to go as the rule says: the script it runs, or its
    // program; none when there is no such file.
    std::optional<std::string> alternative;

    bool namesItsProgram() const noexcept { return kind == Kind::own || kind == Kind::sandboxed; }
    // Why a rule for the entry never applies and what to choose instead; empty when it applies.
    QString explanation(AppLanguage::Case language) const;
    // The alternative's button: "Use the Script" or "Use the Program".
    QString alternativeTitle(AppLanguage::Case language) const;

    // What becomes of a rule with `identifier` for the entry at `entryPath`; none for a path that is no
    // desktop entry or an entry without an Exec line. `index` is the desktop's entries as MuveloCore
    // reads them; without it an entry is taken to name its program whenever nothing else keeps it from
    // doing so.
    static std::optional<DesktopEntryReach> of(const std::string& entryPath, const std::string& identifier,
                                               platform::system::DesktopEntryIndex* index);
    // The sandboxed app an Exec line starts: a Flatpak's app id, "io.snapcraft." and a Snap's name.
    static std::optional<std::string> sandboxIDOf(const std::string& exec);

    friend bool operator==(const DesktopEntryReach&, const DesktopEntryReach&) = default;
};

} // namespace muvelo
