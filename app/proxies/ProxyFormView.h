#pragma once

// The 440 x 440 sheet that adds or edits a proxy server or a direct entry. It renders its
// ProxyFormModel after every change, forwards each input to it, and shows the alerts and the host-key
// trust sheet the model's save asks for.

#ifndef Q_MOC_RUN
#include "app/proxies/KeyMaterialField.h"
#include "app/proxies/ProxyFormModel.h"
#include "app/proxies/ProxyFormSection.h"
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

// A caption under a row: a symbol and a text in one colour, hidden while it has no text. The text is
// always plain, never read as markup, since some of it comes from outside (a server's error, a parse
// error of what the user typed).
class ProxyFormNote : public QWidget {
    Q_OBJECT
public:
    using Tone = ProxyFormModel::Note::Tone;
    explicit ProxyFormNote(QWidget* parent = nullptr);
    void showNote(const char* symbol, const QString& text, Tone tone);
    // Shows the note, or hides the row without one.
    void showNote(const std::optional<ProxyFormModel::Note>& note);
    void clear();
    QString text() const;

private:
    QLabel* symbol_;
    QLabel* text_;
};

// The client certificate row: a key material field for client identities over an import the model
// made, showing the identity the draft holds. `inOwnSection`: the row of the section the TLS kinds
// that cannot present one (REALITY, ShadowTLS) show instead of the TLS options.
class ClientCertificateRow : public QWidget {
    Q_OBJECT
public:
    ClientCertificateRow(ProxyFormModel& model, bool inOwnSection, KeyFileChooser& files, QWidget* parent = nullptr);
    KeyMaterialField& field() noexcept { return *field_; }
    void render();

private:
    ProxyFormModel& model_;
    bool inOwnSection_;
    KeyMaterialField* field_;
};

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
    QWidget& directSection() noexcept { return *directSection_; }
    QComboBox& directInterfacePicker() noexcept { return *directInterface_; }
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
    void buildDirectSection(QVBoxLayout* form);
    // What the user types into `field` goes to the model through `set`.
    void bindText(QLineEdit* field, void (ProxyFormModel::*set)(const std::string&));
    void renderType();
    void renderServer();
    void renderCredentials();
    void renderTLS();
    void renderOptions();
    void renderDirect();
    void renderAlerts();
    void fillInterfacePicker(QComboBox& picker, const char* emptyChoice);
    // Forwards the interface of the picker's item at `index`.
    void chooseInterface(QComboBox& picker, int index);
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
    std::optional<std::vector<OutboundInterfaceChoice>> shownDirectChoices_;

    QLabel* title_ = nullptr;
    QLabel* nameLabel_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel* typeLabel_ = nullptr;
    QComboBox* typePicker_ = nullptr;
    QLabel* typeNote_ = nullptr;
    QWidget* serverSection_ = nullptr;
    QLabel* hostLabel_ = nullptr;
    MonospacedTextField* host_ = nullptr;
    QLabel* portLabel_ = nullptr;
    MonospacedTextField* port_ = nullptr;
    QLabel* frontProxyLabel_ = nullptr;
    QComboBox* frontProxy_ = nullptr;
    ProxyFormNote* frontProxyNote_ = nullptr;
    QWidget* cipherRow_ = nullptr;
    QLabel* cipherLabel_ = nullptr;
    QComboBox* cipher_ = nullptr;
    QWidget* vmessCipherRow_ = nullptr;
    QLabel* vmessCipherLabel_ = nullptr;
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
    QLabel* tlsServerNameLabel_ = nullptr;
    QLineEdit* tlsServerName_ = nullptr;
    QCheckBox* tlsOmit_ = nullptr;
    QLabel* tlsVerifyLabel_ = nullptr;
    QLineEdit* tlsVerify_ = nullptr;
    QWidget* alpnRow_ = nullptr;
    QLineEdit* tlsALPN_ = nullptr;
    QLabel* fingerprintsLabel_ = nullptr;
    QLabel* certificateLabel_ = nullptr;
    MonospacedTextField* tlsCertificate_ = nullptr;
    QLabel* publicKeyLabel_ = nullptr;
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
    QLabel* encodingLabel_ = nullptr;
    QComboBox* encoding_ = nullptr;
    QCheckBox* directOnFailure_ = nullptr;
    QCheckBox* privateNetworks_ = nullptr;
    QWidget* routesBlock_ = nullptr;
    QLabel* routesLabel_ = nullptr;
    QPlainTextEdit* routes_ = nullptr;
    QLabel* routesHint_ = nullptr;
    ProxyFormNote* routesError_ = nullptr;
    ProxyFormNote* unreachableRoutes_ = nullptr;
    ProxyFormNote* localNetworkNote_ = nullptr;
    QWidget* interfaceRows_ = nullptr;
    QLabel* interfaceLabel_ = nullptr;
    QComboBox* interfacePicker_ = nullptr;
    ProxyFormNote* interfaceNotice_ = nullptr;
    QCheckBox* interfaceFallsBack_ = nullptr;
    QWidget* directSection_ = nullptr;
    QLabel* directInterfaceLabel_ = nullptr;
    QComboBox* directInterface_ = nullptr;
    ProxyFormNote* directNotice_ = nullptr;
    QCheckBox* directFallsBack_ = nullptr;
    QCheckBox* directDNS_ = nullptr;
    QCheckBox* directPrivate_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* saving_ = nullptr;
};

} // namespace muvelo
