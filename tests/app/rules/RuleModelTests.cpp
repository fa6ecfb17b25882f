// The rule model, its draft and the conflict report, against an in-memory configuration store; the
// conflict report's paths are real files and links in a folder of the test's own.
#include "app/entities/AppRule.h"
#include "app/rules/AppTypeLabels.h"
#include "app/rules/RuleConflictReport.h"
#include "app/rules/RuleDraft.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/uikit/Symbols.h"
#include "tests/support/PrivateUserFolders.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace muvelo {
namespace {

using platform::store::ModelContext;

UUID ruleUUID(uint8_t last) {
    UUID::Bytes16 bytes{};
    bytes[0] = 0xA0;
    bytes[15] = last;
    return UUID(bytes);
}

struct RuleStore : ::testing::Test {
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& context = container->mainContext();

    AppRule rule(const std::string& bundleID, std::optional<std::int64_t> sortOrder = {}, std::optional<std::string> path = {},
                 std::optional<UUID> configuration = {}, std::optional<UUID> parent = {}, std::optional<UUID> id = {}) {
        AppRule::Values values;
        if (id) values.id = *id;
        values.bundleID = bundleID;
        values.appName = bundleID;
        values.sortOrder = sortOrder;
        values.appPath = std::move(path);
        values.configurationID = configuration;
        values.parentRuleID = parent;
        return AppRule::insert(context, values);
    }
};

TEST_F(RuleStore, RulesAreOrderedByPositionThenNameWithNumbersByValueThenID) {
    auto unnumbered = rule("a.unnumbered");
    auto two = rule("b.two", 2);
    auto one = rule("c.one", 1);
    auto tool10 = rule("tool 10", 5, {}, {}, {}, ruleUUID(1));
    auto tool2 = rule("tool 2", 5, {}, {}, {}, ruleUUID(2));
    auto sameA = rule("same", 7, {}, {}, {}, ruleUUID(4));
    auto sameB = rule("same", 7, {}, {}, {}, ruleUUID(3));
    std::vector<AppRule> rules{unnumbered, sameA, tool10, two, sameB, one, tool2};
    AppRule::sort(rules);
    std::vector<std::string> order;
    for (const auto& r : rules) order.push_back(r.bundleID());
    EXPECT_EQ(order, (std::vector<std::string>{"c.one", "b.two", "tool 2", "tool 10", "same", "same", "a.unnumbered"}));
    // Equal positions and names: the id's text decides.
    EXPECT_EQ(rules[4], sameB);
    EXPECT_FALSE(AppRule::precedes(one, one));
}

TEST_F(RuleStore, NamesOutboundsRepairsAndTransferRecords) {
    auto r = rule("org.example.editor");
    r.setCustomName(std::string());
    EXPECT_EQ(r.displayName(), "org.example.editor");
    r.setCustomName(std::string("   "));
    EXPECT_EQ(r.displayName(), "   ");

    r.setProxyMode(ProxyMode::proxy);
    r.setSortOrder(4);
    EXPECT_EQ(r.outboundReference(), OutboundReference::block());
    EXPECT_EQ(r.makeDTO().target, OutboundReference::block());
    EXPECT_TRUE(r.normalizeOutbound());
    EXPECT_EQ(r.proxyMode(), ProxyMode::block);
    EXPECT_FALSE(r.normalizeOutbound());

    r.setProxyMode(ProxyMode::direct);
    r.setTargetProxyID(ruleUUID(9));
    EXPECT_TRUE(r.normalizeOutbound());
    EXPECT_EQ(r.proxyMode(), ProxyMode::direct);
    EXPECT_EQ(r.targetProxyID(), std::nullopt);

    r.setOutboundReference(OutboundReference::entry(ruleUUID(9)));
    EXPECT_EQ(r.proxyMode(), ProxyMode::proxy);
    r.setOutboundReference(OutboundReference::direct());
    EXPECT_EQ(r.targetProxyID(), std::nullopt);

    // Two records with the same values are two rules.
    auto twin = rule("org.example.editor");
    EXPECT_FALSE(twin == rule("org.example.editor"));
    EXPECT_TRUE(twin == AppRule(twin.object()));
}

TEST(RuleTimes, TheLastMatchTextHasItsBoundaries) {
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {{59, "Just now"},  {60, "1m"},        {3599, "59m"},     {3600, "1h"}, {604799, "6d"},
                          {2591999, "4w"},   {31535999, "12mo"}, {31536000, "1y"}, {-3600, "Just now"}};
    const Date now{1'000'000'000};
    for (const Case& c : cases) {
        EXPECT_EQ(AppRule::relativeTimeText(now.addingTimeInterval(-c.seconds), now, AppLanguage::english).toStdString(), c.text)
            << c.seconds;
    }
    testsupport::qtApplication();
    EXPECT_NE(AppRule::relativeTimeText(now, now, AppLanguage::simplifiedChinese), QString("Just now"));
}

TEST(RuleDrafts, NormaliseAndReportTheirFirstProblem) {
    using P = RuleDraft::Problem;
    using E = BundleIDPrefix::ParseError;
    auto draft = [](std::string id, ProxyMode mode = ProxyMode::direct) {
        RuleDraft d;
        d.bundleID = std::move(id);
        d.proxyMode = mode;
        return d;
    };
    struct Case {
        const char* name;
        RuleDraft draft;
        std::optional<P> problem;
    };
    RuleDraft prefixWithHosts = draft(" org.example.* ");
    prefixWithHosts.targetHosts = "example.com";
    RuleDraft prefixWithPorts = draft("org.example.*");
    prefixWithPorts.targetPorts = "443";
    RuleDraft blankHosts = draft("org.example.app");
    blankHosts.targetHosts = " \n\t ";
    RuleDraft badHosts = draft("org.example.app");
    badHosts.targetHosts = "exa mple..com,";
    RuleDraft badPorts = draft("org.example.app");
    badPorts.targetPorts = "70000";
    RuleDraft proxyAndBadHosts = draft("org.example.app", ProxyMode::proxy);
    proxyAndBadHosts.targetHosts = "exa mple..com,";
    const Case cases[] = {
        {"blanks", draft(" \t "), P::emptyIdentifier()},
        {"prefix", draft(" org.example.* "), std::nullopt},
        {"prefix with hosts", prefixWithHosts, P::invalidHosts("A prefix rule takes no Target Hosts or Target Ports")},
        {"prefix with ports", prefixWithPorts, P::invalidPorts("A prefix rule takes no Target Hosts or Target Ports")},
        {"star alone", draft("*"), P::invalidIdentifier(E::MatchesEverything{})},
        {"star not last", draft("org.*.app"), P::invalidIdentifier(E::WildcardNotLast{})},
        {"two stars", draft("org.*.*"), P::invalidIdentifier(E::WildcardNotLast{})},
        {"empty label", draft("org..*"), P::invalidIdentifier(E::InvalidLabel{""})},
        {"proxy without outbound", draft("org.example.app", ProxyMode::proxy), P::proxyModeWithoutProxy()},
        {"outbound before hosts", proxyAndBadHosts, P::proxyModeWithoutProxy()},
        {"blank hosts", blankHosts, std::nullopt},
        {"bad ports", badPorts, P::invalidPorts("invalid port token: 70000")},
    };
    for (const Case& c : cases) {
        const auto problem = c.draft.validationProblem();
        EXPECT_EQ(problem, c.problem) << c.name << ": " << (problem ? problem->message : std::string("none"));
    }
    EXPECT_EQ(badHosts.validationProblem()->kind, P::Case::invalidHosts);

    RuleDraft prefix = draft(" org.example.* ");
    prefix.appType = AppType::app;
    prefix.appPath = "/opt/example";
    prefix.spawnedProcessesInherit = true;
    const RuleDraft n = prefix.normalized();
    EXPECT_EQ(n.bundleID, "org.example.*");
    EXPECT_EQ(n.appType, AppType::bundlePrefix);
    EXPECT_EQ(n.appPath, std::nullopt);
    EXPECT_FALSE(n.spawnedProcessesInherit);
    EXPECT_EQ(n.appName, "org.example.*");
    EXPECT_EQ(n.normalized(), n);

    RuleDraft direct = draft("org.example.app");
    direct.targetProxyID = ruleUUID(1);
    direct.killSwitch = true;
    direct.customName = "  \t";
    direct.appPath = "";
    const RuleDraft d = direct.normalized();
    EXPECT_EQ(d.targetProxyID, std::nullopt);
    EXPECT_FALSE(d.killSwitch);
    EXPECT_EQ(d.customName, std::nullopt);
    EXPECT_EQ(d.appPath, std::nullopt);
    RuleDraft block = draft("org.example.app", ProxyMode::block);
    block.killSwitch = true;
    EXPECT_TRUE(block.normalized().killSwitch);
    EXPECT_TRUE(RuleDraft::standard().spawnedProcessesInherit);
    EXPECT_EQ(RuleDraft::standard().proxyMode, ProxyMode::proxy);
}

TEST_F(RuleStore, AStoredProxyRuleWithoutAnOutboundBecomesABlockDraft) {
    auto r = rule("org.example.app");
    r.setProxyMode(ProxyMode::proxy);
    EXPECT_EQ(RuleDraft::from(r).proxyMode, ProxyMode::block);
    r.setTargetProxyID(ruleUUID(5));
    EXPECT_EQ(RuleDraft::from(r).targetProxyID, ruleUUID(5));
}

TEST_F(RuleStore, ConflictsBySameIdentifierSameFileAndNestedPaths) {
    testsupport::TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("Foo/bin"));
    fs::create_directories(dir.file("FooBar"));
    dir.write("Foo/bin/tool", "x");
    fs::create_symlink(dir.file("Foo/bin/tool"), dir.file("link-to-tool"));
    const UUID work = ruleUUID(0x10);
    const UUID home = ruleUUID(0x11);

    auto same = rule("org.example.same", {}, {}, work);
    auto otherConfig = rule("org.example.other", {}, {}, home);
    auto legacy = rule("org.example.legacy", {}, {}, std::nullopt);
    auto child = rule("org.example.child", {}, {}, work, same.id());
    auto file = rule("cli:tool", {}, dir.file("Foo/bin/tool"), work);
    auto folder = rule("dir:foo", {}, dir.file("Foo"), work);
    auto sibling = rule("dir:foobar", {}, dir.file("FooBar"), work);
    auto inner = rule("cli:inner", {}, dir.file("Foo/bin/tool/deeper"), work);
    const std::vector<AppRule> all{same, otherConfig, legacy, child, file, folder, sibling, inner};

    auto ids = [](const std::vector<RuleConflictReport::Entry>& entries) {
        std::vector<std::string> texts;
        for (const auto& e : entries) texts.push_back(e.identifier);
        return texts;
    };
    struct Case {
        const char* name;
        std::string identifier;
        std::optional<std::string> path;
        std::optional<std::set<UUID>> scope;
        std::optional<UUID> leaving;
        std::vector<std::string> hard;
        std::vector<std::string> soft;
    };
    const std::set<UUID> workOnly{work};
    const Case cases[] = {
        {"trimmed identifier", " org.example.same\t", {}, workOnly, {}, {"org.example.same"}, {}},
        {"left out", "org.example.same", {}, workOnly, same.id(), {}, {}},
        {"other configuration", "org.example.other", {}, workOnly, {}, {}, {}},
        {"every configuration", "org.example.other", {}, std::nullopt, {}, {"org.example.other"}, {}},
        {"legacy in every scope", "org.example.legacy", {}, workOnly, {}, {"org.example.legacy"}, {}},
        {"child never", "org.example.child", {}, workOnly, {}, {}, {}},
        {"same file through a link", "cli:new", dir.file("link-to-tool"), workOnly, {}, {"cli:tool"}, {"dir:foo", "cli:inner"}},
        {"inside a folder", "cli:new", dir.file("Foo/bin"), workOnly, {}, {}, {"cli:tool", "dir:foo", "cli:inner"}},
        {"no folder boundary", "cli:new", dir.file("Foo"), workOnly, folder.id(), {}, {"cli:tool", "cli:inner"}},
        {"prefix without path", "org.example.*", {}, workOnly, {}, {}, {}},
    };
    for (const Case& c : cases) {
        const auto report = RuleConflictReport::detect(c.identifier, c.path, all, c.scope, c.leaving);
        EXPECT_EQ(ids(report.hard), c.hard) << c.name;
        EXPECT_EQ(ids(report.soft), c.soft) << c.name;
    }
    // FooBar shares a beginning with Foo but lies outside it.
    const auto report = RuleConflictReport::detect("dir:new", dir.file("FooBar/x"), all, workOnly, {});
    EXPECT_EQ(ids(report.soft), std::vector<std::string>{"dir:foobar"});
    EXPECT_EQ(report.hard.size(), 0u);
    EXPECT_EQ(RuleConflictReport::detect("org.example.same", dir.file("Foo"), {same}, workOnly, {}).hard.at(0),
              (RuleConflictReport::Entry{same.id(), "org.example.same", "org.example.same", work}));
}

TEST(RuleConflictMessages, OneTwoAndMany) {
    auto message = [](std::vector<std::string> ids) {
        return RuleConflictReport::conflictMessage(ids, AppLanguage::english).toStdString();
    };
    EXPECT_EQ(message({"a.b"}), "Rule for \"a.b\" already exists");
    EXPECT_EQ(message({"a", "b"}), "2 rules already exist: a, b");
    EXPECT_EQ(message({"a", "b", "c", "d"}), "4 rules already exist: a, b...");
}

TEST(AppKindLabels, EveryKindHasItsSymbolAndName) {
    std::set<std::string> symbols;
    for (AppType type : appTypeAllCases()) {
        symbols.insert(std::string(AppTypeLabels::symbolName(type)));
        EXPECT_TRUE(hasSymbol(AppTypeLabels::symbolName(type))) << AppTypeLabels::symbolName(type);
        EXPECT_FALSE(AppTypeLabels::displayName(type, AppLanguage::english).isEmpty());
    }
    EXPECT_EQ(symbols.size(), appTypeAllCases().size());
    EXPECT_EQ(AppTypeLabels::displayName(AppType::unknown, AppLanguage::english), "Not found");
    EXPECT_EQ(AppTypeLabels::displayName(AppType::appExtension, AppLanguage::english), "App Extension");
    EXPECT_EQ(AppTypeLabels::displayName(AppType::xpcService, AppLanguage::english), "XPC");
    EXPECT_EQ(AppTypeLabels::symbolName(AppType::cli), "terminal");
}

} // namespace
} // namespace muvelo
