/*
 * Chooses the main window's content and leads the user through a store recovery, with dialogs that
 * open without blocking. A show made by the application takes the pending recovery, reads its
 * snapshot, picks the wizard or the pages and queues the alert for a later turn. Each button, like
 * a dismissal, ends in clearPendingRecovery, which closes the alert and releases the hold. A
 * restore may leave rule issues, listed in a notice once the alert is gone. The pages are told
 * that something is pending while a recovery or such issues remain, so code that changes either
 * has to refresh that flag.
 */
#include "app/shell/SecretScrub.h"
#include "app/uikit/Alert.h"
#include "app/uikit/PlainAlertText.h"
#include "app/window/RootView.h"

#include "app/activity/ActivityLogger.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/AppLog.h"
#include "app/shell/WindowLookup.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "platform/runtime/Task.h"
#include "platform/system/FileRead.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimeZone>
#include <QShowEvent>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <map>
#include <memory>

namespace muvelo {

namespace {

QString rootText(std::string_view key) {
    return AppLanguage::localizedForCurrentChoice(key);
}

// The cast drops fractions of a millisecond: 1.2345 seconds after the epoch becomes 1234. The
// result is in the user's local time zone, ready for display.
QDateTime dateTimeOf(Date date) {
    // Dates count seconds from 2001-01-01 UTC.
    return QDateTime::fromMSecsSinceEpoch(qint64(date.timeIntervalSince1970() * 1000.0), Qt::UTC)
        .toLocalTime();
}

// The window's background until the root view has decided what to show.
class WindowBackground : public QWidget {
public:
    explicit WindowBackground(QWidget* parent) : QWidget(parent) {
        setObjectName("undecided");
        setMinimumSize(600, 500);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
    }
};

// Formats the identifiers for a log line: a and b become ["a", "b"], and an empty list becomes [].
// Quotes inside an identifier are not escaped.
QString quoted(const std::vector<std::string>& identifiers) {
    std::string joined = "[";
    for (std::size_t i = 0; i < identifiers.size(); ++i) joined += (i ? ", \"" : "\"") + identifiers[i] + "\"";
    return QString::fromStdString(joined + "]");
}

} // namespace

// Only the placeholder is put up here. No service is called before the first show, so building the
// view neither takes the pending recovery nor decides about onboarding.
RootView::RootView(std::shared_ptr<RootViewServices> services, ActivityLogger& activity, MainActor actor, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), activity_(activity), actor_(std::move(actor)), stack_(new QStackedLayout(this)),
      placeholder_(new WindowBackground(this)) {
    setObjectName("rootView");
    stack_->addWidget(placeholder_);
}

// Both dialogs are created with the top-level window as parent, so they would not go away with a
// view nested inside it. The pointers are QPointers and read null if the window has already
// deleted them.
RootView::~RootView() {
    if (alert_ != nullptr) delete alert_;
    if (notice_ != nullptr) delete notice_;
}

// Spontaneous shows come from the window system, such as a restore from the minimised state, and
// must not run the launch steps again. A show the application makes itself does run them.
void RootView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) resolveLaunchState();
}

// May run many times in the life of one view. The recovery and the content choice are each guarded
// by the state they leave behind, so repeating the call does not repeat them.
void RootView::resolveLaunchState() {
    if (!pendingRecovery_) {
        // The exchange empties the shared slot, so a later show or a second view cannot offer the
        // same recovery again.
        std::optional<PersistenceStack::PendingRecovery> taken = std::exchange(PersistenceStack::pendingRecovery(), std::nullopt);
        if (taken) {
            // The restore snapshot wins over the preserved one when both exist. A path with no
            // file behind it leaves the snapshot empty, and the alert then takes its text for a
            // recovery without one.
            const std::optional<std::string> location = taken->restoreSnapshotURL ? taken->restoreSnapshotURL : taken->preservedSnapshotURL;
            std::optional<RootViewServices::Snapshot> snapshot;
            if (location && platform::system::pathExists(*location)) {
                snapshot = services_->readSnapshot(*location);
            }
            recoverySnapshot_ = std::move(snapshot);
            pendingRecovery_ = std::move(taken);
            // Matters when the pages already exist. If they are yet to be built, this does nothing
            // and they receive the same flag in their constructor.
            updateLaunchPresentation();
            QPointer<RootView> self(this);
            // Waits for the event loop, so the content below is chosen and the show event has
            // returned before a modal alert opens over the window. With the view as context, the
            // timer is dropped if the view is destroyed first.
            QTimer::singleShot(0, this, [self] {
                if (self != nullptr) self->presentRecoveryAlert();
            });
        }
    }
    // Nothing sets the content back to undecided, so a window shown again keeps the wizard or the
    // pages it had.
    if (content_ == Content::undecided) {
        const bool hasOutbounds = services_->hasOutbounds();
        const bool hasRules = services_->hasRules();
        const bool onboarding = services_->shouldShowOnboarding(hasOutbounds, hasRules);
        setContent(onboarding ? Content::onboarding : Content::pages);
    }
    // Runs on each show that finds or puts the pages in place; while the wizard is up, no
    // permission is asked for.
    if (content_ == Content::pages) services_->askNotificationPermission();
}

// Setting the current content again is a no-op, so contentChanged is emitted for real changes
// only. The wizard or the pages are built here on the switch, not in advance.
void RootView::setContent(Content content) {
    if (content == content_) return;
    content_ = content;
    if (content_ == Content::onboarding) {
        QPointer<RootView> self(this);
        // The wizard keeps this callback, so it holds a QPointer instead of the bare view. The
        // pages are installed first, and the window grows in a later turn.
        onboarding_ = services_->makeOnboarding([self] {
            if (self == nullptr) return;
            self->setContent(Content::pages);
            withMainWindow(&RootView::growMainWindow);
        });
        onboarding_->setFixedSize(600, 600);
        // The wizard has a fixed size, while the stacked layout stretches its current widget over
        // the whole view. The holder takes up the spare room, and the layout makes it the wizard's
        // parent, which the removal below relies on.
        auto* centred = new QWidget(this);
        auto* layout = new QVBoxLayout(centred);
        layout->addWidget(onboarding_, 0, Qt::AlignCenter);
        stack_->addWidget(centred);
        stack_->setCurrentWidget(centred);
        withMainWindow([](QWidget& window) {
            if (QScreen* screen = window.screen()) {
                // Uses the frame with its title bar, since move() places a window by its frame's
                // corner. A 640 by 560 frame on an available area of 1920 by 1040 at the origin
                // lands at (640, 240).
                QRect frame = window.frameGeometry();
                frame.moveCenter(screen->availableGeometry().center());
                window.move(frame.topLeft());
            }
        });
    } else if (content_ == Content::pages) {
        if (onboarding_ != nullptr) {
            QWidget* holder = onboarding_->parentWidget();
            stack_->removeWidget(holder);
            // This can run inside the wizard's own completion callback, so the holder and the
            // wizard in it must survive until control is back in the event loop. The plain pointer
            // is cleared at once, as it would dangle afterwards.
            holder->deleteLater();
            onboarding_ = nullptr;
        }
        pages_ = new MainNavigationView(services_->pages(), pendingRecovery_.has_value() || !issues_.empty(), actor_);
        stack_->addWidget(pages_);
        stack_->setCurrentWidget(pages_);
    }
    emit contentChanged();
}

// The flag is worked out afresh from the recovery and the issues, so call this after changing
// either one. Before the pages exist there is nobody to tell.
void RootView::updateLaunchPresentation() {
    if (pages_ != nullptr) pages_->setLaunchPresentationPending(pendingRecovery_.has_value() || !issues_.empty());
}

// Serves both the alert, which offers its files button only if this list has entries, and the
// answer to that button, so the two agree. The backup comes before the snapshot when both are
// present.
std::vector<std::string> RootView::setAsideFiles(const PersistenceStack::PendingRecovery& recovery) {
    std::vector<std::string> files;
    if (recovery.outcome.kind != PersistenceStack::Outcome::recoveredWithFreshStore) return files;
    if (recovery.outcome.backup) files.push_back(*recovery.outcome.backup);
    if (recovery.preservedSnapshotURL) files.push_back(*recovery.preservedSnapshotURL);
    return files;
}

QString RootView::snapshotDateText(Date date) { return AppLanguage::abbreviatedDateTime(dateTimeOf(date)); }

// Builds the alert without showing it. The roles for cancelling and for going on without a restore
// become cancel buttons, and the others become action buttons.
std::unique_ptr<QMessageBox> RootView::makeRecoveryAlert(const AlertContent& content, QWidget* parent) {
    AlertSpec spec{QMessageBox::Warning, content.title, content.message, {}};
    for (const auto& [role, title] : content.buttons) {
        const bool cancels = role == RecoveryButton::cancel || role == RecoveryButton::continueWithout;
        spec.buttons.push_back({title, cancels ? AlertButtonKind::cancel : AlertButtonKind::action});
    }
    // The first button answers Return, as the alert lists them.
    if (!spec.buttons.empty()) spec.returnButton = 0;
    auto alert = std::make_unique<AppAlert>(spec, parent);
    alert->setObjectName("recoveryAlert");
    // Its messages are long: a wider column than the box would choose reads better.
    alert->setStyleSheet("QLabel#qt_msgbox_informativelabel { min-width: 360px; }");
    // The spec's buttons were added in the content's order, so the same index finds the matching
    // button. The role stored on it is what the finished handler later reads.
    for (std::size_t i = 0; i < content.buttons.size(); ++i) {
        alert->button(i)->setProperty("recoveryButton", int(content.buttons[i].first));
    }
    return alert;
}

// The order of the tests matters. In-memory launches come first, from the most specific to the
// plain one, so a snapshot is not offered for them even if one was read. The order of the buttons
// matters too, because the first one answers Return.
RootView::AlertContent RootView::recoveryAlertContent(const PersistenceStack::PendingRecovery& recovery,
                                                      const std::optional<RootViewServices::Snapshot>& snapshot) {
    AlertContent content;
    content.title = rootText("Configuration Could Not Be Loaded");
    if (recovery.outcome.kind == PersistenceStack::Outcome::inMemory && recovery.outcome.storeCopied) {
        // The store reads but takes no change: its configuration is on show from a copy in memory.
        content.message = rootText("Muvelo cannot save to its configuration store (%1). The store is left as it is; this "
                                   "launch runs with a copy of its configuration in memory, and no change is kept. Quit, "
                                   "make the store's folder writable, then open Muvelo again.")
                              .arg(QString::fromStdString(recovery.outcome.error));
        content.buttons = {{RecoveryButton::quit, rootText("Quit Muvelo")},
                           {RecoveryButton::continueWithout, rootText("Continue in Memory")}};
    } else if (recovery.outcome.kind == PersistenceStack::Outcome::inMemory && recovery.outcome.storeKept) {
        // The store is intact, only out of reach for now: the launch goes on in memory if the user wants.
        content.message = rootText("Muvelo could not open its configuration store (%1). The store is left as it is; this "
                                   "launch runs with an empty configuration in memory, and no change is kept. Quit, make "
                                   "the store's folder writable or free some space, then open Muvelo again.")
                              .arg(QString::fromStdString(recovery.outcome.error));
        content.buttons = {{RecoveryButton::quit, rootText("Quit Muvelo")},
                           {RecoveryButton::continueWithout, rootText("Continue in Memory")}};
    } else if (recovery.outcome.kind == PersistenceStack::Outcome::inMemory) {
        // Neither a copied nor a kept store is reported here, so Quit is the only button.
        content.message = rootText("Muvelo could not create a configuration store. Check that the disk has free space, then "
                                   "open Muvelo again.");
        content.buttons = {{RecoveryButton::quit, rootText("Quit Muvelo")}};
    } else if (snapshot) {
        // Each arg() fills the lowest marker still left, so the date, the proxies and the rules go
        // to %1, %2 and %3 in call order. A translation may move the markers around but has to
        // keep their numbers.
        content.message = rootText("Found a snapshot from %1 with %2 proxies and %3 rules. Restore from it?")
                              .arg(snapshotDateText(snapshot->exportedAt))
                              .arg(qulonglong(snapshot->proxies))
                              .arg(qulonglong(snapshot->rules));
        content.buttons = {{RecoveryButton::restore, rootText("Restore from Snapshot")},
                           {RecoveryButton::cancel, rootText("Cancel")}};
    } else {
        content.message = rootText("Muvelo has been reset to its initial state and needs to be set up again. The original "
                                   "configuration file was kept — you can send it to the developer to try to recover it.");
        // With files to show, this button comes first and answers Return. Without them, Continue
        // is the only button and takes that place.
        if (!setAsideFiles(recovery).empty()) {
            content.buttons.push_back({RecoveryButton::showFiles, rootText("Show Files in File Manager")});
        }
        content.buttons.push_back({RecoveryButton::continueWithout, rootText("Continue")});
    }
    return content;
}

// Runs a turn after it was queued, so the recovery may have been answered meanwhile. Ownership
// passes from the unique_ptr to the parent window, and alert_ merely tracks the box.
void RootView::presentRecoveryAlert() {
    if (!pendingRecovery_ || alert_ != nullptr) return;
    alert_ = makeRecoveryAlert(recoveryAlertContent(*pendingRecovery_, recoverySnapshot_), window()).release();
    alert_->setWindowModality(Qt::WindowModal);
    // The box closes itself before any button's own signal: its end tells which button, if any, closed it.
    // Any other way out (the window's close) is a dismissal.
    QPointer<QMessageBox> shown = alert_;
    connect(alert_, &QMessageBox::finished, this, [this, shown] {
        QAbstractButton* clicked = shown != nullptr ? shown->clickedButton() : nullptr;
        // The validity check is needed because quit has the value 0, which is also what toInt()
        // gives for a missing property. Without it, a button that carries no role would quit the
        // app.
        if (clicked != nullptr && clicked->property("recoveryButton").isValid()) {
            answer(RecoveryButton(clicked->property("recoveryButton").toInt()));
        } else {
            clearPendingRecovery();
        }
    });
    // Returns at once; the answer arrives through the finished handler above.
    alert_->open();
}

// Works with or without an open alert. Each case reaches clearPendingRecovery, which closes an
// alert still on screen.
void RootView::answer(RecoveryButton button) {
    switch (button) {
    case RecoveryButton::quit:
        // The lambda captures its own share of the services, because the quit may still be running
        // when the view is gone. No answer text is set here, so the hold hears "dismissed" unless
        // an earlier answer was recorded.
        platform::runtime::Task<void>::spawn(actor_.executor(),
                                             [services = services_] { return services->quitAfterStoppingProxy(); });
        clearPendingRecovery();
        return;
    case RecoveryButton::restore:
        // Set in advance for the success case; a failed restore overwrites it before the hold is
        // released.
        recoveryAnswer_ = "restored from the snapshot";
        restoreFromSnapshot();
        return;
    case RecoveryButton::cancel:
        recoveryAnswer_ = "declined the restore";
        clearPendingRecovery();
        return;
    case RecoveryButton::showFiles: {
        recoveryAnswer_ = "showed the set-aside files";
        // Collected before the recovery is cleared, since the paths live in it. With no recovery
        // pending, the list is empty.
        const std::vector<std::string> files = pendingRecovery_ ? setAsideFiles(*pendingRecovery_) : std::vector<std::string>{};
        clearPendingRecovery();
        services_->revealFiles(files);
        return;
    }
    case RecoveryButton::continueWithout:
        recoveryAnswer_ = "continued without a restore";
        clearPendingRecovery();
        return;
    }
}

// The common exit of the recovery. The guard and the early reset mean that the hold is released
// once per recovery, and that a nested or repeated call returns at once.
void RootView::clearPendingRecovery() {
    if (!pendingRecovery_) return;
    pendingRecovery_.reset();
    if (alert_ != nullptr) {
        QMessageBox* alert = alert_;
        alert_ = nullptr;
        // Disconnected before closing, because close() would otherwise emit finished into this
        // view and handle the answer a second time. The deletion is deferred because this may be
        // running inside the alert's own signal.
        alert->disconnect(this);
        alert->close();
        alert->deleteLater();
    }
    services_->releaseRecoveryHold(recoveryAnswer_.value_or("dismissed"));
    updateLaunchPresentation();
}

// Tries the restore, then closes the recovery whether it worked or not. With no snapshot read, it
// goes straight to closing.
void RootView::restoreFromSnapshot() {
    std::optional<std::string> failure;
    std::optional<std::string> file;
    if (recoverySnapshot_) {
        try {
            // If this throws, control jumps to the handler below: no success is recorded, no
            // issues are stored and nothing is pushed.
            RootViewServices::Restored restored = services_->restore(*recoverySnapshot_);
            const QDateTime when = dateTimeOf(recoverySnapshot_->exportedAt);
            // The activity entry is written in English whatever the interface language, so its
            // date uses a fixed locale instead of the user's.
            const QLocale english(QLocale::English, QLocale::UnitedStates);
            activity_.record(
                ActivityLogLevel::info, ActivityLogCategory::app, "Configuration Restored from Snapshot",
                std::to_string(restored.proxies) + " proxies, " + std::to_string(restored.configurations) +
                    " configurations, " + std::to_string(restored.rules) + " rules, " +
                    std::to_string(restored.ruleFilterIssues.size()) + " invalid filters (snapshot from " +
                    english.toString(when, QLocale::ShortFormat).toStdString() + ")");
            // Moved only after the entry above has counted the issues; moving them earlier would
            // make it report 0 invalid filters.
            issues_ = std::move(restored.ruleFilterIssues);
            services_->refreshActiveConfiguration();
            // The push runs as a separate task with its own share of the services and its own
            // handler. A failure there is logged, with the message passed through withoutSecrets,
            // and does not turn the restore into a failed one.
            platform::runtime::Task<void>::spawn(actor_.executor(), [services = services_]() -> asio::awaitable<void> {
                try {
                    asio::awaitable<void> pushed = services->pushActiveConfiguration();
                    co_await std::move(pushed);
                } catch (const std::exception& e) {
                    AppLog::ipc().error("Could not push the restored configuration to the extension: " + withoutSecrets(e.what()));
                }
            });
            if (!issues_.empty()) {
                QPointer<RootView> self(this);
                // Deferred so that clearPendingRecovery, at the end of this method, closes the
                // alert before the notice opens on the same window.
                QTimer::singleShot(0, this, [self] {
                    if (self != nullptr) self->presentRestoredRulesNotice();
                });
            }
        } catch (const std::exception& e) {
            activity_.record(ActivityLogLevel::error, ActivityLogCategory::app, "Configuration Restore Failed", e.what());
            // The hold is told what happened: nothing was restored.
            recoveryAnswer_ = "the restore from the snapshot failed";
            failure = e.what();
            // Copied now, because clearPendingRecovery discards the recovery and its paths. The
            // preference is the same as when the snapshot was read, so the user is pointed to the
            // file that was tried.
            if (pendingRecovery_) file = pendingRecovery_->restoreSnapshotURL ? pendingRecovery_->restoreSnapshotURL : pendingRecovery_->preservedSnapshotURL;
        }
    }
    clearPendingRecovery();
    // Told once the question it answers has closed.
    if (failure) presentRestoreFailure(*failure, file);
}

// The snapshot is still on disk, and the backup import reads a snapshot as it reads a backup: the user
// is told where it is and how to try again.
void RootView::presentRestoreFailure(const std::string& reason, const std::optional<std::string>& snapshotFile) {
    // Without a known file the message is this one sentence; with one, a second line gives the
    // path and the way to retry.
    QString message = rootText("Nothing was restored from the snapshot: %1.").arg(QString::fromStdString(reason));
    if (snapshotFile) {
        message += QLatin1Char('\n') + rootText("The snapshot stays at %1. To try again, import it with Import\u2026 under "
                                                 "Configuration Backup in Settings.")
                                            .arg(QString::fromStdString(*snapshotFile));
    }
    AppAlert* box = makeAlert({QMessageBox::Warning, rootText("Configuration Restore Failed"), message, {{rootText("OK")}}}, window());
    // The box deletes itself when closed, and the QPointer set below then reads null, so no
    // finished handler is needed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    restoreFailure_ = box;
    box->open();
}

// Opens at most one notice at a time, and none if the issues were emptied before the queued call
// ran.
void RootView::presentRestoredRulesNotice() {
    if (issues_.empty() || notice_ != nullptr) return;
    notice_ = makeRestoredRulesNotice(issues_, window());
    // "Done" or any dismissal empties the list.
    connect(notice_, &QDialog::finished, this, [this] {
        // Emptied before the flag is refreshed at the end, or the pages would still count as
        // having something pending. The notice is the sender of this signal, so it is deleted
        // later and not here.
        issues_.clear();
        if (notice_ != nullptr) notice_->deleteLater();
        notice_ = nullptr;
        updateLaunchPresentation();
    });
    notice_->open();
}

// Builds the notice unshown, with one wrapped line per issue in the order given. The parent owns
// the dialog; with a null parent, the caller does.
QDialog* RootView::makeRestoredRulesNotice(const std::vector<std::string>& issues, QWidget* parent) {
    auto* notice = new QDialog(parent);
    notice->setObjectName("restoredRulesNotice");
    notice->setWindowModality(Qt::WindowModal);
    notice->setFixedWidth(520);
    auto* column = new QVBoxLayout(notice);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    auto* headline = new QWidget(notice);
    auto* headlineRow = new QHBoxLayout(headline);
    headlineRow->setContentsMargins(0, 0, 0, 0);
    headlineRow->setSpacing(6);
    const QColor orange(0xff, 0x95, 0x00);
    auto* symbol = new QLabel(headline);
    QPixmap image(18, 18);
    // A new pixmap has undefined contents, so it is cleared before the symbol is painted on it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintSymbol(painter, QRectF(0, 0, 18, 18), "exclamationmark.triangle.fill", orange);
    // The painter has to release the pixmap before the label takes its copy.
    painter.end();
    symbol->setPixmap(image);
    headlineRow->addWidget(symbol);
    auto* title = new QLabel(rootText("Some restored rules need attention."), headline);
    title->setFont(style::headline());
    style::setTextColor(*title, orange);
    headlineRow->addWidget(title, 1);
    column->addWidget(headline);
    auto* explanation = new QLabel(rootText("The configuration was restored. These rules contain Target Hosts/Ports entries "
                                            "Muvelo cannot read, so its safety fallback remains in effect until you edit "
                                            "them."),
                                   notice);
    explanation->setWordWrap(true);
    explanation->setFont(style::callout());
    style::followTextColor(*explanation, style::secondaryText);
    column->addWidget(explanation);
    for (const std::string& issue : issues) {
        auto* line = new QLabel(QString::fromStdString(issue), notice);
        // The lines share one object name, so a search for children by that name finds them all.
        line->setObjectName("issue");
        line->setWordWrap(true);
        line->setFont(style::callout());
        column->addWidget(line);
    }
    auto* buttons = new QHBoxLayout();
    // The stretch takes the spare width and pushes Done to the end of the row.
    buttons->addStretch(1);
    auto* done = new QPushButton(rootText("Done"), notice);
    done->setDefault(true);
    // accept() makes the dialog emit finished, the same signal a dismissal gives, so the view
    // handles both in one place.
    connect(done, &QPushButton::clicked, notice, &QDialog::accept);
    buttons->addWidget(done);
    column->addLayout(buttons);
    return notice;
}

// The window is looked up now but used in a later turn. It is both the timer's context and held by
// a QPointer, so the action is skipped if the window has been destroyed by then.
void RootView::withMainWindow(std::function<void(QWidget&)> action) {
    QPointer<QWidget> window = mainWindow();
    if (window == nullptr) {
        AppLog::ui().error("Main window not found by its scene id; windows: " + quoted(windowIdentifiers()).toStdString());
        return;
    }
    QTimer::singleShot(0, window, [window, action] {
        if (window != nullptr) action(*window);
    });
}

// Each dimension grows on its own and does not shrink. A 600 by 600 window at (400, 200) becomes
// 980 by 646 at (210, 177): half of the extra 380 and 46 goes to each side. geometry() and
// setGeometry() both leave out the window frame, so the values match.
void RootView::growMainWindow(QWidget& window) {
    const QRect frame = window.geometry();
    const int width = std::max(defaultWidth, frame.width());
    const int height = std::max(defaultHeight, frame.height());
    const double x = frame.x() - (width - frame.width()) * 0.5;
    const double y = frame.y() - (height - frame.height()) * 0.5;
    window.setGeometry(int(std::lround(x)), int(std::lround(y)), width, height);
}

} // namespace muvelo
