#pragma once

// The "About" tab: the app's name and version, feedback, the licence notices, reinstalling MuveloCore
// and the complete uninstall, confirmed first and then run in a progress sheet that cannot be left
// while it runs; after a failure its alert closes it, after success it offers to quit. Main thread only.

#ifndef Q_MOC_RUN
#include "app/settingspages/ThirdPartyNotices.h"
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

class UninstallService;

// What the About tab reaches of the rest of the app. The live one is in the app's launch module.
class AboutServices {
public:
    virtual ~AboutServices() = default;
    // The app's version; none when the build has none.
    virtual std::optional<std::string> appVersion() = 0;
    // False while MuveloCore is not installed (reinstalling is offered otherwise).
    virtual bool extensionInstalled() = 0;
    virtual void reinstallExtension() = 0;
    // The bug-report prompt.
    virtual void sendFeedback(QWidget* parent) = 0;
    // Shows the app's program in the file manager, then quits the app.
    virtual void revealAppAndQuit() = 0;
};

// Runs the uninstall once, when first shown, and follows its phase.
class UninstallProgressView : public QDialog {
    Q_OBJECT
public:
    UninstallProgressView(UninstallService& service, AboutServices& services, MainActor actor, QWidget* parent = nullptr);

    bool started() const noexcept { return started_; }
    QString shownText() const;
    bool showsCompletion() const;
    QPushButton* quitButton() const noexcept { return quit_; }
    QMessageBox* failureAlert() const noexcept { return failure_; }
    const QString& errorMessage() const noexcept { return errorMessage_; }

public slots:
    // Nothing while the run is in progress.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void followPhase();
    void showFailure();

    UninstallService& service_;
    AboutServices& services_;
    MainActor actor_;
    bool started_ = false;
    bool failed_ = false;
    QString errorMessage_;
    QStackedWidget* pages_ = nullptr;
    QLabel* progressText_ = nullptr;
    QPushButton* quit_ = nullptr;
    QPointer<QMessageBox> failure_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class AboutTab : public QWidget {
    Q_OBJECT
public:
    AboutTab(AboutServices& services, UninstallService& uninstall, ThirdPartyLicenseFolders licenses,
             MainActor actor = MainActor::current(), QWidget* parent = nullptr);

    QLabel* versionLabel() const noexcept { return version_; }
    QPushButton* feedbackButton() const noexcept { return feedback_; }
    QPushButton* licensesButton() const noexcept { return licenses_; }
    QPushButton* reinstallButton() const noexcept { return reinstall_; }
    QPushButton* uninstallButton() const noexcept { return uninstall_; }
    QMessageBox* confirmation() const noexcept { return confirmation_; }
    UninstallProgressView* progress() const noexcept { return progress_; }
    ThirdPartyLicensesView* licensesSheet() const noexcept { return licensesSheet_; }

    void showLicenses();
    void confirmUninstall();
    void startUninstall();

public slots:
    // The reinstall button follows MuveloCore's state.
    void updateRows();

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();

    AboutServices& services_;
    UninstallService& uninstallService_;
    ThirdPartyLicenseFolders licenseFolders_;
    MainActor actor_;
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
    QPointer<UninstallProgressView> progress_;
    QPointer<ThirdPartyLicensesView> licensesSheet_;
};

} // namespace muvelo
