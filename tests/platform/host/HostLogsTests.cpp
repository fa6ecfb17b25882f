// The host's part in a diagnostics capture: its log levels raised for a span and put back, and the
// journal of a host that runs as root read back for the app, through a stand-in journal tool.
#include "platform/host/ExtensionHost.h"
#include "platform/host/HostLogs.h"
#include "platform/log/LogLevels.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/Frames.h"
#include "tests/support/Eventually.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace muvelo::platform::host {
namespace host_logs_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Makes only the folder itself, open to its owner alone. The run and state folders named in the
// host's paths are not created here.
fs::path logsFolder(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("muvelo-hostlogs-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

// Sends one request on a connection of its own and waits for one reply. Levels raised by one call
// are therefore put back over another connection. The result is empty when connecting, writing or
// reading fails; a reply that is not JSON comes back as a discarded value instead of an exception.
std::optional<json> logsAsk(const std::string& path, const std::string& body) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::optional<json> reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // A host that never answers fails the test after a minute instead of hanging it.
        timeval timeout{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string frame;
        if (provider::wire::writeFrame(fd, body) && provider::wire::readFrame(fd, frame) == provider::wire::FrameRead::frame)
            reply = json::parse(frame, nullptr, false);
    }
    ::close(fd);
    return reply;
}

// An empty text means success. A missing or malformed reply gets a text of its own, so it cannot
// pass for one.
std::string logsError(const std::optional<json>& reply) {
    if (!reply || !reply->is_object()) return "<no reply>";
    if (reply->value("ok", false)) return "";
    const auto error = reply->value("error", json::object());
    return error.is_object() ? error.value("text", "") : "";
}

// A journal tool that prints its arguments one a line, then a byte that is not UTF-8.
void writeStandInJournal(const fs::path& path) {
    // The quoted "$@" keeps each argument whole, so the output shows exactly how they were split.
    // Backslashes are doubled to reach the shell's printf. The stream is a temporary and closes at
    // the end of the statement; Linux refuses to run a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\nprintf 'bad \\377 byte\\n'\n";
    fs::permissions(path, fs::perms::owner_all);
}

struct LogsHost {
    // The system mode is only an option here: the host runs inside the test process, with the
    // tests' own uid as the owner.
    LogsHost(const std::string& name, provider::HostMode mode) : dir(logsFolder(name)) {
        options = HostOptions::forMode(mode);
        options.paths = {(dir / "run" / "control").string(), (dir / "state" / "configuration.json").string()};
        options.peers.ownerUID = ::getuid();
        options.settingsFile.clear();
        options.journalTool = (dir / "journal").string();
        writeStandInJournal(options.journalTool);
        host = std::make_unique<ExtensionHost>(options, ProviderFactory{});
        host->start();
    }
    ~LogsHost() {
        // Stopped before its folder is deleted, as the socket and the journal tool lie in it.
        host.reset();
        fs::remove_all(dir);
    }
    const std::string& path() const { return options.paths.controlSocket; }
    fs::path dir;
    HostOptions options;
    std::unique_ptr<ExtensionHost> host;
};

TEST(HostLogs, ACaptureRaisesTheLevelsToDebugAndPutsBackWhatWasThere) {
    // The host shares this process, so its levels can be read directly. The override for proxy
    // shows that the whole configuration comes back, not just the general level.
    log::testing::ScopedLogLevels levels("info,proxy=debug");
    const log::LevelConfig before = log::currentLevels();
    LogsHost host("raise", provider::HostMode::user);
    EXPECT_EQ(logsError(logsAsk(host.path(), R"({"id":1,"op":"log.raise","seconds":600})")), "");
    EXPECT_EQ(log::currentLevels().everything, log::Level::debug);
    EXPECT_TRUE(log::currentLevels().categories.empty()) << "no category stays below debug";
    // A second capture's raise moves the end; the levels that come back are still those from before both.
    EXPECT_EQ(logsError(logsAsk(host.path(), R"({"id":2,"op":"log.raise","seconds":900})")), "");
    // Had the second raise stored the levels it found, this would put back debug.
    EXPECT_EQ(logsError(logsAsk(host.path(), R"({"id":3,"op":"log.restore"})")), "");
    EXPECT_EQ(log::currentLevels(), before);
    EXPECT_EQ(logsError(logsAsk(host.path(), R"({"id":4,"op":"log.restore"})")), "") << "a restore with nothing raised";
    EXPECT_EQ(log::currentLevels(), before);

    const std::string wrongSpan = "log.raise needs \"seconds\" from 1 to 900";
    // 0 and 901 lie just outside the range, and "60" is a string, not a number. None of the four
    // may touch the levels.
    for (const char* request : {R"({"id":5,"op":"log.raise"})", R"({"id":5,"op":"log.raise","seconds":0})",
                                R"({"id":5,"op":"log.raise","seconds":901})", R"({"id":5,"op":"log.raise","seconds":"60"})"}) {
        EXPECT_EQ(logsError(logsAsk(host.path(), request)), wrongSpan) << request;
    }
    EXPECT_EQ(log::currentLevels(), before);
}

TEST(HostLogs, ALeaseTheAppNeverEndsRunsOutByItselfAndGoingAwayPutsTheLevelsBack) {
    log::testing::ScopedLogLevels levels("notice");
    const log::LevelConfig before = log::currentLevels();
    {
        LogLevelLease lease;
        lease.raise(std::chrono::seconds(1));
        EXPECT_TRUE(lease.raised());
        EXPECT_EQ(log::currentLevels().everything, log::Level::debug);
        EXPECT_TRUE(testsupport::eventually([&] { return !lease.raised(); })) << "the span ran out";
        EXPECT_EQ(log::currentLevels(), before);
        // Raised again for far longer than the test runs, so only the lease's destruction at the
        // closing brace can put the levels back.
        lease.raise(std::chrono::seconds(900));
    }
    EXPECT_EQ(log::currentLevels(), before) << "a host that stops does not leave its levels raised";
}

TEST(HostLogs, ARootHostReadsItsUnitsJournalForTheAppBoundedAndWithoutAShell) {
    // A fraction of a second is cut off: 1700000000.9 becomes 1700000000, so the span starts
    // slightly early instead of missing lines.
    EXPECT_EQ(unitJournalArguments("muvelo-core.service", 1700000000.9, 1700001800),
              (std::vector<std::string>{"--no-pager", "--output=short-iso-precise", "--unit=muvelo-core.service",
                                        "--lines=20000", "--since=@1700000000", "--until=@1700001800"}));

    LogsHost system("read", provider::HostMode::system);
    const auto read = logsAsk(system.path(), R"({"id":1,"op":"log.read","since":1700000000,"until":1700001800})");
    ASSERT_EQ(logsError(read), "");
    // The request names only the times; the unit and the line limit come from the host. The byte
    // 0xFF returns as EF BF BD, the UTF-8 form of the replacement character, because JSON text has
    // to be valid UTF-8.
    EXPECT_EQ(read->value("text", ""),
              "--no-pager\n--output=short-iso-precise\n--unit=muvelo-core.service\n--lines=20000\n"
              "--since=@1700000000\n--until=@1700001800\nbad \xEF\xBF\xBD byte\n");
    struct Case {
        const char* request;
        const char* error;
    };
    // The first span runs backwards and the second lasts 7201 seconds, one more than two hours.
    // Both are well formed and fail at the reading, while the last two are refused for their
    // fields.
    const Case cases[] = {
        {R"({"id":2,"op":"log.read","since":1700001800,"until":1700000000})", "The journal could not be read"},
        {R"({"id":2,"op":"log.read","since":1700000000,"until":1700007201})", "The journal could not be read"},
        {R"({"id":2,"op":"log.read","since":"yesterday","until":1700000000})", "log.read needs \"since\" and \"until\""},
        {R"({"id":2,"op":"log.read"})", "log.read needs \"since\" and \"until\""},
    };
    for (const Case& c : cases) EXPECT_EQ(logsError(logsAsk(system.path(), c.request)), c.error) << c.request;

    LogsHost user("user", provider::HostMode::user);
    EXPECT_EQ(logsError(logsAsk(user.path(), R"({"id":3,"op":"log.read","since":1,"until":2})")),
              "log.read is for a host that runs as root")
        << "a user's host has nothing the app could not read itself";
}

TEST(HostLogs, AJournalLongerThanTheLimitKeepsItsNewestWholeLines) {
    const fs::path dir = logsFolder("long");
    const fs::path tool = dir / "journal";
    // 5 MiB of numbered lines, the newest last.
    std::ofstream(tool) << "#!/bin/sh\nseq 1 700000 | sed 's/^/line /'\n";
    fs::permissions(tool, fs::perms::owner_all);
    const std::optional<std::string> text = readUnitJournal(tool.string(), "muvelo-core.service", 0, 10);
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), unitJournalByteLimit);
    // Most lines are 12 bytes: "line ", six digits and a newline. Dropping the line cut at the
    // front therefore costs far less than 64 bytes, and a larger gap would mean that whole lines
    // were lost.
    EXPECT_GT(text->size(), unitJournalByteLimit - 64);
    // Shows that the text begins at a line's start and not in the middle of one.
    EXPECT_TRUE(text->starts_with("line ")) << text->substr(0, 20);
    EXPECT_TRUE(text->ends_with("line 700000\n"));
    // An empty optional, which a caller can tell apart from a journal without lines.
    EXPECT_FALSE(readUnitJournal((dir / "missing").string(), "muvelo-core.service", 0, 10)) << "a tool that cannot start";
    fs::remove_all(dir);
}

} // namespace host_logs_test
} // namespace muvelo::platform::host
