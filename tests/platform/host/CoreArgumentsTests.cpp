/*
 * Checks how a command line becomes either a CoreArguments or a one-line refusal, and how an
 * owner's text becomes a uid. The parser is handed its account lookup, so the tables of accepted
 * and refused arguments run against a fixed set of accounts. Its result is a variant: a
 * CoreArguments means acceptance, a string means refusal, and an empty string means that no
 * particular problem is named. The last test calls the real lookup and relies there only on root,
 * on owners that resolve to nothing, and on the user running the tests.
 */
#include "platform/host/CoreArguments.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unistd.h>

namespace muvelo::platform::host {
namespace {

// Two accounts and root, as the account database would answer for names and uids.
AccountLookup fakeAccounts(std::string_view owner) {
    // Uids stand beside names as keys because the lookup gets the owner as text. toor shares uid 0
    // with root, so a refusal that went by the name alone would let it through. std::less<> lets
    // find take the string_view without building a string.
    static const std::map<std::string, uid_t, std::less<>> accounts{
        {"alice", 1000}, {"1000", 1000}, {"nobody", 65534}, {"65534", 65534}, {"root", 0}, {"0", 0}, {"toor", 0}};
    // A lookup that failed carries a reason, while an account that does not exist has neither uid
    // nor reason. The parser must word the two differently.
    if (owner == "broken") return {std::nullopt, "Input/output error"};
    const auto found = accounts.find(owner);
    if (found == accounts.end()) return {};
    return {found->second, {}};
}

std::string joined(const std::vector<std::string_view>& arguments) {
    std::string text;
    // Cut to 40 characters so that the 300-letter owner does not flood a failure message.
    for (const auto& argument : arguments) text += std::string(argument.substr(0, 40)) + " ";
    return text;
}

TEST(CoreArguments, TheSystemHostTakesAnExistingOwnerOtherThanRoot) {
    using provider::HostMode;
    struct Accepted {
        std::vector<std::string_view> arguments;
        HostMode mode;
        std::optional<uid_t> owner;
        FlowSourceKind source;
    };
    // An owner may come before or after --system, and alice and 1000 must both end as uid 1000.
    // Without --system the owner stays empty instead of becoming a default uid.
    const Accepted accepted[] = {
        {{}, HostMode::user, std::nullopt, FlowSourceKind::local},
        {{"--source=transparent"}, HostMode::user, std::nullopt, FlowSourceKind::transparent},
        {{"--system", "--owner=alice"}, HostMode::system, 1000, FlowSourceKind::local},
        {{"--owner=1000", "--system", "--source=transparent"}, HostMode::system, 1000, FlowSourceKind::transparent},
        {{"--system", "--owner=65534"}, HostMode::system, 65534, FlowSourceKind::local},
    };
    const auto logged = parseCoreArguments({"--source=local", "--log-file=/state/MuveloCore.log"}, fakeAccounts);
    ASSERT_TRUE(std::holds_alternative<CoreArguments>(logged));
    EXPECT_EQ(std::get<CoreArguments>(logged).logFile, "/state/MuveloCore.log");
    EXPECT_EQ(std::get<CoreArguments>(parseCoreArguments({}, fakeAccounts)).logFile, "") << "no log file unless given";
    const auto linked = parseCoreArguments({"--app-link=7", "--source=local"}, fakeAccounts);
    ASSERT_TRUE(std::holds_alternative<CoreArguments>(linked));
    EXPECT_EQ(std::get<CoreArguments>(linked).appLink, 7);
    EXPECT_EQ(std::get<CoreArguments>(parseCoreArguments({}, fakeAccounts)).appLink, std::nullopt) << "no link unless given";
    for (const auto& c : accepted) {
        const auto parsed = parseCoreArguments(c.arguments, fakeAccounts);
        const auto* arguments = std::get_if<CoreArguments>(&parsed);
        // The streamed text is evaluated only when the assertion fails, which is when the variant
        // holds the string; on a success std::get would throw.
        ASSERT_NE(arguments, nullptr) << joined(c.arguments) << std::get<std::string>(parsed);
        EXPECT_EQ(arguments->mode, c.mode) << joined(c.arguments);
        EXPECT_EQ(arguments->ownerUID, c.owner) << joined(c.arguments);
        EXPECT_EQ(arguments->source, c.source) << joined(c.arguments);
    }

    struct Refused {
        std::vector<std::string_view> arguments;
        // A part of the one-line reason; empty: only the usage applies.
        std::string problem;
    };
    // The table below keeps only a view of this string, so it must be a named object that outlives
    // the loop.
    const std::string longOwner = "--owner=" + std::string(300, 'a');
    // The reasons also pin the order of the checks: --owner=root without --system is refused for
    // the mode, not for being root. Giving an option twice is refused even with equal values.
    // 99999999999 does not fit a 32-bit descriptor number.
    const Refused refused[] = {
        {{"--system"}, "--system needs --owner="},
        {{"--owner=alice"}, "only for the system host"},
        {{"--owner=root"}, "only for the system host"},
        {{"--system", "--owner=root"}, "may not be root"},
        {{"--system", "--owner=0"}, "may not be root"},
        {{"--system", "--owner=toor"}, "--owner=toor: the owner may not be root"},
        {{"--system", "--owner=mallory"}, "--owner=mallory: there is no such account"},
        {{"--system", "--owner=4242"}, "there is no such account"},
        {{"--system", "--owner=broken"}, "could not be read: Input/output error"},
        {{"--system", "--owner="}, "needs a user name or uid"},
        {{"--system", "--owner"}, "needs a user name or uid"},
        {{"--system", "--owner=12x"}, "--owner=12x is neither a user name nor a uid"},
        {{"--system", longOwner}, "too long"},
        {{"--system", "--owner=alice", "--owner=alice"}, "--owner is given twice"},
        {{"--system", "--owner=alice", "--owner=nobody"}, "--owner is given twice"},
        {{"--system", "--system", "--owner=alice"}, "--system is given twice"},
        {{"--source=local", "--source=transparent"}, "--source is given twice"},
        {{"--source=tun"}, "--source must be local or transparent"},
        {{"--log-file=relative.log"}, "--log-file needs an absolute path"},
        {{"--log-file="}, "--log-file needs an absolute path"},
        {{"--log-file=/a", "--log-file=/b"}, "--log-file is given twice"},
        {{"--app-link=2"}, "--app-link needs the number of an open descriptor above 2"},
        {{"--app-link=0"}, "above 2"},
        {{"--app-link="}, "above 2"},
        {{"--app-link=-4"}, "above 2"},
        {{"--app-link=4x"}, "above 2"},
        {{"--app-link=99999999999"}, "above 2"},
        {{"--app-link=4", "--app-link=5"}, "--app-link is given twice"},
        {{"--system", "--owner=alice", "--app-link=4"}, "--app-link is only for a MuveloCore the app starts"},
        {{"--system", "--owner=alice", "--verbose"}, ""},
        {{"system"}, ""},
        {{"--owners=alice", "--system"}, ""},
    };
    for (const auto& c : refused) {
        const auto parsed = parseCoreArguments(c.arguments, fakeAccounts);
        const auto* problem = std::get_if<std::string>(&parsed);
        ASSERT_NE(problem, nullptr) << joined(c.arguments);
        // Compared exactly, because searching for an empty string succeeds in every text and would
        // hide an unexpected reason.
        if (c.problem.empty()) {
            EXPECT_EQ(*problem, "") << joined(c.arguments);
        } else {
            EXPECT_NE(problem->find(c.problem), std::string::npos) << joined(c.arguments) << "said: " << *problem;
            EXPECT_EQ(problem->find('\n'), std::string::npos) << joined(c.arguments);
        }
    }
}

TEST(CoreArguments, AccountsAreLookedUpByNameOrUid) {
    struct Case {
        std::string owner;
        std::optional<uid_t> uid;
    };
    // 4294967295 is 2^32 - 1, which as a 32-bit uid_t equals -1, the value system calls such as
    // chown take as "leave unchanged". The twenty nines do not even fit 64 bits.
    const Case cases[] = {
        {"root", 0},
        {"0", 0},
        {"muvelo-no-such-account", std::nullopt},
        // Not a uid anyone can have, nor one that fits.
        {"4294967295", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const AccountLookup found = lookUpAccount(c.owner);
        // An unknown owner is an answer, not a failure, so the reason stays empty for these cases
        // too.
        EXPECT_EQ(found.failure, "") << c.owner;
        EXPECT_EQ(found.uid, c.uid) << c.owner;
    }
    // The user running the tests, when the database knows them, by either form.
    const auto self = std::to_string(::getuid());
    // A uid without an entry, as in some containers, is no error here; the check is then left out.
    if (const auto byUID = lookUpAccount(self); byUID.uid) EXPECT_EQ(*byUID.uid, ::getuid());
}

} // namespace
} // namespace muvelo::platform::host
