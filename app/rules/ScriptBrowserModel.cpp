/*
 * Holds the packages of one scan and a search text, and works out from these two what the browser
 * shows each time it is asked. Both the end of the scan and a new search text emit changed(),
 * after which a view reads content() and group() again.
 */
#include "app/rules/ScriptBrowserModel.h"

#include "app/rules/ScriptPackageSource.h"

#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"

namespace muvelo {

ScriptBrowserModel::ScriptBrowserModel(ScriptPackageSource& source, QObject* parent) : QObject(parent), source_(source) {}

// The flag is shared with a scan still under way, which outlives the model and reads it when it
// resumes.
ScriptBrowserModel::~ScriptBrowserModel() { *alive_ = false; }

void ScriptBrowserModel::start() {
    auto alive = alive_;
    ScriptPackageSource* source = &source_;
    (void)platform::runtime::Task<void>::spawn(MainActor::current().executor(), [this, alive, source]() -> asio::awaitable<void> {
        std::vector<ScannedScript> scripts = co_await source->scanAll();
        // While the scan was awaited the model may have been destroyed, so no member may be
        // touched before this check.
        if (!*alive) co_return;
        packages_ = ScriptPackageScanner::groupIntoPackages(scripts);
        isScanning_ = false;
        emit changed();
    });
}

void ScriptBrowserModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    emit changed();
}

std::vector<ScannedPackage> ScriptBrowserModel::group(const std::string& runtimeLabel) const {
    const QString query = searchText_.toLower();
    auto holds = [&](const std::string& text) { return QString::fromStdString(text).contains(query, Qt::CaseInsensitive); };
    std::vector<ScannedPackage> kept;
    for (const ScannedPackage& package : packages_) {
        if (package.runtimeLabel != runtimeLabel) continue;
        bool matches = query.isEmpty() || holds(package.name) || holds(package.description);
        // One matching script name keeps the whole package, with all its scripts.
        for (const ScannedScript& script : package.scripts) matches = matches || holds(script.name);
        if (matches) kept.push_back(package);
    }
    return kept;
}

ScriptBrowserModel::Content ScriptBrowserModel::content() const {
    // Asked first, because packages_ is also empty before the scan ends and would read as
    // noPackages.
    if (isScanning_) return Content::scanning;
    if (packages_.empty()) return Content::noPackages;
    if (!group("Node").empty() || !group("Python").empty()) return Content::list;
    return Content::noResults;
}

std::optional<std::string> ScriptBrowserModel::subtitle(const ScannedPackage& package) {
    if (!package.description.empty() && !package.version.empty()) return package.description + " · v" + package.version;
    if (!package.description.empty()) return package.description;
    if (!package.version.empty()) return "v" + package.version;
    return std::nullopt;
}

// The Node target is built anew with a random id, so two calls for one package give values that
// compare unequal. Its runtime comes from the first script, or is "node" without one.
std::optional<ScannedScript> ScriptBrowserModel::choice(const ScannedPackage& package) {
    if (package.runtimeLabel == "Node") {
        ScannedScript whole;
        whole.name = package.name;
        whole.description = package.description;
        whole.scriptPath = package.packageDir;
        whole.runtime = package.scripts.empty() ? "node" : package.scripts.front().runtime;
        whole.runtimeLabel = package.runtimeLabel;
        whole.effectiveIdentifier = "pkg:" + package.name;
        whole.packageDir = package.packageDir;
        whole.packageName = package.name;
        whole.version = package.version;
        return whole;
    }
    if (package.scripts.empty()) return std::nullopt;
    return package.scripts.front();
}

} // namespace muvelo
