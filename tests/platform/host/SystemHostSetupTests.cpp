// MuveloHostSetup: the texts it writes, and the program itself run as root in a mount namespace of the
// test's own, with empty folders (tmpfs) over every place it writes and a stand-in systemctl bound over
// /usr/bin/systemctl, so that nothing of the machine is touched.

#include "platform/host/SystemHostSetup.h"
#include "platform/provider/SystemHostUnit.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace muvelo::platform::host {
namespace {

TEST(SystemHostSetup, TheUnitStartsTheSystemHostForItsOwnerAtBootAndAfterAFailure) {
    // The text comes back as something that can be empty, so the test stops here before the later
    // lines dereference it.
    const auto text = coreUnitText("/usr/local/lib/muvelo/MuveloCore", 1000);
    ASSERT_TRUE(text);
    // Each expected text ends in a newline, so a setting with more after it does not pass:
    // "Type=simple" followed by other words would not match. The owner, 1000, has to appear in the
    // start line as a plain number.
    for (const char* line : {"ExecStart=\"/usr/local/lib/muvelo/MuveloCore\" --system --owner=1000 --source=transparent\n",
                             "Restart=on-failure\n", "WantedBy=multi-user.target\n", "Before=systemd-user-sessions.service\n",
                             "Type=simple\n"})
        EXPECT_NE(text->find(line), std::string::npos) << line << "in:\n" << *text;
    // What the app reads back of it.
    EXPECT_EQ(provider::systemHostOfUnit(*text), (provider::InstalledSystemHost{1000, "/usr/local/lib/muvelo"}));
    // The path stands between double quotes on a single line of the unit. A quote inside it would
    // end the quoting early and a newline would start another line of the unit, so both are
    // refused, as is a path that is not absolute.
    for (const std::string& path : {std::string("MuveloCore"), std::string("/opt/\"a\"/MuveloCore"), std::string("/opt/a\nb/MuveloCore")})
        EXPECT_FALSE(coreUnitText(path, 1000)) << path;
}

TEST(SystemHostSetup, OnlyAUnitOfASystemHostWithANumericOwnerIsOne) {
    // Each text misses one thing the reader needs: any content, the system host's options, the
    // --system flag, an owner in digits, or the quotes around the program. The owner 10x0 starts
    // with digits, so a reader that stopped at the first other character would wrongly take it as
    // uid 10.
    for (const char* unit : {"", "[Service]\nExecStart=\"/usr/bin/MuveloFilter\"\n",
                             "ExecStart=\"/usr/lib/muvelo/MuveloCore\" --owner=1000 --source=transparent\n",
                             "ExecStart=\"/usr/lib/muvelo/MuveloCore\" --system --owner=alice\n",
                             "ExecStart=\"/usr/lib/muvelo/MuveloCore\" --system --owner=10x0\n",
                             "ExecStart=/usr/lib/muvelo/MuveloCore --system --owner=1000\n"})
        EXPECT_FALSE(provider::systemHostOfUnit(unit)) << unit;
}

TEST(SystemHostSetup, ThePolkitActionNamesTheProgramItLetsRunAsRoot) {
    const std::string text = systemHostPolicyText("/usr/local/lib/muvelo/MuveloHostSetup");
    EXPECT_NE(text.find("<action id=\"com.ravik.Muvelo.system-host\">"), std::string::npos);
    // pkexec picks the action by comparing this annotation with the path of the program it is
    // asked to run, so the path has to be in the text exactly.
    EXPECT_NE(text.find("<annotate key=\"org.freedesktop.policykit.exec.path\">/usr/local/lib/muvelo/MuveloHostSetup</annotate>"),
              std::string::npos);
    EXPECT_NE(text.find("<allow_active>auth_admin</allow_active>"), std::string::npos);
    // The placeholder must be gone: an action still holding it would match no program.
    EXPECT_EQ(text.find("@HOST_SETUP_PATH@"), std::string::npos);
}

// Runs the table's script in a mount namespace of its own; the report is read back from `out`.
constexpr const char* setupTableScript = R"script(
set -u
program="$1"; out="$2"; caller=65534
mount -t tmpfs -o mode=0755 muvelo-test /usr/local/lib || exit 90
mount -t tmpfs -o mode=0755 muvelo-test /etc/systemd/system || exit 90
mount -t tmpfs -o mode=0755 muvelo-test /run || exit 90
polkit=no
if [ -d /usr/share/polkit-1 ]; then
  mount -t tmpfs -o mode=0755 muvelo-test /usr/share/polkit-1 && mkdir /usr/share/polkit-1/actions && polkit=yes
fi
echo "polkit $polkit" > "$out/report"
printf '#!/bin/sh\necho "$*" >> %s/systemctl.log\nexit 0\n' "$out" > "$out/systemctl"
chmod 0755 "$out/systemctl"
mount --bind "$out/systemctl" /usr/bin/systemctl || exit 91
source=/usr/local/lib/muvelo-source
mkdir -m 0755 "$source"
cp "$program" "$source/MuveloHostSetup"
for name in Muvelo MuveloCore MuveloFilter; do printf '#!/bin/sh\n' > "$source/$name"; done
chown -R "$caller" "$source"; chmod 0755 "$source"/*
places="/usr/local/lib /etc/systemd/system /usr/share/polkit-1/actions"
row() {
  name="$1"; shift
  rm -f "$out/systemctl.log"
  env -i PATH=/usr/bin:/bin "$@" > "$out/output" 2>&1
  code=$?
  echo "== $name" >> "$out/report"
  echo "exit $code" >> "$out/report"
  find $places -mindepth 1 -path "$source" -prune -o -printf 'file %p %u %m %y\n' 2>/dev/null | sort >> "$out/report"
  [ -f "$out/systemctl.log" ] && sed 's/^/systemctl /' "$out/systemctl.log" >> "$out/report"
  sed 's/^/said /' "$out/output" >> "$out/report"
}
mkdir -p /run/systemd/system
row "no verb" PKEXEC_UID=$caller "$source/MuveloHostSetup"
row "an unknown verb" PKEXEC_UID=$caller "$source/MuveloHostSetup" enable
row "two verbs" PKEXEC_UID=$caller "$source/MuveloHostSetup" install remove
row "no caller" "$source/MuveloHostSetup" install
row "root as the caller" PKEXEC_UID=0 "$source/MuveloHostSetup" install
row "a caller that is no uid" PKEXEC_UID=65534x "$source/MuveloHostSetup" install
row "a caller with no account" PKEXEC_UID=3999999 "$source/MuveloHostSetup" install
chmod 0777 "$source/MuveloFilter"
row "a program others can change" PKEXEC_UID=$caller "$source/MuveloHostSetup" install
chmod 0755 "$source/MuveloFilter"
row "install" PKEXEC_UID=$caller "$source/MuveloHostSetup" install
cp /etc/systemd/system/muvelo-core.service "$out/unit"
[ -f /usr/share/polkit-1/actions/com.ravik.Muvelo.system-host.policy ] && cp /usr/share/polkit-1/actions/com.ravik.Muvelo.system-host.policy "$out/policy"
row "another user's install" PKEXEC_UID=1 "$source/MuveloHostSetup" install
row "another user's removal" PKEXEC_UID=1 "$source/MuveloHostSetup" remove
row "install again" PKEXEC_UID=$caller "$source/MuveloHostSetup" install
mkdir -p /etc/systemd/system/multi-user.target.wants
printf '[Service]\nExecStart="/usr/local/lib/muvelo/MuveloFilter"\n' > /etc/systemd/system/muvelo-filter.service
ln -s /etc/systemd/system/muvelo-filter.service /etc/systemd/system/multi-user.target.wants/muvelo-filter.service
row "removal" PKEXEC_UID=$caller "$source/MuveloHostSetup" remove
row "removal of nothing" PKEXEC_UID=$caller "$source/MuveloHostSetup" remove
rmdir /run/systemd/system
row "install without systemd" SUDO_UID=$caller "$source/MuveloHostSetup" install
row "removal without systemd" SUDO_UID=$caller "$source/MuveloHostSetup" remove
exit 0
)script";

// What one call of the script's row function reported. The exit code starts at -1, so a row
// missing from the report, which the map's index operator creates on the spot, fails the exit
// checks even though its empty lists look like a refusal.
struct SetupRow {
    int exit = -1;
    // One entry for each path found after the command ran, as path, owner, octal mode and type
    // letter, in sorted order. The folder the programs are installed from is left out by the
    // script.
    std::vector<std::string> files;
    std::vector<std::string> systemctl;
    // Standard output and standard error together, one line after another.
    std::string said;
};

// Sorts the report's lines by their prefix into the row whose heading came last. The polkit flag
// keeps the caller's value if the report has no line for it.
std::map<std::string, SetupRow> readSetupReport(const std::string& path, bool& polkit) {
    std::map<std::string, SetupRow> rows;
    std::ifstream in(path);
    std::string line;
    SetupRow* row = nullptr;
    while (std::getline(in, line)) {
        // This line is written before the first heading, so it has to be tested before the check
        // that skips lines belonging to no row.
        if (line.rfind("polkit ", 0) == 0) polkit = line == "polkit yes";
        else if (line.rfind("== ", 0) == 0) row = &rows[line.substr(3)];
        else if (!row) continue;
        else if (line.rfind("exit ", 0) == 0) row->exit = std::stoi(line.substr(5));
        else if (line.rfind("file ", 0) == 0) row->files.push_back(line.substr(5));
        else if (line.rfind("systemctl ", 0) == 0) row->systemctl.push_back(line.substr(10));
        else if (line.rfind("said ", 0) == 0) row->said += line.substr(5) + "\n";
    }
    return rows;
}

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// expected text.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SystemHostSetup, InstallsRootOwnedCopiesAndTheUnitAndRemovesEverythingInItsOwnMountNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "the setup program runs as root";
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare to make a mount namespace";
    // A bind mount needs an existing file to cover.
    if (::access("/usr/bin/systemctl", F_OK) != 0) GTEST_SKIP() << "no /usr/bin/systemctl to bind the stand-in over";
    testsupport::TempDir out;
    const std::string script = out.file("table.sh");
    // The temporary stream is closed at the end of this statement, so the whole script is on disk
    // before the shell reads it.
    std::ofstream(script) << setupTableScript;
    // Private propagation keeps the script's mounts from spreading to the machine's own namespace,
    // and they vanish when its last process ends. The script receives the setup program as its
    // first argument and the folder for the results as its second.
    const std::string command = "/usr/bin/unshare --mount --propagation private /bin/sh " + script + " " MUVELO_HOST_SETUP " " + out.path();
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 90 || WEXITSTATUS(status) == 91 || (WEXITSTATUS(status) == 1 && !std::ifstream(out.file("report"))))
        GTEST_SKIP() << "no mount namespace with its own tmpfs here (exit " << WEXITSTATUS(status) << ")";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    bool polkit = false;
    auto rows = readSetupReport(out.file("report"), polkit);

    // Refused before anything is written or asked of systemd.
    for (const char* name : {"no verb", "an unknown verb", "two verbs", "no caller", "root as the caller", "a caller that is no uid",
                             "a caller with no account"}) {
        // These rows ran before the first install, so a single path in the list would be something
        // the refused call wrote.
        const SetupRow& row = rows[name];
        EXPECT_EQ(row.exit, 2) << name << ": " << row.said;
        EXPECT_TRUE(row.files.empty()) << name;
        EXPECT_TRUE(row.systemctl.empty()) << name;
    }
    // The script clears the environment for each row, so here the program finds neither PKEXEC_UID
    // nor SUDO_UID.
    EXPECT_NE(rows["no caller"].said.find("through pkexec"), std::string::npos) << rows["no caller"].said;
    EXPECT_NE(rows["a caller with no account"].said.find("No account has uid 3999999"), std::string::npos);
    const SetupRow& unsafe = rows["a program others can change"];
    // The caller and verb are acceptable here, and the failure lies in the files to copy, which
    // gives 1 instead of the 2 of a refused call.
    EXPECT_EQ(unsafe.exit, 1);
    EXPECT_NE(unsafe.said.find("/usr/local/lib/muvelo-source/MuveloFilter is writable by every user"), std::string::npos) << unsafe.said;
    // The message is evaluated just when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(unsafe.files.empty()) << unsafe.files.front();

    // Every file written is root's: programs 0755, the rest 0644; folders 0755.
    std::vector<std::string> installed{
        "/etc/systemd/system/multi-user.target.wants root 755 d",
        "/etc/systemd/system/multi-user.target.wants/muvelo-core.service root 777 l",
        "/etc/systemd/system/muvelo-core.service root 644 f",
        "/usr/local/lib/muvelo root 755 d",
        "/usr/local/lib/muvelo/Muvelo root 755 f",
        "/usr/local/lib/muvelo/MuveloCore root 755 f",
        "/usr/local/lib/muvelo/MuveloFilter root 755 f",
        "/usr/local/lib/muvelo/MuveloHostSetup root 755 f",
    };
    // Appending keeps the list in the report's order, since /usr/share sorts after /usr/local.
    if (polkit) installed.push_back("/usr/share/polkit-1/actions/com.ravik.Muvelo.system-host.policy root 644 f");
    const SetupRow& install = rows["install"];
    EXPECT_EQ(install.exit, 0) << install.said;
    EXPECT_EQ(install.files, installed);
    // The reload comes first so that systemd knows the new unit before it is restarted. Starting
    // at boot shows in the link among the files, not in a call here.
    EXPECT_EQ(install.systemctl, (std::vector<std::string>{"daemon-reload", "restart muvelo-core.service"}));
    // The script copied the unit out right after this row, because the original disappears with
    // the namespace.
    EXPECT_EQ(fileText(out.file("unit")), *coreUnitText("/usr/local/lib/muvelo/MuveloCore", 65534));
    // The policy has to name the installed copy, not the one in the source folder that was run.
    if (polkit) EXPECT_EQ(fileText(out.file("policy")), systemHostPolicyText("/usr/local/lib/muvelo/MuveloHostSetup"));

    // Another user may neither take the host over nor take it away.
    for (const char* name : {"another user's install", "another user's removal"}) {
        EXPECT_EQ(rows[name].exit, 2) << name << ": " << rows[name].said;
        // The listing is taken after the refused command, so equality shows that neither the
        // install nor the removal changed the set of paths, owners or modes.
        EXPECT_EQ(rows[name].files, installed) << name;
        EXPECT_TRUE(rows[name].systemctl.empty()) << name;
    }
    EXPECT_NE(rows["another user's install"].said.find("The system host serves uid 65534"), std::string::npos)
        << rows["another user's install"].said;
    EXPECT_EQ(rows["install again"].exit, 0) << rows["install again"].said;
    // The owner may repeat the install, and it adds no further paths.
    EXPECT_EQ(rows["install again"].files, installed);

    // Removal stops both units first and leaves nothing of what was written.
    const SetupRow& removal = rows["removal"];
    EXPECT_EQ(removal.exit, 0) << removal.said;
    // The script planted a filter unit and its link before this row, so an empty list shows that
    // removal takes those too, along with the folder that held the links.
    EXPECT_TRUE(removal.files.empty()) << removal.files.front();
    EXPECT_EQ(removal.systemctl, (std::vector<std::string>{"stop muvelo-core.service", "stop muvelo-filter.service", "daemon-reload",
                                                           "daemon-reload"}));
    // Removing what is not there counts as success and makes no call to systemctl.
    EXPECT_EQ(rows["removal of nothing"].exit, 0);
    EXPECT_TRUE(rows["removal of nothing"].systemctl.empty());

    // Without systemd: the copies, and the words that start the host by hand.
    const SetupRow& bare = rows["install without systemd"];
    // The script deleted /run/systemd/system before this row. The exit code 3 sets this outcome
    // apart from success, a failure and a refusal.
    EXPECT_EQ(bare.exit, 3);
    // This row passes the caller in SUDO_UID, so the owner 65534 in the text shows that sudo's
    // variable is accepted as well as pkexec's.
    EXPECT_NE(bare.said.find("start it as root with /usr/local/lib/muvelo/MuveloCore --system --owner=65534 --source=transparent"),
              std::string::npos)
        << bare.said;
    EXPECT_TRUE(bare.systemctl.empty());
    EXPECT_EQ(rows["removal without systemd"].exit, 0) << rows["removal without systemd"].said;
    EXPECT_TRUE(rows["removal without systemd"].files.empty());
}

} // namespace
} // namespace muvelo::platform::host
