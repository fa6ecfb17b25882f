#pragma once

// The main window's content. Each time a main window opens it decides what the window shows: a plain
// placeholder until it has decided, the first-run wizard, or the pages. Over whichever it shows, it
// answers a configuration store that did not open normally at launch: it takes the launch's pending
// recovery once, offers a restore from the snapshot the launch found, a look at the set-aside files, going
// on without a restore, or (with no store at all) quitting, and hands the answer to the launch's recovery
// hold. After a restore it pushes the configuration and lists restored rules that need attention.

#include "app/shell/MainActor.h"
#include "app/store/PersistenceStack.h"
#include "app/window/MainNavigationView.h"
#include "platform/foundation/Date.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QStackedLayout;

namespace muvelo {

class ActivityLogger;

// What the root view reaches of the rest of the app. The app's is `LiveRootViewServices`; tests give
// fakes.
class RootViewServices {
public:
    // A configuration snapshot as the recovery offers it.
    struct Snapshot {
        Date exportedAt;
        std::size_t proxies = 0; // entries of every kind
        std::size_t rules = 0;
        std::any document;       // what the restore needs
    };
    struct Restored {
        int proxies = 0;
        int configurations = 0;
        int rules = 0;
        std::vector<std::string> ruleFilterIssues; // each issue's message
    };

    virtual ~RootViewServices() = default;

    // What the pages of each main window reach.
    virtual std::shared_ptr<MainWindowServices> pages() = 0;
    // Whether the outbound directory lists any proxy, group or subscription, and whether any rule exists.
    virtual bool hasOutbounds() = 0;
    virtual bool hasRules() = 0;
    // The onboarding decision (it may mark onboarding done).
    virtual bool shouldShowOnboarding(bool hasOutbounds, bool hasRules) = 0;
    // The first-run wizard; it calls the action when it finishes.
    virtual QWidget* makeOnboarding(std::function<void()> onComplete) = 0;
    // Reads and decodes the snapshot file at a path; none when it cannot be read or decoded.
    virtual std::optional<Snapshot> readSnapshot(const std::string& path) = 0;
    // Restores the snapshot into the configuration store; throws when it fails.
    virtual Restored restore(const Snapshot& snapshot) = 0;
    // The switch service's published active configuration read again, and its routing pushed.
    virtual void refreshActiveConfiguration() = 0;
    virtual asio::awaitable<void> pushActiveConfiguration() = 0;
    // The launch's recovery hold, told the answer.
    virtual void releaseRecoveryHold(const std::string& answer) = 0;
    virtual asio::awaitable<void> quitAfterStoppingProxy() = 0;
    // Shows the files in the file manager, selected.
    virtual void revealFiles(const std::vector<std::string>& paths) = 0;
    // The notifier's permission request, logged.
    virtual void askNotificationPermission() = 0;
};

class RootView : public QWidget {
    Q_OBJECT
public:
    enum class Content { undecided, onboarding, pages };
    // Wide enough, beside the sidebar, for the rules table to show its Kill Switch column (after Type,
    // Action and Proxy, which come before it).
    static constexpr int defaultWidth = 980;
    static constexpr int defaultHeight = 646;

    // The services are shared with the tasks the view starts (a push, the quit), which may outlive it.
    // A restore from a snapshot is recorded on `activity`, which outlives the view.
    RootView(std::shared_ptr<RootViewServices> services, ActivityLogger& activity, MainActor actor = MainActor::current(),
             QWidget* parent = nullptr);
    ~RootView() override;

    Content content() const noexcept { return content_; }
    MainNavigationView* pages() const noexcept { return pages_; }
    const std::optional<PersistenceStack::PendingRecovery>& pendingRecovery() const noexcept { return pendingRecovery_; }
    const std::optional<RootViewServices::Snapshot>& recoverySnapshot() const noexcept { return recoverySnapshot_; }
    const std::vector<std::string>& restoredRuleFilterIssues() const noexcept { return issues_; }
    QMessageBox* recoveryAlert() const noexcept { return alert_; }
    QDialog* restoredRulesNotice() const noexcept { return notice_; }
    // The alert that tells of a failed restore, while it is open.
    QMessageBox* restoreFailureAlert() const noexcept { return restoreFailure_; }

    enum class RecoveryButton { quit, restore, cancel, showFiles, continueWithout };
    // The alert's texts and buttons for a recovery (and the snapshot read for it), in the interface language.
    struct AlertContent {
        QString title;
        QString message;
        std::vector<std::pair<RecoveryButton, QString>> buttons;
    };
    static AlertContent recoveryAlertContent(const PersistenceStack::PendingRecovery& recovery,
                                             const std::optional<RootViewServices::Snapshot>& snapshot);
    // The set-aside store and the preserved snapshot, present ones only, after a fresh store only.
    static std::vector<std::string> setAsideFiles(const PersistenceStack::PendingRecovery& recovery);
    // The alert's date: abbreviated date, short time, in the interface language's locale.
    static QString snapshotDateText(Date date);

    // The alert of that content, not shown; each button carries its role.
    static std::unique_ptr<QMessageBox> makeRecoveryAlert(const AlertContent& content, QWidget* parent);
    // The notice sheet of restored rules whose filters cannot be read (its Done button accepts it).
    static QDialog* makeRestoredRulesNotice(const std::vector<std::string>& issues, QWidget* parent);
    // Answers the alert as that button would.
    void answer(RecoveryButton button);
    void restoreFromSnapshot();
    // Runs `action` on the main window in a later turn, or logs that there is none.
    static void withMainWindow(std::function<void(QWidget&)> action);
    // At least the main window's default size, keeping its centre.
    static void growMainWindow(QWidget& window);

signals:
    void contentChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void resolveLaunchState();
    void presentRecoveryAlert();
    void clearPendingRecovery();
    void presentRestoredRulesNotice();
    void presentRestoreFailure(const std::string& reason, const std::optional<std::string>& snapshotFile);
    void setContent(Content content);
    void updateLaunchPresentation();

    std::shared_ptr<RootViewServices> services_;
    ActivityLogger& activity_;
    MainActor actor_;
    Content content_ = Content::undecided;
    std::optional<PersistenceStack::PendingRecovery> pendingRecovery_;
    std::optional<RootViewServices::Snapshot> recoverySnapshot_;
    std::vector<std::string> issues_;
    std::optional<std::string> recoveryAnswer_;
    QStackedLayout* stack_;
    QWidget* placeholder_;
    QWidget* onboarding_ = nullptr;
    MainNavigationView* pages_ = nullptr;
    QPointer<QMessageBox> alert_;
    QPointer<QDialog> notice_;
    QPointer<QMessageBox> restoreFailure_;
};

} // namespace muvelo
