#include "app/rules/ScriptPackageScanner.h"

#include <QCollator>
#include <QString>

#include <algorithm>
#include <map>

namespace muvelo {

namespace {

bool namePrecedes(const std::string& a, const std::string& b) {
    thread_local QCollator collator = [] {
        QCollator c;
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator.compare(QString::fromStdString(a), QString::fromStdString(b)) < 0;
}

} // namespace

std::vector<ScannedPackage> ScriptPackageScanner::groupIntoPackages(const std::vector<ScannedScript>& scripts) {
    std::vector<ScannedPackage> packages;
    std::map<std::string, std::size_t> byFolder;
    for (const ScannedScript& script : scripts) {
        auto found = byFolder.find(script.packageDir);
        if (found == byFolder.end()) {
            ScannedPackage package;
            package.name = script.packageName;
            package.description = script.description;
            package.version = script.version;
            package.packageDir = script.packageDir;
            package.runtimeLabel = script.runtimeLabel;
            found = byFolder.emplace(script.packageDir, packages.size()).first;
            packages.push_back(std::move(package));
        }
        packages[found->second].scripts.push_back(script);
    }
    for (ScannedPackage& package : packages) {
        std::stable_sort(package.scripts.begin(), package.scripts.end(),
                         [](const ScannedScript& a, const ScannedScript& b) { return namePrecedes(a.name, b.name); });
    }
    std::stable_sort(packages.begin(), packages.end(),
                     [](const ScannedPackage& a, const ScannedPackage& b) { return namePrecedes(a.name, b.name); });
    return packages;
}

} // namespace muvelo
