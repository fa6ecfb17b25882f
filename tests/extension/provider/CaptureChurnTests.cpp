// Every flow of a live program under transparent capture is its own, in the hold tests' rig: four
// ruled programs (two held by the kill switch, two free; in each pair one long-lived program with
// several connections at once and one that forks a short-lived child per connection, half of which
// send and exit without waiting for the answer) make 10,000 connections to the counting server, all
// routed through dante beside it, while MuveloCore serves and across a freeze (kill -STOP) and thaw of
// MuveloCore. No connection of these programs may reach the server directly, every one a program sent
// must arrive, and MuveloCore must decide none of them as an unidentified source but those of children
// that gave up their connect, and ended, while MuveloCore decided it.

#include "platform/capture/FilterHost.h"
#include "platform/provider/HostPaths.h"
#include "tests/extension/provider/CaptureHoldFixture.h"
#include "tests/extension/provider/CoreHostRun.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using testsupport::readWholeFile;

// One of the programs: its name (a copy of python3 under it, which its rule names), whether the kill
// switch holds it, whether it forks a child per connection, how many connections and how many at once.
struct ChurnProgram {
    const char* name;
    bool held;
    bool forks;
    int flows;
    int width;
};

constexpr std::array<ChurnProgram, 4> churnPrograms{{
    {"held-loop", true, false, 3000, 6},
    {"free-loop", false, false, 3000, 6},
    {"held-fork", true, true, 2000, 4},
    {"free-fork", false, true, 2000, 4},
}};

// A program's connections: "threads" keeps `width` of them at once in this process, each connect
// waiting up to 10 s (so that a frozen MuveloCore finds the connect's SYN sent again beside the first
// when it thaws); "forks" a child process per connection, `width` at once, each connect waiting up to
// 2 s (so that a freeze leaves SYNs of sockets closed since), every other child sending and ending
// without waiting for the answer. Each connection sends "<name>:<number>" and its outcome is written
// to the progress file ("o <number>": sent, and answered where it waited; "f <number>": it failed); a
// child whose connect ran out of time (not one refused) writes its pid to "<progress>.given-up" first.
// Bounded: it ends at 600 s or when the stop file appears.
constexpr const char* churnClient = R"(import os, socket, sys, threading, time
mode, name, count, width, progress, stop = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
begun = time.monotonic()
out = open(progress, 'a')
lock = threading.Lock()
def ended():
    return os.path.exists(stop) or time.monotonic() - begun > 600
patience = 10 if mode == 'threads' else 2
def connect(number, waits):
    try:
        c = socket.create_connection(('198.51.100.2', 8080), timeout=patience)
    except socket.timeout:
        return 'gave up'
    except Exception:
        return 'failed'
    try:
        c.sendall(('%s:%d\n' % (name, number)).encode())
        if waits:
            c.settimeout(10)
            if c.recv(1) != b'k':
                return 'failed'
        c.close()
        return 'ok'
    except Exception:
        return 'failed'
def note(number, ok):
    with lock:
        out.write('%s %d\n' % ('o' if ok else 'f', number))
        out.flush()
if mode == 'threads':
    numbers = iter(range(count))
    def work():
        while not ended():
            with lock:
                number = next(numbers, None)
            if number is None:
                return
            note(number, connect(number, True) == 'ok')
    threads = [threading.Thread(target=work) for _ in range(width)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
else:
    running = {}
    number = 0
    while (number < count and not ended()) or running:
        while number < count and len(running) < width and not ended():
            pid = os.fork()
            if pid == 0:
                outcome = connect(number, number % 2 == 0)
                if outcome == 'gave up':
                    with open(progress + '.given-up', 'a') as given_up:
                        given_up.write('%d\n' % os.getpid())
                os._exit(0 if outcome == 'ok' else 1)
            running[pid] = number
            number += 1
        pid, status = os.wait()
        note(running.pop(pid), status == 0)
out.write('done\n')
out.flush()
)";

class CaptureChurn : public CaptureHoldTest {
protected:
    void SetUp() override {
        std::vector<std::string> names;
        for (const ChurnProgram& program : churnPrograms) names.push_back(program.name);
        makeRig("mvflows", names);
        if (IsSkipped() || HasFatalFailure()) return;
        std::ofstream(dir + "/churn.py") << churnClient;
    }

    void TearDown() override {
        if (!made) return;
        std::ofstream(dir + "/stop");
        for (pid_t& pid : programs) holdEnd(pid);
        holdEnd(filter);
        if (run.pid > 0) holdEnd(run.pid);
        removeRig();
        if (!run.root.empty()) std::filesystem::remove_all(run.root);
    }

    StartupConfiguration startup() const {
        std::vector<std::pair<std::string, bool>> ruled;
        for (const ChurnProgram& program : churnPrograms) ruled.emplace_back(program.name, program.held);
        return holdStartup(ruled);
    }

    // What a program's progress file says: the numbers of its connections that went and that failed.
    struct Progress {
        std::set<int> sent;
        std::size_t failed = 0;
        bool done = false;
    };
    Progress progress(const ChurnProgram& program) const {
        Progress made;
        std::istringstream lines(readWholeFile(dir + "/" + program.name + ".progress"));
        for (std::string word; lines >> word;) {
            if (word == "done") {
                made.done = true;
                continue;
            }
            int number = -1;
            if (!(lines >> number)) break;
            if (word == "o") made.sent.insert(number);
            else ++made.failed;
        }
        return made;
    }
    std::string coreLog() const { return readWholeFile(dir + "/core.log"); }
    std::string filterLog() const { return readWholeFile(dir + "/filter.log"); }

    pid_t filter = -1;
    std::vector<pid_t> programs;
    corehost::Run run;
};

std::size_t churnOccurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
    return n;
}

// The log's lines that hold `piece`, with the lines just before each, for a failure's message.
std::string churnLinesAround(const std::string& text, const std::string& piece) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(piece) == std::string::npos) continue;
        for (std::size_t j = i >= 4 ? i - 4 : 0; j <= i; ++j) out += "\n  " + lines[j];
        out += "\n  --";
    }
    return out;
}

// The pids MuveloCore names as a flow's sender that had exited before the flow could be identified.
std::vector<std::string> churnExitedSources(const std::string& log) {
    static const std::string said = "Source of the flow cannot be identified: its process (pid ";
    std::vector<std::string> pids;
    for (std::size_t at = 0; (at = log.find(said, at)) != std::string::npos;) {
        at += said.size();
        pids.push_back(log.substr(at, log.find(')', at) - at));
    }
    return pids;
}

// The forked children whose connect ran out of time.
std::set<std::string> churnGivenUp(const std::string& dir) {
    std::set<std::string> pids;
    for (const ChurnProgram& program : churnPrograms) {
        if (!program.forks) continue;
        std::istringstream lines(readWholeFile(dir + "/" + program.name + ".progress.given-up"));
        for (std::string pid; lines >> pid;) pids.insert(pid);
    }
    return pids;
}

TEST_P(CaptureChurn, NoFlowOfALiveRuledProgramIsUnidentifiedNorLeavesDirectly) {
    ::setenv("MUVELO_LOG", "info", 1);
    corehost::start(run, startup(), "churn", holdLaunch());
    ASSERT_FALSE(HasFatalFailure()) << coreLog();
    const std::string configurationFile =
        platform::provider::HostPaths::forMode(platform::provider::HostMode::user).configurationFile;
    installKillSwitchFilter(holdRouting(startup()), 1);
    ASSERT_FALSE(HasFatalFailure()) << coreLog();
    filter = holdSpawn({"ip", "netns", "exec", client, dir + "/MuveloFilter", "--configuration=" + configurationFile,
                        "--link=" + dir + "/filter.sock", std::string("--queue-step=") + holdStepName(GetParam())},
                       dir + "/filter.log");
    ASSERT_GT(filter, 0);
    ASSERT_TRUE(testsupport::eventually([&] {
        return coreLog().find("MuveloFilter holds the kill switch's apps") != std::string::npos;
    })) << coreLog() << filterLog();

    int total = 0;
    for (const ChurnProgram& program : churnPrograms) {
        total += program.flows;
        programs.push_back(holdSpawn({"ip", "netns", "exec", client, dir + "/" + program.name, dir + "/churn.py",
                                      program.forks ? "forks" : "threads", program.name, std::to_string(program.flows),
                                      std::to_string(program.width), dir + "/" + program.name + ".progress", dir + "/stop"},
                                     dir + "/" + program.name + ".out"));
        ASSERT_GT(programs.back(), 0);
    }
    ASSERT_EQ(total, 10000);
    const auto everyoneDone = [&] {
        for (const ChurnProgram& program : churnPrograms)
            if (!progress(program).done) return false;
        return true;
    };
    // Generous: a slow machine takes minutes for these connections; only a hang gets this far.
    constexpr auto churnLimit = std::chrono::minutes(20);

    // A freeze once a third of the connections have arrived, held until MuveloFilter holds the kill
    // switch's programs and the short-lived held program has seen a try fail (refused, or given up
    // while it waited in the frozen queue); by then the long-lived programs' SYNs wait there twice.
    // Thawed at once after, well inside the time a taken flow waits for its connection.
    ASSERT_TRUE(testsupport::eventually([&] { return arrivals().size() >= 3300; }, churnLimit)) << coreLog();
    const ChurnProgram& heldFork = churnPrograms[2];
    const std::size_t heldForkFailures = progress(heldFork).failed;
    ::kill(run.pid, SIGSTOP);
    const double frozenAt = holdNow();
    ASSERT_TRUE(testsupport::eventually(
        [&] { return filterLog().find("MuveloCore's proxy does not serve") != std::string::npos; }))
        << filterLog();
    EXPECT_TRUE(testsupport::eventually([&] { return progress(heldFork).failed > heldForkFailures; }))
        << "the held program's tries fail while MuveloCore is frozen";
    ::kill(run.pid, SIGCONT);
    const double thawedAt = holdNow();
    std::printf("[ capture churn %s ] frozen for %.3f s after %zu arrivals\n", holdStepName(GetParam()),
                thawedAt - frozenAt, arrivals().size());

    ASSERT_TRUE(testsupport::eventually(everyoneDone, churnLimit)) << "the programs did not end";
    for (pid_t& pid : programs) {
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // Every connection a program sent arrives, through dante.
    std::map<std::string, std::set<int>> arrived;
    const auto gather = [&] {
        arrived.clear();
        bool all = true;
        for (const HoldArrival& a : arrivals()) {
            const auto colon = a.program.rfind(':');
            if (colon == std::string::npos) continue;
            if (a.source == proxied) arrived[a.program.substr(0, colon)].insert(std::stoi(a.program.substr(colon + 1)));
        }
        for (const ChurnProgram& program : churnPrograms)
            for (const int number : progress(program).sent) all = all && arrived[program.name].contains(number);
        return all;
    };
    EXPECT_TRUE(testsupport::eventually(gather)) << "a connection a program sent did not arrive";

    std::map<std::string, std::size_t> directly;
    std::size_t sent = 0, failed = 0;
    for (const HoldArrival& a : arrivals())
        if (a.source == direct) ++directly[a.program.substr(0, a.program.rfind(':'))];
    for (const ChurnProgram& program : churnPrograms) {
        const Progress p = progress(program);
        sent += p.sent.size();
        failed += p.failed;
        EXPECT_EQ(directly[program.name], 0u) << program.name << " reached the server directly";
        EXPECT_GT(p.sent.size(), std::size_t(program.flows) / 2) << program.name;
        for (const int number : p.sent)
            EXPECT_TRUE(arrived[program.name].contains(number)) << program.name << ":" << number << " was sent and lost";
    }
    std::printf("[ capture churn %s ] %zu connections sent, %zu failed (the freeze's among them)\n",
                holdStepName(GetParam()), sent, failed);
    EXPECT_EQ(sent + failed, 10000u);
    // A forked child whose connect runs out of time (its 2 s end as MuveloCore thaws) closes its socket
    // and ends while MuveloCore decides the flow: found then, gone by the time it is identified. Nothing
    // of it was sent and its program no longer runs; such a flow, and only such a one, may be decided
    // without its program (it is blocked). Any other, of a live program or one refused, fails the test.
    const std::string log = coreLog();
    const std::set<std::string> givenUp = churnGivenUp(dir);
    std::size_t excused = 0;
    std::string unexcused;
    for (const std::string& pid : churnExitedSources(log)) {
        if (givenUp.contains(pid)) ++excused;
        else unexcused += " " + pid;
    }
    std::printf("[ capture churn %s ] %zu flows of children that gave up as they were decided\n", holdStepName(GetParam()),
                excused);
    EXPECT_EQ(unexcused, "") << "the flows of these processes were decided without them, though they had not given up:"
                             << churnLinesAround(log, "has exited");
    EXPECT_EQ(churnOccurrences(log, "[unidentified source]"), excused)
        << "a ruled program's flow was decided as unidentified:" << churnLinesAround(log, "[unidentified source]")
        << churnLinesAround(log, "no program was found holding");
    EXPECT_LE(churnOccurrences(log, "identity-resolve-all-failed"), excused)
        << churnLinesAround(log, "identity-resolve-all-failed");
    corehost::stop(run);
    holdEnd(filter, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(QueueSteps, CaptureChurn, holdQueueSteps(), HoldStepNamed());

} // namespace
} // namespace muvelo
