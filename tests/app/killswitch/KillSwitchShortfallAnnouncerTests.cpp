// The shortfall announcement: an entry and a notice only beside an extension that is there and while the
// shortfall still stands, with the count of that moment; otherwise nothing but the log line.
#include "app/killswitch/KillSwitchShortfallAnnouncer.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace shortfallannouncertest {

// Answers the announcer from plain fields, read anew at each call. A test can therefore change the
// state or the shortfall between the announcement and the moment it is told, and see which of the
// two values was used.
struct Sources final : KillSwitchShortfallAnnouncer::Sources {
    bool known = true;
    ExtensionState state = ExtensionState(ExtensionState::running);
    std::optional<KillSwitchShortfall> current;
    std::vector<std::string> records;
    std::vector<std::string> titles;
    std::vector<KillSwitchShortfall> notices;

    bool stateKnown() override { return known; }
    ExtensionState extensionState() override { return state; }
    std::optional<KillSwitchShortfall> currentShortfall() override { return current; }
    void record(const KillSwitchShortfall& shortfall, const std::string& details) override {
        // Title and details are kept in separate lists that grow together, so the same index in
        // both belongs to one entry.
        titles.push_back(killSwitchShortfallTitle(shortfall.cause));
        records.push_back(details);
    }
    void notify(const KillSwitchShortfall& shortfall) override { notices.push_back(shortfall); }
};

const KillSwitchShortfall missing{KillSwitchShortfall::Cause::filterMissing, 2};
const KillSwitchShortfall off{KillSwitchShortfall::Cause::filterOff, 3};

TEST(ShortfallAnnouncer, AnnouncesOnlyBesideAPresentExtensionAndAStandingShortfall) {
    // An empty shortfall stands for one that is over by the time the announcer asks.
    const std::optional<KillSwitchShortfall> over;
    struct Case {
        ExtensionState state;
        std::optional<KillSwitchShortfall> current;
        bool announced;
    };
    // The first four states mean an extension that is there, even when it is only starting or
    // stopping. The "running" row with `over` has such an extension but no shortfall left, and
    // stays silent. The last five have a standing shortfall but no usable extension, and an error
    // or a needed user action counts among them.
    const Case cases[] = {
        {ExtensionState::installed, missing, true},
        {ExtensionState::starting, missing, true},
        {ExtensionState::running, off, true},
        {ExtensionState::stopping, missing, true},
        {ExtensionState::running, over, false},
        {ExtensionState::pendingApproval, missing, false},
        {ExtensionState::disabled, missing, false},
        {ExtensionState::notInstalled, missing, false},
        {ExtensionState::error("broken"), missing, false},
        {ExtensionState::needsUserAction("approve"), missing, false},
    };
    for (const Case& c : cases) {
        // New sources and a new announcer for each row keep the counts at 0 or 1 and leave no
        // announcement waiting from the row before.
        Sources sources;
        sources.state = c.state;
        sources.current = c.current;
        KillSwitchShortfallAnnouncer announcer(sources);
        // The argument is the same in all rows, even where the current shortfall is `off`: whether
        // something is told depends on what the sources say now. The state is known by default, so
        // the announcer decides within this call.
        announcer.announce(missing);
        EXPECT_EQ(sources.records.size(), c.announced ? 1u : 0u) << c.state.description();
        EXPECT_EQ(sources.notices.size(), c.announced ? 1u : 0u) << c.state.description();
    }
}

TEST(ShortfallAnnouncer, WaitsForAKnownStateAndTellsTheShortfallOfThatMoment) {
    Sources sources;
    // With the state unknown the announcer cannot tell whether the extension is there, so it has
    // to hold the announcement back instead of dropping it.
    sources.known = false;
    sources.current = missing;
    KillSwitchShortfallAnnouncer announcer(sources);
    announcer.announce(missing);
    EXPECT_TRUE(sources.records.empty()) << "the state is not known yet";
    // The count grows from 2 to 5 while the announcement waits. The entry and the notice must both
    // say 5, so the announcer has to ask the sources again and not repeat what it was given.
    sources.current = KillSwitchShortfall{KillSwitchShortfall::Cause::filterMissing, 5};
    sources.known = true;
    announcer.stateBecameKnown();
    ASSERT_EQ(sources.records.size(), 1u);
    EXPECT_EQ(sources.records[0],
              "The content filter is not installed; 5 apps with Kill Switch on can connect while the proxy is not running");
    EXPECT_EQ(sources.notices, std::vector<KillSwitchShortfall>{(KillSwitchShortfall{KillSwitchShortfall::Cause::filterMissing, 5})});

    // Over before the state is known: nothing but the log line.
    sources.known = false;
    // This one waits as the first did, but its shortfall is gone when the state becomes known. The
    // count of entries stays at the one from before.
    announcer.announce(off);
    sources.current.reset();
    sources.known = true;
    announcer.stateBecameKnown();
    EXPECT_EQ(sources.records.size(), 1u);

    // Waiting announcements are bounded.
    sources.known = false;
    // Twenty announcements are more than are kept while the state stays unknown, so an extension
    // that never reports cannot make the list grow without end.
    for (int i = 0; i < 20; ++i) announcer.announce(off);
    EXPECT_EQ(announcer.waiting(), KillSwitchShortfallAnnouncer::maximumWaiting);

    // The wording is also checked directly, without sources or an announcer, for the second cause.
    EXPECT_EQ(killSwitchShortfallDetails(KillSwitchShortfall::Cause::filterOff, 3),
              "The content filter is turned off; 3 apps with Kill Switch on can connect while the proxy is not running");
}

// Each cause's entry: its title and details, with the count of the moment it is told.
TEST(ShortfallAnnouncer, EachCauseIsToldUnderItsOwnTitleAndWords) {
    using Cause = KillSwitchShortfall::Cause;
    struct Case {
        Cause cause;
        const char* title;
        const char* details;
    };
    // The first two causes share a title because in both the filter is known not to work. An
    // unanswered question proves neither, so its title and details speak of missing confirmation
    // only.
    const Case cases[] = {
        {Cause::filterMissing, "Kill Switch Not in Effect",
         "The content filter is not installed; 4 apps with Kill Switch on can connect while the proxy is not running"},
        {Cause::filterOff, "Kill Switch Not in Effect",
         "The content filter is turned off; 4 apps with Kill Switch on can connect while the proxy is not running"},
        {Cause::unanswered, "Kill Switch Not Confirmed",
         "MuveloCore did not answer for the content filter; nothing confirms that it holds the 4 apps with Kill Switch on "
         "while the proxy is not running"},
    };
    for (const Case& c : cases) {
        Sources sources;
        sources.state = ExtensionState::installed;
        sources.current = KillSwitchShortfall{c.cause, 4};
        KillSwitchShortfallAnnouncer announcer(sources);
        // The announcement says 1 app and the sources say 4. Only the 4 may appear in the details,
        // while the cause is the same in both.
        announcer.announce(KillSwitchShortfall{c.cause, 1});
        EXPECT_EQ(sources.titles, std::vector<std::string>{c.title});
        EXPECT_EQ(sources.records, std::vector<std::string>{c.details});
    }
}

} // namespace shortfallannouncertest
} // namespace muvelo
