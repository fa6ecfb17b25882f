#pragma once

// The small sheet that shows a fetched host key (its type and SHA256 fingerprint) and asks the user to
// trust it. Purpose pin: the SSH section's Fetch Host Key, where Trust adds the key to the Host Keys
// text; purpose save: saving an SSH proxy without host keys, where Trust and Save pins it and saves.
// Trusting closes the sheet first and then announces `trusted`. Also the editor's two host-key alerts.

#include "app/proxies/hostkeys/SSHHostKeyFetch.h"
#include "app/shell/AppLanguage.h"
#include "shared/protocols/ssh/SSHPublicKey.h"

#include <QDialog>
#include <QString>

class QLabel;
class QMessageBox;
class QPushButton;

namespace muvelo {

class SSHHostKeyConfirmation final : public QDialog {
    Q_OBJECT
public:
    enum class Purpose { save, pin };

    SSHHostKeyConfirmation(const SSHPublicKey& key, Purpose purpose, bool alreadyPinned, AppLanguage::Case language,
                           QWidget* parent = nullptr);

    // Trust and Trust and Save: dismiss, then announce `trusted`.
    void trust();

    QPushButton* trustButton() const noexcept { return trustButton_; }  // none when already pinned
    QPushButton* cancelButton() const noexcept { return cancelButton_; }  // none when already pinned
    QPushButton* doneButton() const noexcept { return doneButton_; }      // only when already pinned
    QLabel* fingerprintLabel() const noexcept { return fingerprint_; }
    QLabel* typeLabel() const noexcept { return type_; }
    QLabel* alreadyTrustedLabel() const noexcept { return alreadyTrusted_; }

signals:
    void trusted();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitFingerprint();

    QLabel* type_ = nullptr;
    QLabel* fingerprint_ = nullptr;
    QLabel* alreadyTrusted_ = nullptr;
    QPushButton* trustButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* doneButton_ = nullptr;
};

namespace HostKeyAlerts {
QString mismatchTitle(AppLanguage::Case language);
QString unavailableTitle(AppLanguage::Case language);
// "The server presented the host key <type> <fingerprint>, which is none of ..."
QString mismatchMessage(const SSHHostKeyMismatch& mismatch, AppLanguage::Case language);
// The failure's text, a line feed, and what saving without a key means.
QString unavailableMessage(const QString& failureText, AppLanguage::Case language);
// An alert with "Save Anyway" (accept) and "Cancel" (reject, Escape); every text is shown as plain
// text, since the server's words reach it.
QMessageBox* make(const QString& title, const QString& message, AppLanguage::Case language, QWidget* parent);
} // namespace HostKeyAlerts

} // namespace muvelo
