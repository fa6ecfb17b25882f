#include "extension/flowrouting/OwnAppSender.h"

#include "platform/system/AuditToken.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace token = platform::system::auditToken;

TEST(OwnAppSender, OnlyTheInstalledExecutableWithItsOwnTokenCounts) {
    const auto& table = platform::system::ProcessTable::system();
    const auto self = static_cast<platform::system::ProcessID>(::getpid());
    const auto selfToken = table.auditToken(self);
    ASSERT_TRUE(selfToken);
    const auto selfPath = table.executablePath(self);
    ASSERT_TRUE(selfPath);

    Bytes reused = *selfToken;
    token::setWord(reused, token::generation, token::word(reused, token::generation).value() + 1);
    Bytes otherPid = *selfToken;
    token::setWord(otherPid, token::processID, 1);

    struct Case {
        std::string name;
        std::string appPath;
        Bytes token;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"this process as the installed app", *selfPath.value, *selfToken, true},
        {"another installed path", "/bin/sh", *selfToken, false},
        {"a reused pid", *selfPath.value, reused, false},
        {"another process", *selfPath.value, otherPid, false},
        {"a token too short for a pid", *selfPath.value, Bytes(20, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::system::InstalledPrograms installed{c.appPath, "/nonexistent/MuveloCore", false};
        EXPECT_EQ(auditTokenRunsInstalledApp(c.token, installed, table), c.expected);
    }
}

} // namespace
} // namespace muvelo
