// The single re-scan of a parent rule's bundle against a finished scan: new components become child
// rules with the parent's outbound and switches, children whose component and file are gone go,
// children without a path or whose file is still there stay, and nothing else of the store changes.
#include "app/rules/RuleRescanService.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace muvelo {
namespace {

using platform::store::ModelContext;

// Inserts the rule without saving it. The identifier is built from the name, so a rule and a
// scanned component made with the same name share their identifier.
AppRule rescanRule(ModelContext& context, const std::string& name, std::optional<UUID> parent, std::optional<std::string> path,
                   ProxyMode mode = ProxyMode::direct, std::optional<UUID> target = {}) {
    AppRule::Values values;
    values.appName = name;
    values.bundleID = "org.example." + name;
    values.parentRuleID = parent;
    values.appPath = std::move(path);
    values.proxyMode = mode;
    values.targetProxyID = target;
    return AppRule::insert(context, values);
}

ComponentScanner::ScannedComponent rescanComponent(const std::string& name, const std::string& path, ComponentScanner::ComponentType type) {
    ComponentScanner::ScannedComponent component;
    component.id = path;
    component.bundleID = "org.example." + name;
    component.name = name;
    component.path = path;
    component.type = type;
    return component;
}

TEST(RuleRescan, NewComponentsAreAddedAndChildrenWhoseFileIsGoneAreRemoved) {
    auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    // The context belongs to the container, so the container has to stay alive for as long as the
    // rules are used.
    ModelContext& context = container->mainContext();
    testsupport::TempDir dir;
    const std::string bundle = dir.file("Editor.app");
    const UUID proxy = UUID::random();
    // The target is a random identifier with no entry of its own in the store. That is enough
    // here, since the test compares the reference the children take over and never looks the
    // target up.
    const AppRule parent = rescanRule(context, "Editor", {}, bundle, ProxyMode::proxy, proxy);
    parent.setEnabled(false);
    parent.setKillSwitch(true);
    // Never created on disk and not in the scan below, so both reasons to keep it are missing.
    const AppRule gone = rescanRule(context, "Gone", parent.id(), bundle + "/Contents/Gone");
    const std::string stillThere = dir.file("kept-file");
    std::ofstream(stillThere) << "x";
    // Lies outside the bundle and is not in the scan. Its file exists, and that alone keeps it.
    const AppRule kept = rescanRule(context, "KeptFile", parent.id(), stillThere);
    // Without a path there is nothing to look for on disk, so its absence from the scan is not
    // taken as proof that it is gone.
    const AppRule pathless = rescanRule(context, "Pathless", parent.id(), std::nullopt);
    const AppRule covered = rescanRule(context, "Covered", parent.id(), std::string("/elsewhere/Covered"));
    context.save();

    ComponentScanner::ScanResult scan;
    scan.appBundlePath = bundle;
    scan.mainApp = rescanComponent("Editor", bundle, ComponentScanner::ComponentType::mainApp);
    // The main app is listed among the components as well, as a finished scan has it, and must not
    // become a child of its own rule.
    scan.components = {rescanComponent("Editor", bundle, ComponentScanner::ComponentType::mainApp),
                       rescanComponent("Helper", bundle + "/Contents/Helper.app", ComponentScanner::ComponentType::helperApp),
                       rescanComponent("Service", bundle + "/Contents/Service.xpc", ComponentScanner::ComponentType::frameworkXPC),
                       // Same identifier as an existing child: not added again.
                       rescanComponent("Covered", bundle + "/Contents/Covered", ComponentScanner::ComponentType::machOExecutable)};
    // This entry point saves by itself, unlike applyChanges in the weekly run, hence the check
    // below that no changes are pending.
    const RuleRescanCounts counts = RuleRescanService::reconcile(parent, scan, context, Date{42});
    // Added first, then removed. Of four components Editor is the parent and Covered's identifier
    // is still held by a child, which leaves Helper and Service; Gone and Covered are removed.
    EXPECT_EQ(counts, (RuleRescanCounts{2, 2}));
    EXPECT_TRUE(gone.isDeleted());
    EXPECT_TRUE(covered.isDeleted()) << "its path is neither scanned nor on disk";
    EXPECT_FALSE(kept.isDeleted());
    EXPECT_FALSE(pathless.isDeleted());
    EXPECT_FALSE(context.hasChanges()) << "saved";

    std::map<std::string, AppRule> added;
    for (const AppRule& rule : AppRule::fetchChildren(context, parent.id())) {
        // KeptFile and Pathless are still children of the same parent, so the new ones are picked
        // out by name.
        if (rule.appName() == "Helper" || rule.appName() == "Service") added.emplace(rule.appName(), rule);
    }
    // Stops the test here if one is missing, because the at() calls below would throw.
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added.at("Helper").appType(), AppType::helperApp);
    EXPECT_EQ(added.at("Service").appType(), AppType::xpcService);
    for (const auto& [name, rule] : added) {
        // The outbound, both switches and the date come from the parent and the call, not from the
        // component, so they are checked alike for both children.
        EXPECT_EQ(rule.outboundReference(), OutboundReference::entry(proxy)) << name;
        EXPECT_FALSE(rule.isEnabled()) << name;
        EXPECT_TRUE(rule.killSwitch()) << name;
        EXPECT_FALSE(rule.childrenInherit()) << name;
        EXPECT_EQ(rule.createdAt(), Date{42}) << name;
    }
    // The component whose identifier the removed child held comes in with the next scan; then nothing
    // is left to do.
    EXPECT_EQ(RuleRescanService::reconcile(parent, scan, context, Date{43}), (RuleRescanCounts{1, 0}));
    // The bundle was never created on disk, so Helper, Service and Covered stay because the scan
    // lists them: either the scan or the disk is enough to keep a child.
    EXPECT_EQ(RuleRescanService::reconcile(parent, scan, context, Date{44}), (RuleRescanCounts{0, 0}));
}

TEST(RuleRescan, OnlyAppBundlesDesktopEntriesAndProgramsInFoldersOfTheirOwnAreScanned) {
    // Decided from the path alone, since the test creates none of these files. A bare ".app" or
    // ".desktop" has no name before the suffix and is refused, as is a missing path.
    EXPECT_TRUE(RuleRescanService::isAppBundle(std::string("/opt/Editor.app")));
    EXPECT_TRUE(RuleRescanService::isAppBundle(std::string("/usr/share/applications/editor.desktop")));
    EXPECT_FALSE(RuleRescanService::isAppBundle(std::string(".desktop")));
    EXPECT_FALSE(RuleRescanService::isAppBundle(std::string("/usr/bin/tool")));
    EXPECT_FALSE(RuleRescanService::isAppBundle(std::string(".app")));
    EXPECT_FALSE(RuleRescanService::isAppBundle(std::nullopt));

    auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    // Sets the type after the insertion because rescanRule has no parameter for it. The rules are
    // not saved; scansParent reads the object itself.
    const auto parent = [&](AppType type, const std::string& path) {
        AppRule made = rescanRule(container->mainContext(), "Editor", {}, path);
        made.setAppType(type);
        return made;
    };
    EXPECT_TRUE(RuleRescanService::scansParent(parent(AppType::app, "/opt/Editor.app")));
    // A lone program qualifies by its folder: /opt/Editor holds one application, while /usr/bin is
    // shared by many and scanning it would turn unrelated programs into children.
    EXPECT_TRUE(RuleRescanService::scansParent(parent(AppType::cli, "/opt/Editor/editor")));
    EXPECT_FALSE(RuleRescanService::scansParent(parent(AppType::cli, "/usr/bin/tool")));
    // The folder is the same as in the accepted case above, so here the script type decides.
    EXPECT_FALSE(RuleRescanService::scansParent(parent(AppType::script, "/opt/Editor/run.py")));
}

} // namespace
} // namespace muvelo
