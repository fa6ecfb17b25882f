#pragma once

// The app's modal alerts outside its windows, and the routines that end or restart the process. Every
// text goes through the interface language. Main actor only.

#include "app/shell/AppLanguage.h"
#include "app/store/ConfigurationStoreLaunch.h"

#include <QString>

#include <QMessageBox>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct AlertContent {
    QString message;
    QString informativeText;
    std::vector<QString> buttons;
    // The button Escape presses; none: the first.
    std::optional<std::size_t> cancelButton = std::nullopt;
};

// The alert box of `content`, its buttons in order (the first one the default). A "&" in a text shows as
// itself, not as a keyboard mnemonic.
std::unique_ptr<QMessageBox> makeAlertBox(QMessageBox::Icon icon, const AlertContent& content,
                                          std::vector<QAbstractButton*>* buttons = nullptr);

AlertContent launchBlockedAlertContent(const LaunchBlock& block, AppLanguage::Case language);
AlertContent quitConfirmationContent(AppLanguage::Case language);
AlertContent storeGoneAlertContent(AppLanguage::Case language);

// Logs the block, shows its alert and ends the process with status 0, whatever the answer; "Show in File
// Manager" first opens the folder the program lies in.
[[noreturn]] void showLaunchBlockedAlert(const LaunchBlock& block);

// Set by the orderly quit (and by whatever relaunches the app); the termination answer lets a quit
// through at once while it is set. Nothing clears it.
bool& allowTermination();

// The quit's confirmation and its stop-then-quit: QuitFlow.h.
// Closes the main windows and those showing a sheet, then asks the application to end.
void quitNow();
// Starts a shell that waits for this process to end and then starts the app again, then quits. False
// (and no quit) when the shell could not start or the program's path cannot be read.
bool relaunchApp();
// The same into another copy of the app (the system host's own); an empty path is refused alike.
bool relaunchAs(const std::string& executable);
// The waiting shell's program and arguments for process `pid` and the program at `executablePath`.
std::vector<std::string> relaunchCommand(std::int64_t pid, const std::string& executablePath);

// What the store-gone alert does, in turn.
class StoreGoneSteps {
public:
    virtual ~StoreGoneSteps() = default;
    virtual void showAlert() = 0;
    // False when the relaunch could not start.
    virtual bool relaunch() = 0;
    virtual void quit() = 0;
};

struct StoreGoneAlert {
    // Shows the alert (holding the main queue until the user answers), then relaunches, or quits when the
    // relaunch could not start.
    static void present(StoreGoneSteps& steps);
    static void showAlert();
    // Queues present() with the live steps on the main queue.
    static void presentOnMain();
};

} // namespace muvelo
