#pragma once

// The "About" tab: the app's name and version, feedback, the licence notices, reinstalling MuveloCore
// and the complete uninstall, confirmed first (Cancel is the default) and then run in a progress sheet
// whose Cancel ends a deactivation that waits; after a failure its alert closes it, after success it
// offers to quit. It renders its model and forwards each step to it; the sheet renders its run's. Main
// thread only.

#ifndef Q_MOC_RUN
#include "app/settings/AboutTabModel.h"
#include "app/settings/ThirdPartyNotices.h"
#include "app/shell/MainActor.h"
#endif

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace muvelo {

// Starts its run when first shown, and follows its phase.
class UninstallProgressView : public QDialog {
    Q_OBJECT
public:
    explicit UninstallProgressView(std::unique_ptr<UninstallRunModel> run, QWidget* parent = nullptr);

    bool started() const noexcept { return run_->started(); }
    QString shownText() const;
    bool showsCompletion() const;
    QPushButton* quitButton() const noexcept { return quit_; }
    // Ends a deactivation that is still waiting; enabled only then.
    QPushButton* cancelButton() const noexcept { return cancel_; }
    QMessageBox* failureAlert() const noexcept { return failure_; }
    // The service's own messages in the interface language; a platform's as it gave them.
    QString errorMessage() const;

public slots:
    // Nothing while the run is in progress.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void followPhase();
    void showFailure();

    std::unique_ptr<UninstallRunModel> run_;
    QStackedWidget* pages_ = nullptr;
    QLabel* progressText_ = nullptr;
    QPushButton* quit_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPointer<QMessageBox> failure_;
};

class AboutTab : public QWidget {
    Q_OBJECT
public:
    // Makes its model over `services` and `uninstall`.
    AboutTab(AboutServices& services, UninstallService& uninstall, ThirdPartyLicenseFolders licenses,
             MainActor actor = MainActor::current(), QWidget* parent = nullptr);

    AboutTabModel& model() const noexcept { return *model_; }

    QLabel* versionLabel() const noexcept { return version_; }
    QPushButton* feedbackButton() const noexcept { return feedback_; }
    QPushButton* licensesButton() const noexcept { return licenses_; }
    QPushButton* reinstallButton() const noexcept { return reinstall_; }
    QPushButton* uninstallButton() const noexcept { return uninstall_; }
    QMessageBox* confirmation() const noexcept { return confirmation_; }
    // Offered by Reinstall when this copy was replaced on disk.
    QMessageBox* reopenOffer() const noexcept { return reopenOffer_; }
    UninstallProgressView* progress() const noexcept { return progress_; }
    ThirdPartyLicensesView* licensesSheet() const noexcept { return licensesSheet_; }

    void showLicenses();
    void reinstall();
    void confirmUninstall();
    void startUninstall();

public slots:
    // The reinstall button follows MuveloCore's state.
    void updateRows();

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();

    std::unique_ptr<AboutTabModel> model_;
    ThirdPartyLicenseFolders licenseFolders_;
    QLabel* version_ = nullptr;
    QLabel* feedbackTitle_ = nullptr;
    QLabel* licensesTitle_ = nullptr;
    QLabel* reinstallTitle_ = nullptr;
    QLabel* uninstallTitle_ = nullptr;
    QPushButton* feedback_ = nullptr;
    QPushButton* licenses_ = nullptr;
    QPushButton* reinstall_ = nullptr;
    QPushButton* uninstall_ = nullptr;
    QPointer<QMessageBox> confirmation_;
    QPointer<QMessageBox> reopenOffer_;
    QPointer<UninstallProgressView> progress_;
    QPointer<ThirdPartyLicensesView> licensesSheet_;
};

} // namespace muvelo
