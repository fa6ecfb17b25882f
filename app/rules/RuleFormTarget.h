#pragma once

// The rule editor sheet's target, without its widgets: the path field's text and what it resolves to
// (identifier, name, icon, kind), or an identifier prefix typed with its "*"; the alias; the resolution's
// status with the typing pause; the newer-version suggestion; and for an app bundle the scan of the
// components inside it. It owns the one running resolution and the one running scan: a newer one cancels
// the older, and only the latest may write. The form holds it and hears of it as its listener.
// Main actor only.

#include "app/entities/AppRule.h"
#include "app/rules/AppResolver.h"
#include "app/rules/ComponentScanner.h"
#include "app/rules/VersionedPathSuggestion.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"

#include <QIcon>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

// The scan of an app's install folder for the programs inside it that become its child rules. It
// never fails: a folder without components gives an empty list.
class RuleComponentScanning {
public:
    virtual ~RuleComponentScanning() = default;
    virtual asio::awaitable<std::vector<ComponentScanner::ScannedComponent>> scan(std::string appBundlePath) = 0;
};

// What the target tells the form that holds it, each at once, where the change happens.
class RuleFormTargetListener {
public:
    virtual ~RuleFormTargetListener() = default;

    // Anything the sheet shows of the target changed.
    virtual void targetChanged() = 0;
    // The field's text was set here (a resolved target's path, a clear).
    virtual void targetPathTextReplaced() = 0;
    // A chosen path did not resolve while the field had moved on to another: the form's error alert.
    virtual void targetPathFailed(const QString& message) = 0;
    // An identifier prefix became the target: the form's host and port filters, which no prefix rule
    // has, are cleared.
    virtual void targetBecamePrefix() = 0;
};

class RuleFormTarget {
public:
    enum class PathStatus { invalid, idle, resolving, resolved };

    // `scansResolvedApps`: an app bundle the path resolves to has its components scanned (a new rule's).
    // `listener` outlives it.
    RuleFormTarget(AppResolver& resolver, RuleComponentScanning& components, platform::runtime::Clock& clock,
                   bool scansResolvedApps, RuleFormTargetListener& listener);
    ~RuleFormTarget();
    RuleFormTarget(const RuleFormTarget&) = delete;
    RuleFormTarget& operator=(const RuleFormTarget&) = delete;

    // The edited rule's target as stored, resolving nothing.
    void load(const AppRule& rule);
    // A new rule's start: the identifier it was opened for (resolved from the cache, or the enclosing
    // app folder of the initial path, or kept as typed), else the initial path resolved as if dropped.
    void start(const std::optional<std::string>& initialBundleID, const std::optional<std::string>& initialAppPath);

    const std::string& bundleID() const { return bundleID_; }
    const std::string& appName() const { return appName_; }
    const std::string& appPath() const { return appPath_; }
    const QIcon& appIcon() const { return appIcon_; }
    AppType appType() const { return appType_; }
    const std::string& customName() const { return customName_; }
    PathStatus pathStatus() const { return pathStatus_; }
    const QString& pathMessage() const { return pathMessage_; }
    const std::optional<VersionedPathSuggestion>& versionSuggestion() const { return versionSuggestion_; }
    // The identifier as the card shows it: "cli:" dropped before an absolute or home path.
    std::string shownIdentifier() const;
    // The runtime of a shared-interpreter script ("Python"), else none.
    std::optional<std::string> scriptRuntimeLabel() const;
    // The badge's colour name: "green", "blue", "red", "orange", "gray", "purple", "teal", "indigo",
    // "secondary".
    std::string badgeColor() const;

    // The field's text changed (typing, clearing, or a resolution writing the target's path).
    void setPathText(const std::string& text);
    void submitPath();
    // A path that arrived whole: chosen in the file picker or dropped.
    void resolveChosenPath(const std::string& path);
    void clear();
    void setCustomName(const std::string& name);
    void useSuggestedPath();

    // The scanned components, the main app among them when the scan found one.
    const std::vector<ComponentScanner::ScannedComponent>& scannedComponents() const { return scannedComponents_; }
    // The components but the main app: the child rules.
    std::vector<ComponentScanner::ScannedComponent> childComponents() const;
    bool isScanning() const { return isScanning_; }
    bool scanCompleted() const { return scanCompleted_; }

private:
    void applyBundlePrefix(const std::string& text);
    void startTypedResolution(const std::string& path);
    void startResolution(const std::string& path, bool chosen);
    void applyResolvedTarget(const ResolvedApp& app);
    void applyIdentifier(const std::string& identifier);
    void scanComponents(const std::string& path);
    void cancelResolution();
    void forgetComponents();

    AppResolver& resolver_;
    RuleComponentScanning& components_;
    platform::runtime::Clock& clock_;
    bool scansResolvedApps_;
    RuleFormTargetListener& listener_;

    std::string bundleID_;
    std::string appName_;
    std::string appPath_;
    QIcon appIcon_;
    AppType appType_ = AppType::unknown;
    std::string customName_;
    PathStatus pathStatus_ = PathStatus::idle;
    QString pathMessage_;
    std::optional<VersionedPathSuggestion> versionSuggestion_;
    std::vector<ComponentScanner::ScannedComponent> scannedComponents_;
    bool isScanning_ = false;
    bool scanCompleted_ = false;

    // The one running resolution; a newer one cancels it, and only the latest may write.
    std::optional<platform::runtime::Task<void>> pathTask_;
    std::uint64_t resolution_ = 0;
    // Only the scan of the current target may fill the components.
    std::uint64_t scan_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace muvelo
