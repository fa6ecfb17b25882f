/*
 * Runs the rule sharing service against an in-memory store: exporting rules to text, reading text
 * back with its error messages, separating new groups from present ones, and importing them. Rules
 * made through the fixture stay pending in the container's main context, while savedRules looks
 * through a second context and sees what was saved. The import test rests on that difference.
 * Reading answers a variant of payload or error; importing answers an optional error that is empty
 * on success.
 */
#include "app/rules/share/RuleShareService.h"

#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoredValues.h"
#include "platform/store/ModelContext.h"
#include "platform/store/Predicate.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::store::FetchDescriptor;
using platform::store::ModelContainer;
using platform::store::ModelObject;

// The service shortens and expands paths against this folder, so /home/ann/bin/editor and
// ~/bin/editor name the same place here.
const std::string home = "/home/ann";
const Date now = Date::fromTimeIntervalSince1970(1767225600);

// GoogleTest builds a new fixture for each test, so no rule carries over. Members are initialised
// in the order they are declared: the container must stay above the context, which is a reference
// obtained from it.
struct RuleShareServiceTest : ::testing::Test {
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    RuleShareService service{home};

    // Inserts into the main context and does not save. Target and parent are set only when given;
    // the tests of an unbound proxy rule and of child lookup depend on a missing one staying
    // unset.
    std::shared_ptr<ModelObject> rule(const std::string& bundleID, const std::string& name, const std::string& mode,
                                      std::optional<UUID> target = std::nullopt, std::optional<UUID> parent = std::nullopt) {
        auto r = context.insert(ConfigurationModel::appRule);
        r->setValue("bundleID", bundleID);
        r->setValue("appName", name);
        r->setValue("isEnabled", true);
        r->setValue("proxyMode", mode);
        if (target) r->setValue("targetProxyID", *target);
        if (parent) r->setValue("parentRuleID", *parent);
        r->setValue("appType", std::string("App"));
        r->setValue("childrenInherit", true);
        r->setValue("matchCount", std::int64_t{0});
        r->setValue("createdAt", now);
        return r;
    }
    // A new context does not see the main context's pending inserts, so a rule found here has
    // really been saved.
    std::vector<std::shared_ptr<ModelObject>> savedRules() {
        auto fresh = container->makeContext();
        return fresh->fetch(FetchDescriptor(ConfigurationModel::appRule));
    }
};

// The app path, the filters and both flags keep their defaults; a test sets the ones it is about.
SharedRuleGroup group(std::string name, std::string bundleID, ProxyMode mode, std::vector<SharedChildRule> children = {}) {
    SharedRuleGroup g;
    g.name = std::move(name);
    g.bundleID = std::move(bundleID);
    g.appType = AppType::app;
    g.proxyMode = mode;
    g.children = std::move(children);
    return g;
}
SharedChildRule child(std::string name, ProxyMode mode) {
    return SharedChildRule{std::move(name), "org.child." + name, std::nullopt, AppType::helperApp, mode, std::nullopt, std::nullopt};
}

// The editor rule is in proxy mode without a target and leaves as block, while B has a target and
// keeps proxy. The custom name wins over the app name.
TEST_F(RuleShareServiceTest, ExportsShownNamesChildrenAndUnboundProxyAsBlock) {
    auto editor = rule("cli:/home/ann/bin/editor", "editor", "proxy");
    editor->setValue("customName", std::string("My Editor"));
    editor->setValue("appPath", std::string("/home/ann/bin/editor"));
    editor->setValue("killSwitch", true);
    auto second = rule("org.b", "B", "proxy", UUID::random(), editor->id());
    auto first = rule("org.a", "A", "direct", std::nullopt, editor->id());
    // Its parent is a random identifier that matches no exported rule, so only two of the three
    // rules in the pool become children.
    auto stranger = rule("org.c", "C", "block", std::nullopt, UUID::random());
    // The first list is what gets exported, the second is the pool searched for children by
    // parentRuleID. B stands before A there, so sorting by name would show.
    const auto text = service.exportData({editor}, {second, stranger, first}, now);
    const auto payload = std::get<RuleSharePayload>(RuleShareFile::decode(text));
    ASSERT_EQ(payload.groups.size(), 1u);
    const auto& g = payload.groups[0];
    EXPECT_EQ(g.name, "My Editor");
    EXPECT_EQ(g.bundleID, "cli:~/bin/editor");
    EXPECT_EQ(g.appPath, "~/bin/editor");
    EXPECT_EQ(g.proxyMode, ProxyMode::block) << "proxy mode without a target";
    EXPECT_TRUE(g.killSwitch);
    ASSERT_EQ(g.children.size(), 2u);
    EXPECT_EQ(g.children[0].name, "B") << "in the pool's order";
    EXPECT_EQ(g.children[0].proxyMode, ProxyMode::proxy);
    EXPECT_EQ(g.children[1].proxyMode, ProxyMode::direct);
}

TEST_F(RuleShareServiceTest, ReadingErrorsAndTheirTexts) {
    // std::get throws if the text is accepted, so each use also checks that it was refused.
    const auto error = [&](const std::string& text) { return std::get<RuleShareError>(service.decodePayload(text)); };
    EXPECT_EQ(error("not json").kind, RuleShareError::Kind::decodingFailed);
    EXPECT_TRUE(error("not json").userMessage().starts_with("Muvelo could not read this rule file: "));
    // Complete apart from its version, so the version check is what refuses it. Without
    // exportedAt, as in the last of these checks, the broken structure is reported ahead of the
    // version.
    const auto v2 = error(R"({"schemaVersion":"2.0","exportedAt":"2026-01-01T00:00:00Z","groups":[]})");
    EXPECT_EQ(v2.errorDescription(), "Unsupported rule file version: 2.0");
    EXPECT_EQ(v2.userMessage(), "This rule file uses unsupported version 2.0.");
    EXPECT_EQ(error(R"({"schemaVersion":"2.0","groups":[]})").kind, RuleShareError::Kind::decodingFailed);

    auto bad = group("Editor", "org.editor", ProxyMode::direct, {child("Renderer", ProxyMode::direct)});
    bad.children[0].targetPorts = "http";
    // Encoding does not check filters, so "http" gets into the text as a port entry and is refused
    // when decodePayload reads it.
    const auto childError = error(RuleShareFile::encode(RuleSharePayload::make({bad}, now)));
    ASSERT_EQ(childError.kind, RuleShareError::Kind::invalidFilter);
    ASSERT_TRUE(childError.filterError);
    // Taken from the filter error itself, so the expectations below fix the wording around it and
    // not the parser's own message.
    const std::string failure = childError.filterError->description();
    // The user's message names the field and uses curly quotes; the description uses straight
    // quotes and speaks only of a filter.
    EXPECT_EQ(childError.userMessage(), "Child rule \u201CRenderer\u201D under \u201CEditor\u201D has an invalid Target Ports entry: " + failure);
    EXPECT_EQ(childError.errorDescription(), "Child rule \"Renderer\" under \"Editor\" has an invalid filter: " + failure);

    auto badHosts = group("Editor", "org.editor", ProxyMode::direct);
    badHosts.targetHosts = "!";
    // Checks groups directly, without going through text. A fault in the group's own filter is
    // worded as a Rule, with no parent named.
    const auto groupError = RuleShareService::validateFilters({badHosts});
    ASSERT_TRUE(groupError);
    EXPECT_TRUE(groupError->userMessage().starts_with("Rule \u201CEditor\u201D has an invalid Target Hosts entry: "))
        << groupError->userMessage();
    EXPECT_EQ((RuleShareError{RuleShareError::Kind::proxyRequired}.userMessage()),
              "Choose a proxy server for the rules in Proxy mode, then import again.");
}

TEST_F(RuleShareServiceTest, PartitionSkipsWhatIsPresentAndRepeats) {
    auto existing = rule("org.present", "P", "direct");
    existing->setValue("appPath", std::string("/home/ann/Apps/P"));
    // Its identifier is new, but ~/Apps/P expands to the existing rule's /home/ann/Apps/P, and an
    // equal path is enough to skip it.
    auto samePath = group("Q", "org.other", ProxyMode::direct);
    samePath.appPath = "~/Apps/P";
    // Of the two groups with org.a the first is imported and the second counts as a repeat, though
    // neither is in the store. Both results keep the order of the input.
    const auto result = service.partition(
        {group("A", "org.a", ProxyMode::direct), group("A again", "org.a", ProxyMode::direct), samePath,
         group("Present", "org.present", ProxyMode::direct), group("Cli", "cli:~/bin/x", ProxyMode::direct)},
        {existing});
    std::vector<std::string> imported, skipped;
    for (const auto& g : result.toImport) imported.push_back(g.name);
    for (const auto& g : result.skipped) skipped.push_back(g.name);
    EXPECT_EQ(imported, (std::vector<std::string>{"A", "Cli"}));
    EXPECT_EQ(skipped, (std::vector<std::string>{"A again", "Q", "Present"}));
}

TEST_F(RuleShareServiceTest, ProxyNeed) {
    EXPECT_FALSE(RuleShareService::needsProxy({}));
    EXPECT_FALSE(RuleShareService::needsProxy({group("D", "d", ProxyMode::direct, {child("b", ProxyMode::block)})}));
    // A proxy child is enough, even under a group that is itself direct.
    EXPECT_TRUE(RuleShareService::needsProxy({group("D", "d", ProxyMode::direct, {child("p", ProxyMode::proxy)})}));
    EXPECT_TRUE(RuleShareService::needsProxy({group("P", "p", ProxyMode::proxy)}));
}

TEST_F(RuleShareServiceTest, ImportCreatesRulesAndLeavesOtherEditsPending) {
    // An edit made elsewhere and not saved: the import neither saves it nor drops it.
    auto pending = rule("org.pending", "Pending", "direct");
    const UUID configuration = UUID::random();

    // Both groups ask for the kill switch, so the differences in what is saved come from the
    // modes. Under Direct it ends off for the group and its proxy child. Under Block, bb keeps it
    // and bd, being direct itself, does not.
    auto direct = group("Direct", "org.direct", ProxyMode::direct, {child("dp", ProxyMode::proxy), child("dd", ProxyMode::direct)});
    direct.killSwitch = true;
    auto block = group("Block", "org.block", ProxyMode::block, {child("bd", ProxyMode::direct), child("bb", ProxyMode::block)});
    block.killSwitch = true;
    block.spawnedProcessesInherit = true;
    block.appPath = "~/Apps/Block";
    const std::vector<SharedRuleGroup> groups{direct, block};

    // The child dp is the one rule in proxy mode, and without a proxy it stops the whole import.
    // The check comes before the first insert, so a refusal leaves nothing half made.
    ASSERT_EQ(service.importGroups(groups, configuration, std::nullopt, *container, now),
              (RuleShareError{RuleShareError::Kind::proxyRequired}));
    EXPECT_TRUE(savedRules().empty()) << "nothing made before the proxy check";

    const UUID proxy = UUID::random();
    ASSERT_EQ(service.importGroups(groups, configuration, proxy, *container, now), std::nullopt);
    EXPECT_TRUE(context.hasChanges()) << "the other edit is still pending";
    const auto saved = savedRules();
    // Two groups and their four children make six; the pending rule would be a seventh.
    ASSERT_EQ(saved.size(), 6u);
    // Keying by name works because the six names differ; a repeated one would replace the earlier
    // entry.
    std::map<std::string, std::shared_ptr<ModelObject>> byName;
    for (const auto& r : saved) byName[stored::storedTextOrEmpty(*r, "appName")] = r;
    EXPECT_FALSE(byName.contains("Pending"));
    const auto flag = [&](const char* name, const char* key) { return stored::storedFlag(*byName.at(name), key); };
    const auto target = [&](const char* name) { return stored::storedUUID(*byName.at(name), "targetProxyID"); };
    EXPECT_FALSE(flag("Direct", "killSwitch"));
    EXPECT_FALSE(flag("dp", "killSwitch")) << "children of a Direct group get it off";
    EXPECT_TRUE(flag("Block", "killSwitch"));
    EXPECT_FALSE(flag("bd", "killSwitch"));
    EXPECT_TRUE(flag("bb", "killSwitch"));
    EXPECT_TRUE(flag("Block", "spawnedProcessesInherit"));
    // The chosen proxy goes to the rule in proxy mode, and the direct group stays without a
    // target.
    EXPECT_EQ(target("Direct"), std::nullopt);
    EXPECT_EQ(target("dp"), proxy);
    // A child points to the identifier of its group's stored rule, and also carries the
    // configuration itself, as checked for bb below.
    EXPECT_EQ(stored::storedUUID(*byName.at("dp"), "parentRuleID"), byName.at("Direct")->id());
    // The path is stored expanded, so the ~ of the shared form does not reach the store.
    EXPECT_EQ(stored::storedTextOrEmpty(*byName.at("Block"), "appPath"), "/home/ann/Apps/Block");
    EXPECT_EQ(stored::storedUUID(*byName.at("bb"), "configurationID"), configuration);
    EXPECT_EQ(stored::storedTextOrEmpty(*byName.at("bb"), "appType"), "Helper");
    (void)pending;
}

} // namespace
} // namespace muvelo
