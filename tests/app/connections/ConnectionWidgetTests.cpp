// The connections page's widgets offscreen: the row's badges and texts, the details popover's
// sections, the token field's chips and keys, and the page's states, banner and popover, in both
// interface languages.
#include "app/connections/ConnectionDetailsPopover.h"
#include "app/connections/ConnectionRowPresentation.h"
#include "app/connections/ConnectionSearchField.h"
#include "app/connections/ConnectionTexts.h"
#include "app/connections/ConnectionsView.h"
#include "app/connections/ConnectionsViewModel.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/uikit/RowActions.h"
#include "app/uikit/SettingsToggleRow.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/store/StoreDidSave.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QCheckBox>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QTest>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QScrollBar>
#include <QToolButton>

namespace muvelo {
namespace {

using Action = ConnectionLogDTO::ConnectionAction;
using Tint = ConnectionBadge::Tint;

// Zero-pads n into the last group, so widgetID(50) ends in 000000000050. n must not be negative,
// since the parsed result is dereferenced without a check.
UUID widgetID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
    return *UUID::fromString(text);
}

// Action, time, names and rule stay at the defaults of the type, and a row left like this is shown
// as proxied. Tests that need several separate rows vary the destination or the bundle id.
ConnectionLogDTO logRow(int n, std::string destination = "203.0.113.7:443") {
    ConnectionLogDTO log;
    log.id = widgetID(n);
    log.bundleID = "org.example.app";
    log.protocolType = "TCP";
    log.destination = std::move(destination);
    return log;
}

// A label made by hand, so the row tests depend on no app lookup and on no icon of the machine.
ConnectionAppLabel plainLabel(std::string name) {
    ConnectionAppLabel label;
    label.name = std::move(name);
    label.fallbackSymbol = "app.fill";
    label.searchableNames = {label.name};
    return label;
}

// The locale is passed in as English, so the texts do not follow the machine's own. The defaults
// stand for one unmerged entry with Discovery off.
ConnectionRowPresentation present(const ConnectionLogDTO& log, std::int64_t merged = 1, bool discovery = false) {
    return ConnectionRowPresentation::make(log, plainLabel("App"), merged, discovery, QLocale(QLocale::English));
}

// Each row edits a fresh log, turns it into a presentation and hands that to its own check, so a
// row can look at one badge or at several fields together.
TEST(ConnectionRow, BadgesAndTexts) {
    testsupport::qtApplication();
    struct Row {
        const char* what;
        std::function<void(ConnectionLogDTO&)> edit;
        std::int64_t merged;
        std::function<void(const ConnectionRowPresentation&)> check;
    };
    const std::vector<Row> rows{
        {"TCP is blue", [](auto&) {}, 1, [](const auto& r) { EXPECT_EQ(r.protocol, (ConnectionBadge{"TCP", Tint::blue})); }},
        {"any other protocol text is orange", [](auto& l) { l.protocolType = "tcp"; }, 1,
         [](const auto& r) { EXPECT_EQ(r.protocol.tint, Tint::orange); }},
        {"the DNS name beats the TLS name",
         [](auto& l) {
             // Both names are set, so the check shows which one wins. The lookup has no answer and
             // its name is used all the same.
             l.sniHostname = "b.example";
             l.dnsLookup = DNSLookupRecord{"a.example", "A", std::nullopt};
         },
         1, [](const auto& r) { EXPECT_EQ(r.hostName, QString("a.example")); }},
        {"the TLS name without a lookup", [](auto& l) { l.sniHostname = "b.example"; }, 1,
         [](const auto& r) { EXPECT_EQ(r.hostName, QString("b.example")); }},
        {"an unknown destination has no resolution badge",
         [](auto& l) {
             // The resolution is set on purpose: the unknown destination alone must be what hides
             // the badge, since the next row shows R for the same resolution.
             l.destination = "-";
             l.dnsResolution = DNSResolutionType::remote;
         },
         1,
         [](const auto& r) {
             EXPECT_FALSE(r.destinationKnown);
             EXPECT_FALSE(r.resolution);
         }},
        {"remote resolution is a green R", [](auto& l) { l.dnsResolution = DNSResolutionType::remote; }, 1,
         [](const auto& r) { EXPECT_EQ(r.resolution, (ConnectionBadge{"R", Tint::green})); }},
        {"merged count 1 has no badge", [](auto&) {}, 1, [](const auto& r) { EXPECT_FALSE(r.merged); }},
        {"merged count 2", [](auto&) {}, 2, [](const auto& r) { EXPECT_EQ(r.merged->text, QString("×2")); }},
        {"direct after a proxy failure is orange",
         [](auto& l) {
             // The reason is what turns the badge orange; the next row has the same action without
             // a reason and stays secondary.
             l.action = Action::direct;
             l.directFallbackReason = ConnectionLogDTO::FailureReason::proxyTimedOut;
         },
         1, [](const auto& r) { EXPECT_EQ(r.action, (ConnectionBadge{"Direct", Tint::orange})); }},
        {"plain direct is secondary", [](auto& l) { l.action = Action::direct; }, 1,
         [](const auto& r) { EXPECT_EQ(r.action.tint, Tint::secondary); }},
        {"proxy without a name", [](auto&) {}, 1, [](const auto& r) { EXPECT_EQ(r.action, (ConnectionBadge{"Proxy", Tint::purple})); }},
        {"group, proxy and fronts",
         [](auto& l) {
             // The three parts are joined as group, arrow, proxy and then the fronts after a dot:
             // G → P · via F.
             l.proxyName = "P";
             l.proxyGroups = "G";
             l.frontProxies = "F";
         },
         1, [](const auto& r) { EXPECT_EQ(r.action.text, QString("G → P · via F")); }},
        {"blocked", [](auto& l) { l.action = Action::block; }, 1, [](const auto& r) { EXPECT_EQ(r.action, (ConnectionBadge{"Blocked", Tint::red})); }},
        {"answered locally", [](auto& l) { l.action = Action::answeredLocally; }, 1,
         [](const auto& r) { EXPECT_EQ(r.action, (ConnectionBadge{"Fake-IP", Tint::teal})); }},
        {"Level 4 names no level", [](auto& l) { l.matchLevel = "Level 4"; }, 1, [](const auto& r) { EXPECT_FALSE(r.marker); }},
        {"Level 5 is a grey Def", [](auto& l) { l.matchLevel = "Level 5"; }, 1,
         [](const auto& r) { EXPECT_EQ(r.marker, (ConnectionBadge{"Def", Tint::gray})); }},
        {"Filter Miss is a yellow FM", [](auto& l) { l.matchLevel = "Filter Miss"; }, 1,
         [](const auto& r) { EXPECT_EQ(r.marker, (ConnectionBadge{"FM", Tint::yellow})); }},
        {"nothing to explain: no info button", [](auto&) {}, 1, [](const auto& r) { EXPECT_FALSE(r.showsInfo); }},
        {"a decision to explain", [](auto& l) { l.matchLevel = "Level 5"; }, 1, [](const auto& r) { EXPECT_TRUE(r.showsInfo); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Made anew for every row, so no edit reaches the next one.
        ConnectionLogDTO log = logRow(1);
        r.edit(log);
        r.check(present(log, r.merged));
    }
    // Add Rule needs both conditions. Discovery on without a rule shows it; the same row with
    // Discovery off does not, nor does a row with rule 9 while Discovery is on.
    ConnectionLogDTO unmatched = logRow(2);
    EXPECT_TRUE(present(unmatched, 1, true).showsAddRule) << "Add Rule only in Discovery without a rule";
    EXPECT_FALSE(present(unmatched, 1, false).showsAddRule);
    unmatched.matchedRuleID = widgetID(9);
    EXPECT_FALSE(present(unmatched, 1, true).showsAddRule);
    ConnectionLogDTO timed = logRow(3);
    timed.timestamp = Date::fromTimeIntervalSince1970(0);
    // Only the shape of the time is checked, as the hour shown for a fixed instant can differ with
    // the machine's time zone.
    EXPECT_TRUE(present(timed).time.contains(QRegularExpression("\\d+:\\d\\d:\\d\\d"))) << present(timed).time.toStdString();
}

// The table fixes which sections appear, in which order, and a few texts in each. Sections come
// from what the log holds: an edit that fills two unrelated fields gives two sections.
TEST(ConnectionDetailsView, SectionsByExample) {
    testsupport::qtApplication();
    // The expected texts are English, so the choice is set before any view is built and given back
    // at the end.
    AppLanguage::setStoredChoice("en");
    struct Row {
        const char* what;
        std::function<void(ConnectionLogDTO&)> edit;
        std::int64_t merged;
        // The rule as the catalog would give it now. A log that names a rule while this is empty
        // stands for a rule deleted since.
        std::optional<ConnectionMatchedRule> rule;
        QStringList sections;
        QStringList texts; // each must be among the shown texts
        QStringList absent = {};
    };
    // It says block, while the rows using it were proxied, so the popover has to tell the rule's
    // own action from what happened.
    const ConnectionMatchedRule blockRule{"Browser", AppType::app, ConnectionMatchedRule::Mode::block, std::string()};
    const std::vector<Row> rows{
        {"nothing but the title", [](auto&) {}, 1, std::nullopt, {}, {"Connection Details"}},
        {"merged alone", [](auto&) {}, 2, std::nullopt, {"notes"}, {"2 similar entries merged"}},
        {"failed without a reason", [](auto& l) { l.action = Action::failed; }, 1, std::nullopt, {"outcome"},
         {"Connection failed", "Muvelo couldn't complete this connection."}},
        {"failed with a reason",
         [](auto& l) {
             // The reason appears twice, as a readable text and as its code name, so both are
             // expected.
             l.action = Action::failed;
             l.failureReason = ConnectionLogDTO::FailureReason::proxyTimedOut;
         },
         1, std::nullopt, {"outcome"}, {"Timed out", "proxyTimedOut"}},
        {"direct on failure",
         [](auto& l) {
             l.action = Action::direct;
             l.directFallbackReason = ConnectionLogDTO::FailureReason::proxyConnectFailed;
         },
         1, std::nullopt, {"outcome"}, {"Direct on Failure", "proxyConnectFailed"}},
        {"direct entry of a failed connection",
         [](auto& l) {
             // A failed connection keeps its direct entry section but leaves out the network
             // interface. The next row, which did not fail, shows that line as System routing.
             l.action = Action::failed;
             l.directEntryName = "eth0 direct";
         },
         1, std::nullopt, {"outcome", "direct"}, {"Direct Entry", "eth0 direct"}, {"Network Interface"}},
        {"direct entry without an interface", [](auto& l) { l.directEntryName = "Home"; }, 1, std::nullopt, {"direct"},
         {"Network Interface", "System routing"}},
        {"NXDOMAIN answered here",
         [](auto& l) { l.dnsLookup = DNSLookupRecord{"x.example", "AAAA", DNSLookupRecord::Answer::noSuchName()}; }, 1,
         std::nullopt, {"dns"},
         {"x.example · AAAA", "NXDOMAIN", "Muvelo answered this query on this computer. It was not sent to the DNS server shown."}},
        {"a lookup without an answer", [](auto& l) { l.dnsLookup = DNSLookupRecord{"x.example", "A", std::nullopt}; }, 1,
         std::nullopt, {"dns"}, {"DNS lookup"}, {"Answer"}},
        {"route", [](auto& l) { l.frontProxies = "front"; l.proxyName = "exit"; }, 1, std::nullopt, {"route"},
         {"This computer → front → exit → 203.0.113.7:443"}},
        {"deleted rule without a level", [](auto& l) { l.matchedRuleID = widgetID(5); }, 1, std::nullopt, {"decision"},
         {"Rule has been deleted"}, {"Match Level"}},
        {"block rule proxied under a filter miss",
         [](auto& l) {
             // The rule blocks, yet the log keeps its default proxied action, so the popover shows
             // Block for the rule and the proxy with its explanation for what happened.
             l.matchedRuleID = widgetID(5);
             l.matchLevel = "Filter Miss";
         },
         1, blockRule, {"decision"}, {"Browser", "Block", "Proxy  (filter miss → default)", "Filter Miss → Default"}, {"Path"}},
        {"an absent level reads Unknown", [](auto& l) { l.matchedRuleID = widgetID(5); }, 1, blockRule, {"decision"}, {"Unknown"}},
        {"default route", [](auto& l) { l.matchLevel = "Level 5"; }, 1, std::nullopt, {"decision"},
         {"No rule matches this app, so the configuration's default behavior applied.", "Actual Action"}},
        {"discovery", [](auto& l) { l.matchLevel = "Discovery Fallback"; }, 1, std::nullopt, {"decision"},
         {"Discovery Fallback", "No rule matches this app, so Discovery's fallback policy applied."}},
        {"process and resolution",
         [](auto& l) {
             // The path fills the process section and the resolution fills the notes, in that
             // order.
             l.appPath = "/usr/bin/curl";
             l.dnsResolution = DNSResolutionType::local;
         },
         1, std::nullopt, {"process", "notes"}, {"Executable", "/usr/bin/curl", "Local DNS - IP resolved locally before proxying"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ConnectionLogDTO log = logRow(1);
        r.edit(log);
        ConnectionDetailsView view(ConnectionDetails(log, r.merged), r.rule);
        // Compares the whole list, so an extra section or another order fails as well as a missing
        // one.
        EXPECT_EQ(view.sectionNames(), r.sections);
        const QStringList texts = view.texts();
        for (const QString& text : r.texts) EXPECT_TRUE(texts.contains(text)) << text.toStdString() << " in " << texts.join(" | ").toStdString();
        for (const QString& text : r.absent) EXPECT_FALSE(texts.contains(text)) << text.toStdString();
        // One divider belongs to each section, so a popover with nothing but its title has none.
        EXPECT_EQ(view.findChildren<QFrame*>("divider").size(), r.sections.size());
    }
    // The stored choice is shared by the whole process; left at English it would carry over into
    // the tests that run later.
    AppLanguage::setStoredChoice("system");
}

// The texts the details offer for copying (the program's path, the route, the reason's code) are
// selected and copied from the keyboard as with the pointer.
TEST(ConnectionDetailsView, ASelectableTextIsCopiedFromTheKeyboard) {
    testsupport::qtApplication();
    AppLanguage::setStoredChoice("en");
    ConnectionLogDTO log = logRow(1);
    log.appPath = "/usr/bin/curl";
    ConnectionDetailsView view(ConnectionDetails(log, 1), std::nullopt);
    view.show();
    QLabel* path = nullptr;
    // The label is found by its text, since only the path itself is of interest and not its place
    // in the view.
    for (QLabel* label : view.findChildren<QLabel*>()) {
        if (label->text() == "/usr/bin/curl") path = label;
    }
    ASSERT_TRUE(path);
    // The policy is a set of flags, so the Tab bit is tested and a label that also takes clicks
    // passes.
    EXPECT_TRUE(path->focusPolicy() & Qt::TabFocus) << "Tab reaches the text";
    path->setFocus(Qt::TabFocusReason);
    // A known text goes in first, so a copy that does nothing is seen as "before" and not mistaken
    // for success.
    QGuiApplication::clipboard()->setText("before");
    // Select all has to come before copy, because copying takes the current selection. The events
    // go straight to the label, so the test does not need its window to be the active one.
    for (const QKeySequence::StandardKey key : {QKeySequence::SelectAll, QKeySequence::Copy}) {
        // The first key combination the platform binds to the command, so the test does not fix
        // its own shortcut.
        const QKeyCombination combination = QKeySequence(key)[0];
        QKeyEvent press(QEvent::KeyPress, combination.key(), combination.keyboardModifiers());
        QCoreApplication::sendEvent(path, &press);
    }
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "/usr/bin/curl");
    AppLanguage::setStoredChoice("system");
}

// Each call finishes at once and reports nothing, so switching logging or Discovery in these tests
// meets no failure and a poll brings no rows.
struct NoCore final : ConnectionsViewModel::Core {
    bool isRunning() const override { return false; }
    asio::awaitable<std::vector<ConnectionLogDTO>> fetchLogs() override { co_return std::vector<ConnectionLogDTO>{}; }
    asio::awaitable<void> setLogging(bool) override { co_return; }
    asio::awaitable<void> setDiscoveryMode(bool, std::optional<OutboundReference>, std::optional<Date>) override { co_return; }
};
// Nothing is stored and writes are dropped, so a model starts from its own defaults. The fallback
// sheet test relies on this for its first choice.
struct NoSettings final : ConnectionsViewModel::Settings {
    std::optional<bool> loggingEnabled() const override { return std::nullopt; }
    void setLoggingEnabled(bool) override {}
    std::optional<std::string> discoveryFallbackKind() const override { return std::nullopt; }
    std::optional<std::string> discoveryFallbackProxyID() const override { return std::nullopt; }
    void setDiscoveryFallback(const std::string&, const std::optional<std::string>&) override {}
};
struct NoSources final : ConnectionAppLabel::Sources {
    std::optional<ResolvedApp> resolveApp(const std::string&) override { return std::nullopt; }
    ConnectionAppLabel::PathKind pathKind(const std::string&) override { return {}; }
};
struct FixedRules final : ConnectionRuleCatalog {
    // Tests change this after the page is built. The catalog hands out a copy, so a change shows
    // only once the page reads the rules again.
    std::vector<Rule> list;
    // A store that gives no rule when the details open.
    bool failing = false;
    std::vector<Rule> rules() override { return list; }
    std::optional<ConnectionMatchedRule> rule(const UUID& id) override {
        // Only the lookup of a single rule fails; rules() still answers, so rows keep their names
        // while the details get no rule.
        if (failing) throw std::runtime_error("the store is gone");
        // Named with its class so that the base lookup runs; a plain call would come back into
        // this override.
        return ConnectionRuleCatalog::rule(id);
    }
};

// Keeps what each request carried, in order, and opens nothing. A refused Add Rule leaves no entry
// here.
struct RecordedAdding final : ConnectionRuleAdding {
    std::vector<std::pair<std::string, std::optional<std::string>>> asked;
    void addRule(QWidget*, const std::string& bundleID, const std::optional<std::string>& appPath) override {
        asked.emplace_back(bundleID, appPath);
    }
};

// A default that does not lead to direct unless told; the sheet's alert answered by a list.
struct FixedFallbacks final : ConnectionDiscoveryFallbacks {
    std::vector<DiscoveryFallbackChoice::Proxy> proxies;
    bool leadsToDirect = false;
    struct Answers final : DiscoveryFallbackSheet::Confirmation {
        // Answers at once without a window, so confirming in the sheet does not wait for a user.
        bool confirmStart(QWidget*) override { return true; }
    } answers;
    std::vector<DiscoveryFallbackChoice::Proxy> offeredProxies() override { return proxies; }
    bool defaultLeadsToDirect() override { return leadsToDirect; }
    // Names by entry id. An id that is not listed counts as an entry that is gone, which the chip
    // shows as a missing proxy.
    std::map<UUID, std::string> names;
    std::optional<std::string> entryName(const UUID& id) override {
        const auto found = names.find(id);
        return found == names.end() ? std::nullopt : std::optional(found->second);
    }
    DiscoveryFallbackSheet::Confirmation& confirmation() override { return answers; }
};

// Everything a page needs apart from its rules. A page must be declared after this object, so that
// it is destroyed before the model and the doubles it was given.
struct PageWorld {
    RecordedAdding adding;
    FixedFallbacks fallbacks;
    platform::runtime::testing::VirtualTimeExecutor vt;
    NoSettings settings;
    NoSources sources;
    EncryptedDNSDetector detector{vt.clock()};
    // Both executors are the virtual one, so queued work waits for runUntilIdle(). Rows given with
    // setConnections() show in the model without that.
    ConnectionsViewModel model{std::make_shared<NoCore>(), settings, sources, detector, vt.executor(), vt.executor(), vt.clock(), "com.ravik.Muvelo"};
};

// One field goes through the whole test and each part starts from the terms the part before left,
// so the order of the keys matters.
TEST(ConnectionSearchField, ChipsOverflowAndKeys) {
    testsupport::qtApplication();
    PageWorld world;
    ConnectionSearchField field(world.model, false);
    field.show();
    // Blanks make a draft that is not empty but holds no term: there is something to clear and
    // nothing to add.
    QTest::keyClicks(&field.lineEdit(), "   ");
    EXPECT_FALSE(field.addButton().isVisibleTo(&field)) << "three blanks: no Add filter";
    EXPECT_TRUE(field.clearButton().isVisibleTo(&field)) << "but Clear all filters";
    QTest::keyClick(&field.lineEdit(), Qt::Key_Return);
    EXPECT_TRUE(world.model.filters().terms.empty());
    EXPECT_EQ(field.lineEdit().text(), "   ") << "a refused commit keeps the draft";
    field.lineEdit().clear();
    // Five terms are committed with Return, each emptying the draft. The field shows the last
    // three as chips and counts the others: 5 - 3 gives +2.
    for (const char* term : {"T0", "T1", "T2", "T3", "T4"}) {
        QTest::keyClicks(&field.lineEdit(), term);
        QTest::keyClick(&field.lineEdit(), Qt::Key_Return);
    }
    EXPECT_EQ(field.lineEdit().text(), "");
    EXPECT_EQ(field.chipTexts(), (QStringList{"T2", "T3", "T4"}));
    EXPECT_EQ(field.overflowText(), "+2");
    const auto items = field.overflowButton().menu()->actions();
    // Asserted before the items are indexed. The menu holds the hidden terms with the oldest
    // first, so T0 comes before T1.
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), "Remove filter: contains “T0”");
    // Removing T0 leaves four terms. The three chips stay as they were and only T1 is still
    // hidden, hence +1.
    items[0]->trigger();
    EXPECT_EQ(field.chipTexts(), (QStringList{"T2", "T3", "T4"}));
    EXPECT_EQ(field.overflowText(), "+1");

    // The draft is empty, so Backspace takes T4. T1, T2 and T3 now fit, and T1 comes out of the
    // menu as a chip.
    QTest::keyClick(&field.lineEdit(), Qt::Key_Backspace);
    EXPECT_EQ(world.model.filters().terms.size(), 3u) << "an empty draft: the last term goes";
    EXPECT_EQ(field.chipTexts(), (QStringList{"T1", "T2", "T3"}));
    // Text being composed is not yet part of the line edit's text, so the draft still reads as
    // empty. Backspace belongs to the input method here, and testing the text alone would lose a
    // term.
    QInputMethodEvent composing(QStringLiteral("ni"), {});
    QCoreApplication::sendEvent(&field.lineEdit(), &composing);
    QTest::keyClick(&field.lineEdit(), Qt::Key_Backspace);
    EXPECT_EQ(world.model.filters().terms.size(), 3u) << "no term goes while an input method composes";
    // An event with neither composed nor committed text ends the composition and inserts nothing,
    // so the next keys act on an empty draft.
    QInputMethodEvent done(QString(), {});
    QCoreApplication::sendEvent(&field.lineEdit(), &done);
    QTest::keyClicks(&field.lineEdit(), "x");
    QTest::keyClick(&field.lineEdit(), Qt::Key_Backspace);
    EXPECT_EQ(world.model.filters().terms.size(), 3u) << "a draft letter is deleted, no term";
    field.clearButton().click();
    EXPECT_TRUE(world.model.filters().terms.empty());
    EXPECT_EQ(field.overflowText(), "");
    // With no draft and no term left, Backspace has to do nothing instead of removing from an
    // empty list.
    QTest::keyClick(&field.lineEdit(), Qt::Key_Backspace);
    EXPECT_TRUE(world.model.filters().terms.empty());
}

// Each pass builds its own world and page, so no dismissed banner, search or renamed rule reaches
// the second language.
TEST(ConnectionsView, StatesBannerAndPopoverInBothLanguages) {
    testsupport::qtApplication();
    for (const char* language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        // Set and applied before the page is built, so that its widgets take their first texts in
        // this language.
        AppLanguage::setStoredChoice(language);
        AppLanguage::applyToApplication();
        const bool chinese = std::string(language) == "zh-Hans";
        PageWorld world;
        FixedRules rules;
        // The two rules differ in what they match: this one holds a host name, the next one only
        // addresses. The banner depends on that difference further down.
        ConnectionRuleCatalog::Rule hostRule{widgetID(50), {"org.example.doh", "DoH App", std::nullopt, AppType::app},
                                             "example.com", {"DoH App", AppType::app, ConnectionMatchedRule::Mode::proxy, std::nullopt}};
        ConnectionRuleCatalog::Rule addressRule{widgetID(51), {"org.example.ips", "IPs", std::nullopt, AppType::app},
                                                "10.0.0.0/8, 192.168.1.1", {"IPs", AppType::app, ConnectionMatchedRule::Mode::direct, std::nullopt}};
        rules.list = {hostRule, addressRule};
        ConnectionsView page(world.model, rules, world.adding, world.fallbacks);
        page.resize(900, 500);
        page.show();
        EXPECT_EQ(page.shownState(), "empty");
        EXPECT_TRUE(page.findChild<QLabel*>("connections-empty-title")->text() == (chinese ? "没有连接" : "No Connections"));
        EXPECT_EQ(page.emptyStateSymbol(), "arrow.left.arrow.right");
        EXPECT_FALSE(page.encryptedDNSBanner().isVisibleTo(&page));

        // A row with a rule and a level has a decision to explain, while the plain row below has
        // none. They are given in this order, so the details are later asked for at row 0 and row
        // 1.
        ConnectionLogDTO routed = logRow(1);
        routed.matchedRuleID = widgetID(50);
        routed.matchLevel = "Level 0";
        routed.proxyName = "dante";
        ConnectionLogDTO plain = logRow(2, "198.51.100.2:80");
        world.model.setConnections({routed, plain});
        EXPECT_EQ(page.shownState(), "list");
        EXPECT_EQ(page.list().model()->rowCount(), 2);
        // Drawing into a picture makes the page paint its rows even though no one looks at it.
        EXPECT_FALSE(page.grab().isNull());

        // Rows exist but none pass the search, which has its own title and symbol, apart from
        // those of a list with no rows.
        ConnectionSearchFilters filters;
        filters.commit("nothing-matches");
        world.model.setFilters(filters);
        EXPECT_EQ(page.shownState(), "noMatches");
        EXPECT_EQ(page.findChild<QLabel*>("connections-empty-title")->text(), chinese ? "没有匹配的连接" : "No Matching Connections");
        EXPECT_EQ(page.emptyStateSymbol(), "line.3.horizontal.decrease.circle");
        // Cleared again, since the checks on the details need both rows back.
        world.model.setFilters({});

        // Both apps send the same two lookups to the same resolver, under ids of their own. Only
        // their rules differ, so the rule must be what decides which app the banner names.
        for (int i = 0; i < 2; ++i) {
            world.detector.ingest([&] {
                ConnectionLogDTO doh = logRow(100 + i, "9.9.9.9:853");
                doh.bundleID = "org.example.doh";
                return doh;
            }());
            world.detector.ingest([&] {
                ConnectionLogDTO doh = logRow(200 + i, "9.9.9.9:853");
                doh.bundleID = "org.example.ips";
                return doh;
            }());
        }
        EXPECT_TRUE(page.encryptedDNSBanner().isVisibleTo(&page)) << "a suspect with a host-name rule";
        EXPECT_EQ(page.findChild<QLabel*>("connections-doh-apps")->text(),
                  QString(chinese ? "受影响的应用：" : "Affected apps: ") + "org.example.doh")
            << "the address-only rule does not count";
        EXPECT_EQ(page.findChild<QLabel*>("connections-doh-advice")->text(),
                  chinese ? "请尝试在应用的设置中关闭安全 DNS / 基于 HTTPS 的 DNS，或在这些规则中改用 IP 范围。"
                          : "Try disabling Secure DNS / DNS over HTTPS in the app's settings, or use IP ranges in these rules.");
        auto* dismiss = page.findChild<QToolButton*>("connections-doh-dismiss");
        EXPECT_EQ(dismiss->toolTip(), chinese ? "下次启动前不再显示" : "Dismiss until next session");
        // The button's tool tip doubles as its name for assistive tools, so the two have to change
        // together.
        EXPECT_EQ(dismiss->accessibleName(), dismiss->toolTip());
        dismiss->click();
        EXPECT_FALSE(page.encryptedDNSBanner().isVisibleTo(&page));

        EXPECT_EQ(page.openDetails(1), nullptr) << "a row with nothing to explain opens nothing";
        ConnectionDetailsView* details = page.openDetails(0);
        // Asserted before use: openDetails() returns null for a row that opens nothing, as the
        // line above it shows.
        ASSERT_NE(details, nullptr);
        const QStringList texts = details->texts();
        EXPECT_TRUE(texts.contains("DoH App")) << "the rule's current name";
        EXPECT_TRUE(texts.contains(chinese ? "精确路径" : "Exact Path"));

        int rebuilds = 0;
        // Counts the rebuilds of the entries. A reload that announced a change every time would
        // fail the first check even though the names stay right.
        QObject::connect(&world.model, &ConnectionsViewModel::filteredEntriesChanged, &page, [&] { ++rebuilds; });
        page.reloadRules();
        EXPECT_EQ(rebuilds, 0) << "unchanged rule names rebuild nothing";
        // The custom name takes the place of the app's own name in the label, so this one edit
        // should cost exactly one rebuild.
        rules.list[0].naming.customName = "Resolver";
        page.reloadRules();
        EXPECT_EQ(rebuilds, 1);
        EXPECT_EQ(world.model.filteredEntries()[0].label.name, "Resolver") << "a renamed rule relabels its rows";
    }
    AppLanguage::setStoredChoice("system");
    // Storing the choice is not enough here, because the loop also applied it to the application.
    AppLanguage::applyToApplication();
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// A change saved elsewhere while the page shows (the tray menu, automation) reaches it without a
// change of window: the rows' names and whether Discovery asks for a fallback follow the store.
TEST(ConnectionsView, ASaveOfTheConfigurationStoreWhileShownRereadsTheRules) {
    testsupport::qtApplication();
    PageWorld world;
    // The main actor is shared by the process. The old one is kept so that it can be put back
    // before the executor of this test is gone.
    const MainActor previous = MainActor::current();
    // Installed before the page exists, so that what the page runs on the main actor goes to the
    // virtual executor and save() can run it to its end.
    MainActor::install(MainActor(world.vt.executor(), world.vt.clock()));
    FixedRules rules;
    rules.list = {{widgetID(50), {"org.example.app", "Example", std::nullopt, AppType::app}, std::nullopt,
                   {"Example", AppType::app, ConnectionMatchedRule::Mode::proxy, std::nullopt}}};
    // Posts what the store posts after a save, with one updated object of the given kind, then
    // runs the work this queued.
    const auto save = [&](const char* entity) {
        platform::store::StoreDidSave saved;
        // The object's id is not that of the rule in the list, so the page has to react to the
        // kind of object and not to a known id.
        saved.updated = std::vector<platform::store::ObjectReference>{{entity, widgetID(1)}};
        platform::runtime::NotificationCenter::defaultCenter().post(
            {platform::store::storeDidSaveNotification, std::make_any<platform::store::StoreDidSave>(saved)});
        world.vt.runUntilIdle();
    };
    {
        ConnectionsView page(world.model, rules, world.adding, world.fallbacks);
        page.show();
        ConnectionLogDTO routed = logRow(1);
        routed.matchedRuleID = widgetID(50);
        world.model.setConnections({routed});
        ASSERT_EQ(world.model.filteredEntries().size(), 1u);
        EXPECT_EQ(world.model.filteredEntries()[0].label.name, "Example");
        EXPECT_FALSE(world.model.discoveryFallbackApplies());

        // The catalog changes first and the save is announced after it, as the page reads the
        // catalog when the notice arrives.
        rules.list[0].naming.customName = "Renamed";
        save("AppRule");
        EXPECT_EQ(world.model.filteredEntries()[0].label.name, "Renamed") << "a rule renamed elsewhere";
        // A save of another kind of object: what the page must read again here is whether the
        // default leads to direct, not the names.
        world.fallbacks.leadsToDirect = true;
        save("AppConfiguration");
        EXPECT_TRUE(world.model.discoveryFallbackApplies()) << "the active configuration's default now leads to direct";

        page.hide();
        // The edit made while the page is hidden has to wait. The name stays Renamed through the
        // save, and showing the page brings the new one without a further notice.
        rules.list[0].naming.customName = "While Hidden";
        save("AppRule");
        EXPECT_EQ(world.model.filteredEntries()[0].label.name, "Renamed") << "a hidden page reads nothing";
        page.show();
        EXPECT_EQ(world.model.filteredEntries()[0].label.name, "While Hidden") << "showing reads the rules again";
    }
    // Runs what the ended page may have left queued while this executor is still the installed
    // one.
    world.vt.runUntilIdle();
    MainActor::install(previous);
}

// A page polls while it shows. The window holds a page it let go under an alert until the alert's loop
// returns, while the next page over the same model already shows: the held page's end leaves that page's
// poll running, and a page that ends on screen stops its own.
TEST(ConnectionsView, OnlyThePageOnScreenStopsThePollWhenItEnds) {
    testsupport::qtApplication();
    PageWorld world;
    FixedRules rules;
    // Held by pointer so that the test decides when each page ends, which is what it compares.
    auto held = std::make_unique<ConnectionsView>(world.model, rules, world.adding, world.fallbacks);
    held->show();
    ASSERT_TRUE(world.model.isPolling());
    held->hide();
    EXPECT_FALSE(world.model.isPolling());
    auto shown = std::make_unique<ConnectionsView>(world.model, rules, world.adding, world.fallbacks);
    shown->show();
    ASSERT_TRUE(world.model.isPolling());
    // This page was hidden before the other one was shown, so the running poll is not its own.
    // Stopping without that check would leave the visible page without updates.
    held.reset();
    EXPECT_TRUE(world.model.isPolling()) << "the page on screen still polls";
    // The page is still on screen and gets no hide() first, so its end must stop the poll itself.
    shown.reset();
    EXPECT_FALSE(world.model.isPolling());
}

// Follows Discovery from on through pause to off. The same two rows stay in the list, so each
// change in their buttons comes from the mode and not from the data.
TEST(ConnectionsView, DiscoverySwitchAndBanner) {
    testsupport::qtApplication();
    AppLanguage::setStoredChoice("en");
    PageWorld world;
    FixedRules rules;
    ConnectionsView page(world.model, rules, world.adding, world.fallbacks);
    page.show();
    EXPECT_FALSE(page.discoveryBanner().isVisibleTo(&page));
    page.discoverySwitch().click();
    // The switch starts work on the virtual executor, so the state is read only after that has
    // run.
    world.vt.runUntilIdle();
    EXPECT_TRUE(world.model.isDiscoveryMode());
    EXPECT_FALSE(world.model.isChoosingDiscoveryFallback()) << "a default that is not direct: Discovery follows it";
    EXPECT_TRUE(page.discoveryBanner().isVisibleTo(&page));
    ConnectionLogDTO unmatched = logRow(7);
    // The path is set so that the check on the recorded request shows it travels along with the
    // bundle id.
    unmatched.appPath = "/usr/bin/wget";
    ConnectionLogDTO matched = logRow(8);
    matched.matchedRuleID = widgetID(9);
    matched.matchLevel = "Level 0";
    matched.action = Action::proxy;
    matched.proxyName = "dante";
    world.model.setConnections({unmatched, matched});
    // The rows' buttons say what they do in their tool tips: Add Rule names the app, the info says what it opens.
    const auto buttonsOf = [&page](int row) {
        // The buttons belong to the row that is current, so the row is chosen first and the
        // buttons are refreshed by hand instead of waiting for events.
        page.list().setCurrentIndex(page.entries().index(row));
        page.rowActions().refresh();
        return page.rowActions().buttons();
    };
    const std::vector<QAbstractButton*> unmatchedButtons = buttonsOf(0);
    ASSERT_EQ(unmatchedButtons.size(), 1u) << "nothing to explain, only Add Rule";
    EXPECT_EQ(unmatchedButtons[0]->toolTip(), "Add a proxy rule for org.example.app");
    const std::vector<QAbstractButton*> matchedButtons = buttonsOf(1);
    ASSERT_EQ(matchedButtons.size(), 1u) << "a rule decided it: only the details";
    EXPECT_EQ(matchedButtons[0]->toolTip(), "View connection details");
    EXPECT_EQ(matchedButtons[0]->accessibleName(), "View connection details");
    // Read after the current row has moved on, so the button made for row 0 has to outlive the
    // move to row 1.
    EXPECT_EQ(unmatchedButtons[0]->accessibleName(), "Add Rule");
    for (QAbstractButton* button : {unmatchedButtons[0], matchedButtons[0]}) EXPECT_NE(button->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(page.addRule(0));
    // The refused call must not reach the recorder; the next line finds one request for the two
    // calls.
    EXPECT_FALSE(page.addRule(1)) << "a row with a rule offers no Add Rule";
    ASSERT_EQ(world.adding.asked.size(), 1u);
    EXPECT_EQ(world.adding.asked[0], (std::pair<std::string, std::optional<std::string>>{"org.example.app", "/usr/bin/wget"}));
    EXPECT_FALSE(page.grab().isNull());
    auto* pause = page.findChild<QToolButton*>("connections-discovery-pause");
    EXPECT_EQ(pause->text(), "Pause");
    // One button serves both ways: its text names what the next press does, so it changes with the
    // state.
    pause->click();
    EXPECT_TRUE(world.model.isDiscoveryPaused());
    EXPECT_EQ(pause->text(), "Resume");
    page.discoverySwitch().click();
    world.vt.runUntilIdle();
    EXPECT_FALSE(world.model.isDiscoveryMode());
    // This row still has no rule, so the mode alone withdraws the offer. The checks that follow
    // see the same in the buttons and in what is painted.
    EXPECT_FALSE(page.addRule(0)) << "with Discovery off the rows offer no Add Rule";
    EXPECT_TRUE(buttonsOf(0).empty()) << "the row the user is on loses its Add Rule button";
    EXPECT_FALSE(page.entries().presentation(0).showsAddRule) << "the row no longer paints it";
    page.loggingSwitch().click();
    EXPECT_FALSE(world.model.isLive());
    EXPECT_EQ(page.loggingSwitch().toolTip(), "Better performance.\nTraffic flows normally without recording.")
        << "the help follows the switch";
    // Logging is turned back on to see the help text change both ways.
    page.loggingSwitch().click();
    EXPECT_EQ(page.loggingSwitch().toolTip(), "Recording connections.\nTurn off to improve performance.");
    EXPECT_FALSE(world.model.isDiscoveryPaused()) << "turning Discovery off ends the pause";
    EXPECT_FALSE(page.discoveryBanner().isVisibleTo(&page));
    AppLanguage::setStoredChoice("system");
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// Resolves one app, with an icon.
struct IconSources final : ConnectionAppLabel::Sources {
    // Counts the lookups, so a test can tell an icon that was kept from one resolved again.
    int asks = 0;
    std::optional<ResolvedApp> resolveApp(const std::string& identifier) override {
        ++asks;
        // Only the owner is known. A helper of that app does not resolve by its own identifier.
        if (identifier != "org.example.owner") return std::nullopt;
        ResolvedApp app;
        app.bundleID = identifier;
        app.name = "Owner";
        app.type = ResolvedApp::Type::app;
        // A filled pixmap gives an icon that is not null, which is what the rows are tested for.
        // It needs the application to exist first.
        QPixmap square(16, 16);
        square.fill(Qt::red);
        app.icon = QIcon(square);
        return app;
    }
    ConnectionAppLabel::PathKind pathKind(const std::string&) override { return {}; }
};

// The model is built here and not taken from PageWorld, whose sources resolve nothing.
TEST(ConnectionsView, RowIconIsTheOwnersElseTheProcessesElseTheSymbol) {
    testsupport::qtApplication();
    platform::runtime::testing::VirtualTimeExecutor vt;
    NoSettings settings;
    IconSources sources;
    EncryptedDNSDetector detector(vt.clock());
    ConnectionsViewModel model(std::make_shared<NoCore>(), settings, sources, detector, vt.executor(), vt.executor(), vt.clock(), "own");
    FixedRules rules;
    RecordedAdding adding;
    FixedFallbacks fallbacks;
    ConnectionsView page(model, rules, adding, fallbacks);
    ConnectionLogDTO child = logRow(1);
    // The helper's own identifier does not resolve, so its icon can come only from the parent
    // named on the next line.
    child.bundleID = "org.example.owner.helper";
    child.parentBundleID = "org.example.owner";
    ConnectionLogDTO owner = logRow(2);
    owner.bundleID = "org.example.owner";
    ConnectionLogDTO lonely = logRow(3);
    lonely.bundleID = "org.example.nobody";
    model.setConnections({child, owner, lonely});
    EXPECT_FALSE(page.entries().icon(0).isNull()) << "the owner's icon";
    EXPECT_FALSE(page.entries().icon(1).isNull());
    EXPECT_TRUE(page.entries().icon(2).isNull()) << "nothing resolves: the symbol is drawn";
    // Taken after the icons have been read once. Asking for the same row again must leave the
    // count unchanged.
    const int asked = sources.asks;
    page.entries().icon(0);
    EXPECT_EQ(sources.asks, asked) << "icons are cached by identifier";
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// A default that leads to direct: turning Discovery on opens the fallback sheet; its cancel turns
// Discovery off again, its confirm starts Discovery with the choice, and the banner's Change reopens it,
// where a cancel leaves Discovery on.
TEST(ConnectionsView, TheFallbackSheetWhenTheDefaultLeadsToDirect) {
    // The sheet opens three times in one run: cancelled, confirmed, then reopened from the banner.
    // The last cancel must behave differently from the first, because Discovery is already running
    // by then.
    testsupport::qtApplication();
    AppLanguage::setStoredChoice("en");
    PageWorld world;
    world.fallbacks.leadsToDirect = true;
    // One proxy is offered. With nothing stored in the settings, the sheet starts on it.
    world.fallbacks.proxies = {{widgetID(20), "Tokyo"}};
    FixedRules rules;
    ConnectionsView page(world.model, rules, world.adding, world.fallbacks);
    page.show();
    page.discoverySwitch().click();
    world.vt.runUntilIdle();
    ASSERT_NE(page.fallbackSheet(), nullptr);
    EXPECT_EQ(page.fallbackSheet()->choice().kind, DiscoveryFallbackKind::proxy) << "no stored choice: the first proxy";
    // Cancelling at this point has to undo the switch: Discovery was not started yet and must not
    // stay half on.
    page.fallbackSheet()->cancelChoice();
    world.vt.runUntilIdle();
    EXPECT_FALSE(world.model.isDiscoveryMode());
    EXPECT_FALSE(world.model.isChoosingDiscoveryFallback());

    page.discoverySwitch().click();
    world.vt.runUntilIdle();
    ASSERT_NE(page.fallbackSheet(), nullptr);
    // Differs from the choice the sheet opened with, so the stored result shows that the selection
    // was used.
    page.fallbackSheet()->selectKind(DiscoveryFallbackKind::block);
    page.fallbackSheet()->confirmChoice();
    world.vt.runUntilIdle();
    EXPECT_TRUE(world.model.isDiscoveryMode());
    EXPECT_EQ(world.model.discoveryFallback(), OutboundReference::block());
    EXPECT_TRUE(page.discoveryChange().isVisibleTo(&page)) << "a chosen fallback can be changed";
    EXPECT_EQ(page.discoveryChange().text(), "Change");

    page.discoveryChange().click();
    QApplication::processEvents();
    ASSERT_NE(page.fallbackSheet(), nullptr);
    // The sheet would start on the proxy without a choice, so Block here shows that it read the
    // current one.
    EXPECT_EQ(page.fallbackSheet()->choice().kind, DiscoveryFallbackKind::block) << "opens on the current choice";
    page.fallbackSheet()->cancelChoice();
    world.vt.runUntilIdle();
    EXPECT_TRUE(world.model.isDiscoveryMode()) << "cancelling a change leaves Discovery on";
    EXPECT_FALSE(world.model.isReopeningFallbackSheet());
    AppLanguage::setStoredChoice("system");
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// The toolbar's spacing by its measured width, and the page's own as it is resized.
TEST(ConnectionsView, TheToolbarsSpacingFollowsItsWidth) {
    testsupport::qtApplication();
    // Zero and below mean no width has been measured and give the wide spacing. From there up to
    // 680 it is narrow, and 679.5 shows that the width is not rounded up to the limit. 680 itself
    // is wide again.
    for (auto [width, spacing] : {std::pair{0.0, 20}, std::pair{-1.0, 20}, std::pair{1.0, 12}, std::pair{679.0, 12},
                                  std::pair{679.5, 12}, std::pair{680.0, 20}, std::pair{1400.0, 20}}) {
        EXPECT_EQ(connectionsToolbarSpacing(width), spacing) << width;
    }
    PageWorld world;
    FixedRules rules;
    ConnectionsView page(world.model, rules, world.adding, world.fallbacks);
    EXPECT_EQ(page.toolbarSpacing(), 20) << "not measured yet";
    page.resize(600, 400);
    page.show();
    // The spacing follows the resize through events, so it is awaited and not read at once. The
    // page at 600 is narrower than the limit of 680.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return page.toolbarSpacing() == 12; }));
    // Wide again, so the spacing is shown to go back and not only to shrink.
    page.resize(900, 400);
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return page.toolbarSpacing() == 20; }));
    EXPECT_NE(page.findChild<QWidget*>("connections-logging-help"), nullptr);
    EXPECT_NE(page.findChild<QWidget*>("connections-discovery-help"), nullptr);
    EXPECT_EQ(page.loggingSwitch().accessibleName(), "Logging");
    EXPECT_TRUE(page.loggingSwitch().text().isEmpty()) << "its label stands beside it";
}

// Logging and Discovery are the app's switches (as on the settings pages), each reached by Tab after
// its help mark, turned by Space and named in the interface language; Discovery fills orange when on.
TEST(ConnectionsView, LoggingAndDiscoveryAreSwitchesTheKeyboardReachesAndTurns) {
    testsupport::qtApplication();
    AppLanguage::setStoredChoice("en");
    PageWorld world;
    FixedRules rules;
    ConnectionsView page(world.model, rules, world.adding, world.fallbacks);
    page.resize(900, 400);
    page.show();
    // Focus and Tab need a window that is really shown, so the test stops here if it does not
    // appear.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    const auto key = [](Qt::Key pressed) {
        // Sent to whatever holds the focus, as a keyboard would. Something must hold it, so the
        // caller sets the focus first.
        QTest::keyClick(QApplication::focusWidget(), pressed);
        QApplication::processEvents();
    };
    struct Row {
        const char* name;
        const char* help;
        // Reads the model and not the switch, so a switch that turns without telling the model is
        // caught.
        std::function<bool()> isOn;
        const char* english;
        const char* chinese;
    };
    const Row rows[] = {
        {"connections-logging", "connections-logging-help", [&] { return world.model.isLive(); }, "Logging", "记录"},
        {"connections-discovery", "connections-discovery-help", [&] { return world.model.isDiscoveryMode(); }, "Discovery", "发现"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The cast gives null for another kind of widget as well as for a missing one.
        auto* toggle = qobject_cast<ToggleSwitch*>(page.findChild<QWidget*>(row.name));
        ASSERT_NE(toggle, nullptr) << "a switch, not a check box";
        EXPECT_TRUE(toggle->text().isEmpty()) << "its label stands beside it";
        EXPECT_EQ(toggle->accessibleName(), row.english);
        // Focus starts on the help mark, so one Tab has to land exactly on the switch; a widget in
        // between would fail the test.
        page.findChild<QWidget*>(row.help)->setFocus();
        key(Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), toggle);
        const bool before = row.isOn();
        key(Qt::Key_Space);
        EXPECT_NE(row.isOn(), before) << "Space turns it";
        // The switch and the model are compared after the press, since either could change alone.
        EXPECT_EQ(toggle->isChecked(), row.isOn());
        // A second press brings the state back, so each row leaves the model as it found it and
        // the click further down turns Discovery on.
        key(Qt::Key_Space);
        EXPECT_EQ(row.isOn(), before) << "and back";
    }
    page.discoverySwitch().click();
    // Holds straight after the click, before the virtual executor has run, so the switch can be
    // painted in its on state.
    ASSERT_TRUE(world.model.isDiscoveryMode());
    const QImage on = page.discoverySwitch().grab().toImage();
    // One pixel, a quarter in from the left at half height, stands for the fill. Much red with
    // little blue passes as orange; a light grey has enough red but fails on the blue.
    const QColor fill = on.pixelColor(on.width() / 4, on.height() / 2);
    EXPECT_GT(fill.red(), 200) << fill.name().toStdString();
    EXPECT_LT(fill.blue(), 80) << "Discovery's switch is orange when on: " << fill.name().toStdString();
    // What a switch of the interface language sends every widget (a test runs no event loop).
    AppLanguage::setStoredChoice("zh-Hans");
    // Delivered to the page alone, so the page itself has to rename the switches inside it.
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(&page, &change);
    for (const Row& row : rows) EXPECT_EQ(page.findChild<QWidget*>(row.name)->accessibleName(), QString::fromUtf8(row.chinese));
    AppLanguage::setStoredChoice("system");
}

// The banner's chip by fallback, and the countdown's text by the time left.
TEST(ConnectionsView, TheDiscoveryBannersChipAndCountdownTexts) {
    testsupport::qtApplication();
    AppLanguage::setStoredChoice("en");
    FixedFallbacks fallbacks;
    const UUID group = widgetID(30), gone = widgetID(31);
    // Only the group has a name; the other id is left out on purpose and stands for an entry
    // deleted since it was chosen.
    fallbacks.names = {{group, "Streaming"}};
    struct Case {
        const char* name;
        std::optional<OutboundReference> fallback;
        // Empty means that no chip is expected at all, which is the case when Discovery follows
        // the default.
        std::optional<QString> text;
        QColor color;
    };
    const Case cases[] = {
        {"none", std::nullopt, std::nullopt, {}},
        {"direct", OutboundReference::direct(), QString::fromUtf8("Direct \u26A0"), connectioncolors::orange()},
        {"block", OutboundReference::block(), QString("Block"), connectioncolors::red()},
        {"a group that exists", OutboundReference::entry(group), QString("via Streaming"), connectioncolors::blue()},
        {"an entry gone", OutboundReference::entry(gone), QString("proxy missing"), connectioncolors::red()},
    };
    for (const Case& c : cases) {
        const auto chip = discoveryFallbackChip(c.fallback, fallbacks);
        // Checked first, since the lines below read through both optionals; the case without a
        // chip then ends the pass.
        ASSERT_EQ(chip.has_value(), c.text.has_value()) << c.name;
        if (!chip) continue;
        EXPECT_EQ(chip->text, *c.text) << c.name;
        EXPECT_EQ(chip->color, c.color) << c.name;
    }
    const Date deadline{1000};
    // Part seconds round up, so 59.2 left reads 1:00. An hour or more adds a third part: 3725 is
    // 3600 + 120 + 5 and reads 1:02:05. A deadline already passed stays at 0:00 and does not go
    // negative.
    for (auto [left, text] : {std::pair{600.0, "Turns off in 10:00"}, std::pair{59.2, "Turns off in 1:00"},
                              std::pair{3725.0, "Turns off in 1:02:05"}, std::pair{0.0, "Turns off in 0:00"},
                              std::pair{-30.0, "Turns off in 0:00"}}) {
        // The time now is the deadline less what is left: 600 left of 1000 puts it at 400.
        EXPECT_EQ(discoveryCountdownText(deadline, Date{1000 - left}), text) << left;
    }
    AppLanguage::setStoredChoice("system");
}

// Discovery following the default: its subtitle, no chip, no Change, and a countdown that runs on the
// model's clock and goes while paused; with a fallback, its chip instead. The empty list says Discovery is on.
TEST(ConnectionsView, TheDiscoveryBannerSaysWhatAppsWithoutRulesDoAndCountsDown) {
    testsupport::qtApplication();
    AppLanguage::setStoredChoice("en");
    PageWorld world;
    FixedRules rules;
    ConnectionsView page(world.model, rules, world.adding, world.fallbacks);
    page.resize(1000, 500);
    page.show();
    page.discoverySwitch().click();
    world.vt.runUntilIdle();
    ASSERT_TRUE(world.model.isDiscoveryMode());
    EXPECT_TRUE(page.discoverySubtitle().isVisibleTo(&page));
    EXPECT_EQ(page.discoverySubtitle().text(), "Apps without rules follow the configuration's default behavior.");
    EXPECT_FALSE(page.discoveryChip().isVisibleTo(&page));
    EXPECT_FALSE(page.discoveryChange().isVisibleTo(&page));
    EXPECT_TRUE(page.discoveryCountdown().isVisibleTo(&page));
    // The virtual clock has not been advanced since the start, so the whole ten minutes are still
    // there.
    EXPECT_EQ(page.discoveryCountdown().text(), "Turns off in 10:00");
    // 600 - 65 leaves 535 seconds, which is 8:55. The text is refreshed by hand after the clock
    // has moved.
    world.vt.advance(platform::runtime::Seconds(65));
    page.refreshCountdown();
    EXPECT_EQ(page.discoveryCountdown().text(), "Turns off in 8:55");
    EXPECT_EQ(page.shownState(), "empty");
    EXPECT_EQ(page.findChild<QLabel*>("connections-empty-detail")->text(),
              "Discovery mode is on. Connections from all apps will appear here.");
    page.findChild<QToolButton*>("connections-discovery-pause")->click();
    EXPECT_FALSE(page.discoveryCountdown().isVisibleTo(&page)) << "no deadline while paused";
    page.findChild<QToolButton*>("connections-discovery-pause")->click();
    // Pausing drops the deadline and resuming sets a new one, so the count starts from ten minutes
    // and not from 8:55.
    EXPECT_EQ(page.discoveryCountdown().text(), "Turns off in 10:00") << "a resume counts the whole time again";
    page.discoverySwitch().click();
    world.vt.runUntilIdle();
    EXPECT_EQ(page.findChild<QLabel*>("connections-empty-detail")->text(),
              "Connection logs will appear here when network activity is detected.");

    // A second world, so that the chosen fallback meets none of the state left by the first page.
    PageWorld choosing;
    choosing.fallbacks.leadsToDirect = true;
    // The sheet offers its proxies from this list, while the chip looks its text up in the names
    // below. Both need the entry, or the chip would report a missing proxy.
    choosing.fallbacks.proxies = {{widgetID(20), "Tokyo"}};
    choosing.fallbacks.names = {{widgetID(20), "Tokyo"}};
    ConnectionsView asking(choosing.model, rules, choosing.adding, choosing.fallbacks);
    asking.show();
    asking.discoverySwitch().click();
    choosing.vt.runUntilIdle();
    ASSERT_NE(asking.fallbackSheet(), nullptr);
    // Confirmed as it opened, so the fallback is the one proxy offered.
    asking.fallbackSheet()->confirmChoice();
    choosing.vt.runUntilIdle();
    ASSERT_EQ(choosing.model.discoveryFallback(), OutboundReference::entry(widgetID(20)));
    EXPECT_FALSE(asking.discoverySubtitle().isVisibleTo(&asking));
    EXPECT_TRUE(asking.discoveryChip().isVisibleTo(&asking));
    EXPECT_EQ(asking.discoveryChipText().text(), "via Tokyo");
    EXPECT_TRUE(asking.discoveryChange().isVisibleTo(&asking));
    // The banner's title and both buttons' labels and symbols at title-3 size; the countdown's digits of one width.
    const QFont title3 = style::title3();
    // The title and the two buttons are looked at alike. Only a button has an icon, so the cast in
    // the loop leaves the title out of the size check.
    for (QWidget* item : std::initializer_list<QWidget*>{asking.findChild<QLabel*>("connections-discovery-title"),
                                                         asking.findChild<QToolButton*>("connections-discovery-pause"),
                                                         &asking.discoveryChange()}) {
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->font().pointSizeF(), title3.pointSizeF()) << item->objectName().toStdString();
        if (auto* button = qobject_cast<QToolButton*>(item)) EXPECT_EQ(button->iconSize().height(), QFontMetrics(title3).height());
    }
    // Digits of equal width keep the countdown from shifting as it runs.
    EXPECT_TRUE(style::digitsShareOneWidth(asking.discoveryCountdown().font()));
    AppLanguage::setStoredChoice("system");
}

// A new first entry brings the list back to the top, but not while Discovery is paused.
TEST(ConnectionsView, ANewFirstEntryScrollsToTheTopUnlessDiscoveryIsPaused) {
    testsupport::qtApplication();
    PageWorld world;
    FixedRules rules;
    ConnectionsView page(world.model, rules, world.adding, world.fallbacks);
    page.resize(800, 300);
    page.show();
    // Pausing belongs to Discovery, so it has to be on before the paused case can be tried.
    page.discoverySwitch().click();
    world.vt.runUntilIdle();
    std::vector<ConnectionLogDTO> rows;
    // Rows of one app merge when alike; every second row goes elsewhere by another protocol.
    for (int i = 0; i < 60; ++i) {
        ConnectionLogDTO row = logRow(1000 + i, "198.51.100." + std::to_string(i) + ":443");
        // Each row gets its own app and its own address, so no two are alike and the list grows
        // past the height of the page.
        row.bundleID = "org.example.app" + std::to_string(i);
        rows.push_back(row);
    }
    world.model.setConnections(rows);
    // The list takes its rows over several turns, and the scroll range is right only once it has
    // them all.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return page.entries().isCurrent(); }));
    QScrollBar& bar = *page.list().verticalScrollBar();
    // Without rows out of view the bar would stay at 0 and the last check would pass for no
    // reason.
    ASSERT_GT(bar.maximum(), 0);
    // Puts one row in front of the rest, hands over the whole list again and waits until the page
    // shows it. The rows are kept between calls, so the second new row stands above the first.
    const auto prepend = [&](int n) {
        ConnectionLogDTO row = logRow(n, "192.0.2.1:443");
        row.bundleID = "org.example.new" + std::to_string(n);
        rows.insert(rows.begin(), row);
        world.model.setConnections(rows);
        return testsupport::eventuallyProcessingEvents([&] { return page.entries().isCurrent(); });
    };
    bar.setValue(bar.maximum());
    world.model.setDiscoveryPaused(true);
    ASSERT_TRUE(prepend(2000));
    EXPECT_EQ(page.entries().entry(0).log.id, widgetID(2000));
    // Only checked to be away from the top: the added row also makes the range longer, so the
    // exact value is not fixed.
    EXPECT_GT(bar.value(), 0) << "paused: the list stays";
    // Resumed before the next row comes, since it is the arrival of a new first entry that scrolls
    // the list.
    world.model.setDiscoveryPaused(false);
    ASSERT_TRUE(prepend(2001));
    EXPECT_EQ(bar.value(), 0);
}

// A program's own file gives its row the desktop's icon for that file, when the desktop has one.
TEST(ConnectionsView, AProgramsRowTakesItsFilesIcon) {
    testsupport::qtApplication();
    PageWorld world;
    FixedRules rules;
    ConnectionsView page(world.model, rules, world.adding, world.fallbacks);
    testsupport::TempDir folder;
    const std::string tool = folder.file("tool.sh");
    ConnectionLogDTO row = logRow(1);
    // No app resolves for this name, so the icon can come only from the file.
    row.bundleID = "tool";
    row.appPath = tool;
    world.model.setConnections({row});
    ASSERT_EQ(page.entries().rowCount(), 1);
    // Asked from the desktop in the same way, so the test holds on a machine with an icon theme
    // and on one without.
    const QIcon expected = QFileIconProvider().icon(QFileInfo(QString::fromStdString(tool)));
    // Without an icon theme the desktop may have none, and the row keeps its symbol.
    EXPECT_EQ(page.entries().icon(0).isNull(), expected.isNull());
    // Compared by name, and only when the desktop gave an icon at all.
    if (!expected.isNull()) EXPECT_EQ(page.entries().icon(0).name(), expected.name());
}

// A store that fails while the details open: they open without the rule, and the failure is logged
// once per rule in 30 seconds however many rows ask.
TEST(ConnectionsView, AFailingRuleFetchIsLoggedOncePerRuleIn30Seconds) {
    testsupport::qtApplication();
    PageWorld world;
    FixedRules rules;
    rules.list = {{widgetID(50), {"org.example.app", "App", std::nullopt, AppType::app}, std::nullopt,
                   {"App", AppType::app, ConnectionMatchedRule::Mode::proxy, std::nullopt}}};
    ConnectionsView page(world.model, rules, world.adding, world.fallbacks);
    std::vector<ConnectionLogDTO> rows;
    for (int i = 0; i < 10; ++i) {
        ConnectionLogDTO row = logRow(i + 1, "198.51.100." + std::to_string(i) + ":443");
        row.bundleID = "org.example.app" + std::to_string(i);
        // Nine rows share rule 50 and the last has 51, so the log can be seen to count by rule and
        // not by row.
        row.matchedRuleID = widgetID(i < 9 ? 50 : 51);
        row.matchLevel = "Level 0";
        row.proxyName = "dante";
        rows.push_back(row);
    }
    world.model.setConnections(rows);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return page.entries().isCurrent(); }));
    ASSERT_EQ(page.entries().rowCount(), 10);
    // Opened while the store still answers: this shows that the rule's name would be among the
    // texts, which gives its absence below a meaning.
    ConnectionDetailsView* found = page.openDetails(0);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->texts().contains("App")) << "a store that answers gives the rule";

    // Put in place only after that first opening, so what it collects starts with the failing
    // store. It stays in force to the end of the test.
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    rules.failing = true;
    for (int row = 0; row < 10; ++row) {
        ConnectionDetailsView* details = page.openDetails(row);
        // A failing store must not keep the details from opening; they only go without the rule.
        ASSERT_NE(details, nullptr) << row;
        EXPECT_FALSE(details->texts().contains("App")) << row << ": no rule";
    }
    const std::string expected = "connection-row-fetch-rule-failed";
    std::vector<std::string> failures;
    for (const std::string& text : sink->texts()) {
        // Picks out the one message by its code, since other lines may be logged as well.
        if (text.find(expected) != std::string::npos) failures.push_back(text);
    }
    // Ten openings give two lines: one for the nine rows of rule 50 and one for rule 51. Asserted,
    // because the lines are indexed next.
    ASSERT_EQ(failures.size(), 2u) << "one for each rule";
    EXPECT_NE(failures[0].find("ruleID=" + widgetID(50).uuidString() + ", error=the store is gone"), std::string::npos) << failures[0];
    EXPECT_NE(failures[1].find("ruleID=" + widgetID(51).uuidString()), std::string::npos) << failures[1];
    // The virtual clock moves past the 30 seconds at once, so the test does not wait.
    world.vt.advance(platform::runtime::Seconds(31));
    page.openDetails(0);
    std::size_t after = 0;
    // Each comparison adds 1 or 0. The sink still holds the earlier lines, so one new failure
    // makes 2 + 1 = 3.
    for (const std::string& text : sink->texts()) after += text.find(expected) != std::string::npos;
    EXPECT_EQ(after, 3u) << "logged again once the 30 seconds are over";
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// Resolves every app as one kind of program.
struct OneKindSources final : ConnectionAppLabel::Sources {
    // Changed between lookups by the test, so that one object can stand for each kind in turn.
    ResolvedApp::Type type = ResolvedApp::Type::app;
    std::optional<ResolvedApp> resolveApp(const std::string& identifier) override {
        ResolvedApp app;
        app.bundleID = identifier;
        app.name = "Program";
        app.type = type;
        return app;
    }
    ConnectionAppLabel::PathKind pathKind(const std::string&) override { return {}; }
};

// Every symbol the page can draw has a drawing of its own, not the stand-in square: the rows' app
// stand-ins, the banners' symbols and chips, the rows' buttons and the empty states.
TEST(ConnectionsView, EverySymbolThePageDrawsHasItsOwnDrawing) {
    testsupport::qtApplication();
    // A set, so a symbol drawn in several places is checked once. These names are written out by
    // hand: a new symbol in the page has to be added here, while a changed one in the chips or the
    // app labels is picked up by the loops below.
    std::set<std::string> names{"binoculars",   "pause.fill",   "play.fill",        "slider.horizontal.3",
                                "xmark.circle.fill", "exclamationmark.triangle.fill", "trash", "info.circle",
                                "plus.circle.fill",  "plus",       "arrow.right",      "arrow.left.arrow.right",
                                "line.3.horizontal.decrease.circle"};
    FixedFallbacks fallbacks;
    fallbacks.names = {{widgetID(1), "Tokyo"}};
    // Entry 1 has a name and entry 2 has none, so both looks of an entry's chip are covered. An
    // empty fallback is left out because it gives no chip to read a symbol from.
    for (const auto& fallback : {OutboundReference::direct(), OutboundReference::block(), OutboundReference::entry(widgetID(1)),
                                 OutboundReference::entry(widgetID(2))}) {
        names.insert(discoveryFallbackChip(fallback, fallbacks)->symbol);
    }
    OneKindSources sources;
    // The kinds are listed by hand, so one added to the type later is checked only when it is
    // added here too.
    for (const auto type : {ResolvedApp::Type::app, ResolvedApp::Type::xpc, ResolvedApp::Type::appex, ResolvedApp::Type::cli,
                            ResolvedApp::Type::script, ResolvedApp::Type::package, ResolvedApp::Type::directory,
                            ResolvedApp::Type::unknown}) {
        sources.type = type;
        // New for each kind: the bundle id is the same every time, so nothing kept from the kind
        // before can answer for this one.
        ConnectionAppLabeler labeler(sources);
        ConnectionLogDTO log = logRow(1);
        // One log goes in, so its label is the first of the result.
        names.insert(labeler.labels({log}, {}).front().fallbackSymbol);
    }
    for (const std::string& name : names) EXPECT_TRUE(hasSymbol(name)) << name;
}

} // namespace
} // namespace muvelo
