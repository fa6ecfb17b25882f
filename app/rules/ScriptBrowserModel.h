#pragma once

// What the script and package browser shows and does, without its widgets: one scan when it starts,
// the search over the packages found, the two groups (Node, Python) with their counts, and the choice
// handed back as the script a rule is made for. Main actor only.

// Qt's headers first: this module's include path holds the system's own folders, where moc otherwise
// stops at the standard library's concepts header.
#include <QObject>
#include <QString>

#include "app/rules/ScriptPackageScanner.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ScriptPackageSource;

class ScriptBrowserModel : public QObject {
    Q_OBJECT
public:
    enum class Content { scanning, noPackages, list, noResults };

    explicit ScriptBrowserModel(ScriptPackageSource& source, QObject* parent = nullptr);
    ~ScriptBrowserModel() override;

    // Starts the one scan; its result is dropped when the model is gone first.
    void start();

    bool isScanning() const { return isScanning_; }
    const std::vector<ScannedPackage>& packages() const { return packages_; }
    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);

    Content content() const;
    // The packages of the runtime label ("Node", "Python") the search keeps, in the scan's order.
    std::vector<ScannedPackage> group(const std::string& runtimeLabel) const;
    // "description · vversion", "description", "vversion" or none.
    static std::optional<std::string> subtitle(const ScannedPackage& package);
    // A Node package as one target ("pkg:<name>", its folder as the path); any other package's first
    // script. None for a package without scripts.
    static std::optional<ScannedScript> choice(const ScannedPackage& package);

signals:
    void changed();

private:
    ScriptPackageSource& source_;
    bool isScanning_ = true;
    std::vector<ScannedPackage> packages_;
    QString searchText_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace muvelo
