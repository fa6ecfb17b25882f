#pragma once

// The About tab's model: the app's version, whether reinstalling MuveloCore is offered, the steps it
// hands to the app's services, and, for each progress sheet, one run of the complete uninstall: started
// once, its phase as the uninstall service reports it, and the failure's message. Main actor only.

#ifndef Q_MOC_RUN
#include "app/settings/UninstallService.h"
#include "app/shell/MainActor.h"
#endif

#include <QObject>

#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace muvelo {

// What the About tab reaches of the rest of the app. The live one is in the app's launch module.
class AboutServices {
public:
    virtual ~AboutServices() = default;
    // The app's version; none when the build has none.
    virtual std::optional<std::string> appVersion() = 0;
    // False while MuveloCore is not installed (reinstalling is offered otherwise).
    virtual bool extensionInstalled() = 0;
    // This copy was replaced on disk by a package update: it cannot install MuveloCore again, the new
    // copy can. Read afresh at each ask.
    virtual bool replacedOnDisk() = 0;
    virtual void reinstallExtension() = 0;
    // Quits and starts the program now installed.
    virtual void reopenApp() = 0;
    // The bug-report prompt.
    virtual void sendFeedback(QWidget* parent) = 0;
    // Shows the app's program in the file manager, then quits the app.
    virtual void revealAppAndQuit() = 0;
};

class UninstallRunModel : public QObject {
    Q_OBJECT
public:
    // Both outlive the model.
    UninstallRunModel(UninstallService& service, AboutServices& services, MainActor actor = MainActor::current(),
                      QObject* parent = nullptr);

    bool started() const noexcept { return started_; }
    const UninstallPhase& phase() const noexcept;
    bool completed() const noexcept;
    // The run's failure, as thrown; none while it runs and after success.
    const std::optional<std::string>& failure() const noexcept { return failure_; }

    // Runs the uninstall in a new task; later calls do nothing.
    void start();
    // While the run is under way and no cancel was asked yet.
    bool cancellable() const noexcept;
    // Ends a deactivation that is still waiting, or the run once its current step has ended, through the
    // failure path.
    void cancel();
    // After success: shows the app's program, then quits.
    void revealAppAndQuit();

signals:
    void phaseChanged();
    void failed();

private:
    UninstallService& service_;
    AboutServices& services_;
    MainActor actor_;
    bool started_ = false;
    std::optional<std::string> failure_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class AboutTabModel : public QObject {
    Q_OBJECT
public:
    // Both outlive the model.
    AboutTabModel(AboutServices& services, UninstallService& uninstall, MainActor actor = MainActor::current(),
                  QObject* parent = nullptr);

    std::optional<std::string> appVersion() const;
    // Only while MuveloCore is installed.
    bool offersReinstall() const;
    // False, and nothing asked of MuveloCore, when this copy was replaced on disk: it must be reopened
    // first (the running MuveloCore stays as it is).
    bool reinstall();
    void reopenApp();
    void sendFeedback(QWidget* parent);
    // A new run for a new progress sheet.
    std::unique_ptr<UninstallRunModel> makeUninstallRun() const;

private:
    AboutServices& services_;
    UninstallService& uninstall_;
    MainActor actor_;
};

} // namespace muvelo
