// The script and package browser: its model over a scripted scan on a virtual-time main actor, and the
// sheet offscreen (its four contents, the search, the choice and Done).
#include "app/rules/ScriptBrowserSheet.h"
#include "app/rules/ScriptPackageSource.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/PrivateUserFolders.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeWidget>

#include <asio/post.hpp>

namespace muvelo {
namespace {

// The values are given by position: the folder doubles as the package folder, and the identifier
// is the runtime plus the script path. For tsc in /usr/lib/node_modules/typescript it is
// "node:/usr/lib/node_modules/typescript/bin/tsc".
ScannedScript nodeScript(const std::string& package, const std::string& command, const std::string& folder,
                         const std::string& description = "", const std::string& version = "") {
    return {UUID::random(), command, description, folder + "/bin/" + command, "node", "Node", "node:" + folder + "/bin/" + command,
            folder, package, version};
}

// The script's own path serves as its package folder, so each Python script forms a package of its
// own when grouped.
ScannedScript pythonScript(const std::string& name, const std::string& path) {
    return {UUID::random(), name, "", path, "python3", "Python", "python3:" + path, path, name, ""};
}

// Hands back its scripts once the main actor runs again.
class ScriptedSource final : public ScriptPackageSource {
public:
    // Read when the scan resumes, not when it starts, so a test may change the list until it lets
    // the executor run.
    std::vector<ScannedScript> scripts;
    asio::awaitable<std::vector<ScannedScript>> scanAll() override {
        // Gives control back once, which leaves a moment in which the scan is still under way for
        // the tests to look at.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return scripts;
    }
};

struct Browsing : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    ScriptedSource source;

    void SetUp() override {
        testsupport::qtApplication();
        // Has to be installed before a model or sheet is made, since their work is to run on the
        // virtual-time executor.
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        // Five scripts in four packages: tsc and tsserver share a folder, while the two eslint
        // scripts have the same name but different folders and stay apart.
        source.scripts = {nodeScript("typescript", "tsc", "/usr/lib/node_modules/typescript", "TypeScript compiler", "5.4.0"),
                          nodeScript("typescript", "tsserver", "/usr/lib/node_modules/typescript", "TypeScript compiler", "5.4.0"),
                          nodeScript("eslint", "eslint", "/usr/lib/node_modules/eslint", "", "9.0.0"),
                          nodeScript("eslint", "eslint", "/home/u/.nvm/versions/node/v20/lib/node_modules/eslint", "Linter", ""),
                          pythonScript("httpie", "/home/u/.local/bin/httpie")};
    }
    void TearDown() override {
        // Lets work still waiting finish while the test's main actor is in place, and only then
        // installs the real one.
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // Marks a package of several scripts with a star, so "typescript*" proves that a match on one
    // command kept the other one too.
    static std::vector<std::string> names(const std::vector<ScannedPackage>& packages) {
        std::vector<std::string> out;
        for (const auto& p : packages) out.push_back(p.name + (p.scripts.size() > 1 ? "*" : ""));
        return out;
    }
};

TEST_F(Browsing, SearchKeepsWholePackagesInTheirGroups) {
    ScriptBrowserModel model(source);
    model.start();
    // Nothing has run on the executor yet, so the scan started above cannot have ended.
    EXPECT_EQ(model.content(), ScriptBrowserModel::Content::scanning);
    vt.runUntilIdle();
    EXPECT_EQ(model.content(), ScriptBrowserModel::Content::list);
    EXPECT_EQ(names(model.group("Node")), (std::vector<std::string>{"eslint", "eslint", "typescript*"}));
    EXPECT_EQ(names(model.group("Python")), std::vector<std::string>{"httpie"});

    struct Case {
        const char* query;
        std::vector<std::string> node;
        std::vector<std::string> python;
    };
    // The search ignores case and looks at commands and descriptions too: "TSSERVER" finds a
    // command of typescript, and "linter" finds the one eslint whose description is "Linter", not
    // its namesake.
    const Case cases[] = {
        {"TSSERVER", {"typescript*"}, {}},
        {"linter", {"eslint"}, {}},
        {"http", {}, {"httpie"}},
        // Not trimmed: only a description with a blank in it matches.
        {" ", {"typescript*"}, {}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        // Each text replaces the one before and is applied to the full list, so a query can bring
        // back packages that the previous one hid.
        model.setSearchText(QString::fromUtf8(c.query));
        EXPECT_EQ(names(model.group("Node")), c.node) << c.query;
        EXPECT_EQ(names(model.group("Python")), c.python) << c.query;
    }
    // Refers to the last query, "nothing": packages were found by the scan but none matches, which
    // is a different state from having no packages.
    EXPECT_EQ(model.content(), ScriptBrowserModel::Content::noResults);
}

TEST_F(Browsing, SubtitlesAndChoices) {
    ScannedPackage package;
    struct Case {
        std::string description, version;
        std::optional<std::string> subtitle;
    };
    // The dot appears just between two parts that are both present. With neither there is no
    // subtitle at all, not an empty one, so callers must test for it.
    const Case cases[] = {{"Compiler", "5.4", "Compiler · v5.4"}, {"Compiler", "", "Compiler"}, {"", "5.4", "v5.4"}, {"", "", std::nullopt}};
    for (const Case& c : cases) {
        package.description = c.description;
        package.version = c.version;
        EXPECT_EQ(ScriptBrowserModel::subtitle(package), c.subtitle);
    }
    const auto packages = ScriptPackageScanner::groupIntoPackages(source.scripts);
    const auto typescript = std::find_if(packages.begin(), packages.end(), [](const auto& p) { return p.name == "typescript"; });
    // A package that groups several commands is chosen as a whole: the identifier is made from the
    // package name and the path is the package folder, not the file of tsc or tsserver.
    const auto node = ScriptBrowserModel::choice(*typescript);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->effectiveIdentifier, "pkg:typescript");
    EXPECT_EQ(node->scriptPath, "/usr/lib/node_modules/typescript");
    EXPECT_EQ(node->runtime, "node");
    const auto httpie = std::find_if(packages.begin(), packages.end(), [](const auto& p) { return p.name == "httpie"; });
    // The package holds a single Python script, and the choice keeps that script's own identifier.
    EXPECT_EQ(ScriptBrowserModel::choice(*httpie)->effectiveIdentifier, "python3:/home/u/.local/bin/httpie");
}

TEST_F(Browsing, TheSheetShowsItsContentsAndHandsBackTheChoice) {
    std::vector<std::string> chosen;
    ScriptBrowserSheet sheet(source, [&](const ScannedScript& script) { chosen.push_back(script.effectiveIdentifier); });
    EXPECT_EQ(sheet.size(), QSize(520, 460));
    // The sheet is never shown, so isVisible would be false for any child. isVisibleTo asks
    // whether the button would show if the sheet did.
    EXPECT_FALSE(sheet.clearButton()->isVisibleTo(&sheet));
    vt.runUntilIdle();
    ASSERT_EQ(sheet.content()->currentWidget(), sheet.list());
    // Two section headers and four packages: the Node header at 0, its packages at 1 to 3, the
    // Python header at 4 and httpie at 5.
    ASSERT_EQ(sheet.list()->topLevelItemCount(), 6);
    EXPECT_EQ(sheet.list()->topLevelItem(0)->text(0), "Node (3)");
    // One item holds three lines of text: the name, the subtitle and the commands.
    EXPECT_EQ(sheet.list()->topLevelItem(3)->text(0).toStdString(), "typescript\nTypeScript compiler · v5.4.0\ntsc, tsserver");
    EXPECT_EQ(sheet.list()->topLevelItem(4)->text(0), "Python (1)");

    sheet.searchField()->setText("zzz");
    EXPECT_EQ(sheet.content()->currentWidget(), sheet.noResultsLabel());
    EXPECT_TRUE(sheet.noResultsLabel()->text().contains("zzz"));
    EXPECT_TRUE(sheet.clearButton()->isVisibleTo(&sheet));
    sheet.clearButton()->click();
    EXPECT_EQ(sheet.searchField()->text(), "");
    EXPECT_EQ(sheet.content()->currentWidget(), sheet.list());

    // Done closes the sheet as accepted but hands back nothing; the callback belongs to a click on
    // a package.
    sheet.doneButton()->click();
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(sheet.result(), QDialog::Accepted);

    // The signal is emitted directly in place of a mouse click. The sheet object still exists
    // after Done, so its handlers still answer.
    emit sheet.list()->itemClicked(sheet.list()->topLevelItem(0), 0);
    EXPECT_TRUE(chosen.empty()) << "a section header is no choice";
    emit sheet.list()->itemClicked(sheet.list()->topLevelItem(3), 0);
    EXPECT_EQ(chosen, std::vector<std::string>{"pkg:typescript"});
}

TEST_F(Browsing, NoPackagesWhateverTheSearch) {
    source.scripts.clear();
    ScriptBrowserSheet sheet(source, [](const ScannedScript&) {});
    // Typed while the scan is still running. With an empty result the sheet must say that there
    // are no packages and not blame the search.
    sheet.searchField()->setText("x");
    vt.runUntilIdle();
    EXPECT_EQ(sheet.content()->currentWidget()->metaObject()->className(), std::string("QLabel"));
    // Both messages are labels, so the class name alone would not tell them apart.
    EXPECT_NE(sheet.content()->currentWidget(), sheet.noResultsLabel());
    EXPECT_EQ(sheet.model().content(), ScriptBrowserModel::Content::noPackages);
}

// The sheet is destroyed before the executor first runs, so the scan it started ends without it.
// The source belongs to the fixture and is still alive then.
TEST_F(Browsing, AScanThatEndsAfterTheSheetIsGoneShowsNothing) {
    { ScriptBrowserSheet sheet(source, [](const ScannedScript&) {}); }
    EXPECT_NO_FATAL_FAILURE(vt.runUntilIdle());
}

} // namespace
} // namespace muvelo
