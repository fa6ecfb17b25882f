#pragma once

// The 440 x 440 sheet that adds or edits a proxy server or a direct entry. It renders its
// ProxyFormModel after every change, forwards each input to it, and shows the alerts and the host-key
// trust sheet the model's save asks for.

#ifndef Q_MOC_RUN
#include "app/proxies/ProxyFormModel.h"
#include "app/proxies/ProxyFormParts.h"
#include "app/proxies/ProxyFormSection.h"
#include "app/uikit/DeclaredLayout.h"
#endif

#include <QDialog>
// Whole: the QPointer accessor below casts to it.
#include <QMessageBox>
#include <QPointer>

#include <memory>
#include <optional>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace muvelo {

class DisclosureHeader;
class MonospacedTextField;

class ProxyFormView : public QDialog {
    Q_OBJECT
public:
    // The sheet keeps its model. `files`: where key material comes from (the open panel in the app).
    // `sections` (none: no protocol sections) make the protocols' own over the model's state. `trust`
    // (none: a fetched key is not trusted, so nothing is saved) asks about a fetched host key.
    ProxyFormView(std::unique_ptr<ProxyFormModel> model, KeyFileChooser& files, ProxyFormSections* sections = nullptr,
                  QWidget* parent = nullptr, ProxyFormHostKeyTrust* trust = nullptr);
    ClientCertificateRow& clientCertificateRow() noexcept { return *clientCertificate_; }
    QWidget& loneClientCertificateSection() noexcept { return *loneCertificateSection_; }
    ~ProxyFormView() override;

    ProxyFormModel& model() noexcept { return *model_; }
    const std::vector<std::unique_ptr<ProxyFormSection>>& sections() const noexcept { return sections_; }
    // The model's on-appear reads, then the sheet shown again.
    void appear();

    QLabel& title() noexcept { return *title_; }
    QLineEdit& nameField() noexcept { return *name_; }
    QComboBox& typePicker() noexcept { return *typePicker_; }
    QLabel& typeNote() noexcept { return *typeNote_; }
    MonospacedTextField& hostField() noexcept { return *host_; }
    MonospacedTextField& portField() noexcept { return *port_; }
    QComboBox& frontProxyPicker() noexcept { return *frontProxy_; }
    QComboBox& cipherPicker() noexcept { return *cipher_; }
    QComboBox& vmessCipherPicker() noexcept { return *vmessCipher_; }
    QLineEdit& usernameField() noexcept { return *username_; }
    QLineEdit& passwordField() noexcept { return *password_; }
    QToolButton& revealButton() noexcept { return *reveal_; }
    ProxyFormNote& usernameHint() noexcept { return *usernameHint_; }
    ProxyFormNote& passwordHint() noexcept { return *passwordHint_; }
    ProxyFormNote& keyHint() noexcept { return *keyHint_; }
    ProxyFormNote& storedPasswordNotice() noexcept { return *storedNotice_; }
    QWidget& serverSection() noexcept { return *serverSection_; }
    QWidget& tlsSection() noexcept { return *tlsSection_; }
    DisclosureHeader& tlsHeader() noexcept { return *tlsHeader_; }
    QLineEdit& tlsServerNameField() noexcept { return *tlsServerName_; }
    QCheckBox& skipVerificationSwitch() noexcept { return *tlsSkip_; }
    ProxyFormNote& tlsProblem() noexcept { return *tlsProblem_; }
    QCheckBox& udpRelaySwitch() noexcept { return *udpRelay_; }
    QCheckBox& privateNetworksSwitch() noexcept { return *privateNetworks_; }
    QPlainTextEdit& routesField() noexcept { return *routes_; }
    ProxyFormNote& routesError() noexcept { return *routesError_; }
    ProxyFormNote& unreachableRoutes() noexcept { return *unreachableRoutes_; }
    QComboBox& interfacePicker() noexcept { return *interfacePicker_; }
    QWidget& directSection() noexcept { return direct_->section(); }
    QComboBox& directInterfacePicker() noexcept { return direct_->interfacePicker(); }
    QPushButton& saveButton() noexcept { return *save_; }
    QPushButton& cancelButton() noexcept { return *cancel_; }
    // The alert on screen now, if any.
    QMessageBox* alert() const noexcept { return alert_; }

    // Shows the model again: visibility, texts, notes, enabled states and the alerts it asks for.
    void render();

public slots:
    // Escape and Cancel: closed without saving, unless a save runs.
    void reject() override;

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void buildTypeSection(QVBoxLayout* form);
    void buildServerSection(QVBoxLayout* form);
    void buildCredentialsSection(QVBoxLayout* form);
    void buildTLSSection(QVBoxLayout* form);
    void buildOptionsSection(QVBoxLayout* form);
    // What the user types into `field` goes to the model through `set`.
    void bindText(QLineEdit* field, void (ProxyFormModel::*set)(const std::string&));
    void renderType();
    void renderServer();
    void renderCredentials();
    void renderTLS();
    void renderOptions();
    void renderAlerts();
    // The alert the model asks for; closing it tells the model whether "Save Anyway" was chosen.
    void openAlert(const ProxyFormModel::Alert& alert);

    std::unique_ptr<ProxyFormModel> model_;
    KeyFileChooser& files_;
    ProxyFormHostKeyTrust* trust_ = nullptr;
    bool askingTrust_ = false;
    std::vector<std::unique_ptr<ProxyFormSection>> sections_;
    bool rendering_ = false;
    QPointer<QMessageBox> alert_;
    std::vector<int> shownTypeTags_;
    std::optional<FrontProxyChoices> shownFrontChoices_;
    std::optional<UUID> shownFrontFor_;
    std::optional<std::vector<OutboundInterfaceChoice>> shownInterfaceChoices_;
    // The fixed texts of each part, set when the part renders.
    ui::Texts typeTexts_;
    ui::Texts serverTexts_;
    ui::Texts tlsTexts_;
    ui::Texts optionsTexts_;
    std::unique_ptr<ProxyFormDirectSection> direct_;

    QLabel* title_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel* typeLabel_ = nullptr;
    QComboBox* typePicker_ = nullptr;
    QLabel* typeNote_ = nullptr;
    QWidget* serverSection_ = nullptr;
    MonospacedTextField* host_ = nullptr;
    MonospacedTextField* port_ = nullptr;
    QComboBox* frontProxy_ = nullptr;
    ProxyFormNote* frontProxyNote_ = nullptr;
    QWidget* cipherRow_ = nullptr;
    QComboBox* cipher_ = nullptr;
    QWidget* vmessCipherRow_ = nullptr;
    QComboBox* vmessCipher_ = nullptr;
    ProxyFormNote* cipherWarning_ = nullptr;
    QWidget* credentialsSection_ = nullptr;
    QLabel* usernameLabel_ = nullptr;
    QLineEdit* username_ = nullptr;
    ProxyFormNote* usernameHint_ = nullptr;
    QLabel* passwordLabel_ = nullptr;
    QLineEdit* password_ = nullptr;
    QToolButton* reveal_ = nullptr;
    ProxyFormNote* passwordHint_ = nullptr;
    ProxyFormNote* keyHint_ = nullptr;
    ProxyFormNote* storedNotice_ = nullptr;
    QWidget* tlsSection_ = nullptr;
    DisclosureHeader* tlsHeader_ = nullptr;
    QWidget* tlsRows_ = nullptr;
    QLineEdit* tlsServerName_ = nullptr;
    QCheckBox* tlsOmit_ = nullptr;
    QLineEdit* tlsVerify_ = nullptr;
    QWidget* alpnRow_ = nullptr;
    QLineEdit* tlsALPN_ = nullptr;
    MonospacedTextField* tlsCertificate_ = nullptr;
    MonospacedTextField* tlsPublicKey_ = nullptr;
    QCheckBox* tlsSkip_ = nullptr;
    ProxyFormNote* tlsSkipNote_ = nullptr;
    ProxyFormNote* tlsProblem_ = nullptr;
    ClientCertificateRow* clientCertificate_ = nullptr;
    QWidget* loneCertificateSection_ = nullptr;
    ClientCertificateRow* loneCertificate_ = nullptr;
    QWidget* optionsSection_ = nullptr;
    QCheckBox* udpRelay_ = nullptr;
    ProxyFormNote* udpNote_ = nullptr;
    QWidget* encodingRow_ = nullptr;
    QComboBox* encoding_ = nullptr;
    QCheckBox* directOnFailure_ = nullptr;
    QCheckBox* privateNetworks_ = nullptr;
    QWidget* routesBlock_ = nullptr;
    QPlainTextEdit* routes_ = nullptr;
    QLabel* routesHint_ = nullptr;
    ProxyFormNote* routesError_ = nullptr;
    ProxyFormNote* unreachableRoutes_ = nullptr;
    ProxyFormNote* localNetworkNote_ = nullptr;
    QWidget* interfaceRows_ = nullptr;
    QComboBox* interfacePicker_ = nullptr;
    ProxyFormNote* interfaceNotice_ = nullptr;
    QCheckBox* interfaceFallsBack_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* saving_ = nullptr;
};

} // namespace muvelo
