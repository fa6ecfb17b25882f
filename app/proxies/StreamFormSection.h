#pragma once

// The transport-and-security section of a Trojan, VMess or VLESS proxy, and the REALITY section that
// follows it while the security is REALITY. Neither keeps state of its own: every control writes into
// the sheet's stream fields at once, and what shows is worked out again from those fields on every
// change. The choices, rows and messages are plain functions, so they read the same in tests.

#ifndef Q_MOC_RUN
#include "app/proxies/ProxyFormSection.h"
#include "app/uikit/DeclaredLayout.h"
#endif

#include <QString>

#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace muvelo {

class FormTextField;
class MonospacedTextField;
class ProxyFormNote;

class ProxyStreamFormSection final : public ProxyFormSection {
public:
    using Security = ProxyStreamFormFields::Security;
    using Transport = ProxyStreamOptions::Transport;
    enum class Row {
        plainVLESSWarning, path, host, headers, earlyData, earlyDataHeader, fastOpen, serviceName, authority, grpcMode,
        xhttpMode, extraSettings, encryption, flow,
    };

    explicit ProxyStreamFormSection(ProxyFormState& state);

    bool appliesTo(const ProxyFormState& state) const override;
    QWidget* widget() override;
    void show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) override;

    static bool carriesStream(ProxyType type);
    static std::vector<Security> securityChoices(ProxyType type);
    static std::vector<Transport> transportChoices(ProxyType type, const ProxyStreamFormFields& fields);
    // The rows under the two pickers, in order.
    static std::vector<Row> rows(ProxyType type, const ProxyStreamFormFields& fields);
    static std::optional<QString> sectionMessage(const ProxyStreamFormFields& fields,
                                                 const std::optional<ProxyDraft::Problem>& problem, AppLanguage::Case language);
    // The bindings that are not a plain field.
    static std::string hostText(const ProxyStreamOptions& stream);
    static void setHostText(ProxyStreamOptions& stream, const std::string& text);
    static std::string serviceNameText(const ProxyStreamOptions& stream);
    static std::string extraSettingsText(const ProxyStreamOptions& stream);
    static void setExtraSettingsText(ProxyStreamOptions& stream, const std::string& text);

    QComboBox& securityPicker() noexcept { return *security_; }
    QComboBox& transportPicker() noexcept { return *transport_; }
    QComboBox& flowPicker() noexcept { return *flow_; }
    QComboBox& grpcModePicker() noexcept { return *grpcMode_; }
    QComboBox& xhttpModePicker() noexcept { return *xhttpMode_; }
    FormTextField& headersField() noexcept { return *headers_; }
    FormTextField& earlyDataField() noexcept { return *earlyData_; }
    FormTextField& encryptionField() noexcept { return *encryption_; }
    FormTextField& extraSettingsField() noexcept { return *extra_; }
    FormTextField& serviceNameField() noexcept { return *serviceName_; }
    MonospacedTextField& pathField() noexcept { return *path_; }
    QLineEdit& hostField() noexcept { return *host_; }
    QLineEdit& authorityField() noexcept { return *authority_; }
    QCheckBox& fastOpenSwitch() noexcept { return *fastOpen_; }
    // Whether the row is on screen now (its widget not hidden).
    bool showsRow(Row row) const;
    QString messageText() const;

private:
    // The card's parts in reading order, then the controls' writes into the state.
    void build();
    void buildPickers();
    void buildHTTPRows();
    void buildGRPCRows();
    void buildXHTTPRows();
    void buildVLESSRows();
    void bindFields();
    // `widget` is the row's, shown only while rows() holds it.
    QWidget* keep(Row row, QWidget* widget);
    void edited();
    QWidget* rowWidget(Row row) const;

    ProxyFormState& state_;
    QWidget* card_ = nullptr;
    QComboBox* security_ = nullptr;
    QComboBox* transport_ = nullptr;
    QComboBox* flow_ = nullptr;
    QComboBox* grpcMode_ = nullptr;
    QComboBox* xhttpMode_ = nullptr;
    MonospacedTextField* path_ = nullptr;
    QLineEdit* host_ = nullptr;
    QLineEdit* authority_ = nullptr;
    QLineEdit* earlyDataHeader_ = nullptr;
    FormTextField* headers_ = nullptr;
    FormTextField* earlyData_ = nullptr;
    FormTextField* serviceName_ = nullptr;
    FormTextField* extra_ = nullptr;
    FormTextField* encryption_ = nullptr;
    QCheckBox* fastOpen_ = nullptr;
    ProxyFormNote* warning_ = nullptr;
    ProxyFormNote* message_ = nullptr;
    std::vector<std::pair<Row, QWidget*>> rows_;
    ui::Texts texts_;
    bool showing_ = false;
};

class RealityFormSection final : public ProxyFormSection {
public:
    explicit RealityFormSection(ProxyFormState& state);

    bool appliesTo(const ProxyFormState& state) const override;
    QWidget* widget() override;
    void show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) override;

    // The server-name field's prompt: the address as typed, or "Same as the server address".
    static QString serverNamePrompt(const std::string& host, AppLanguage::Case language);

    QLineEdit& serverNameField() noexcept { return *serverName_; }
    MonospacedTextField& publicKeyField() noexcept { return *publicKey_; }
    MonospacedTextField& shortIDField() noexcept { return *shortID_; }
    QComboBox& fingerprintPicker() noexcept { return *fingerprint_; }
    QCheckBox& postQuantumSwitch() noexcept { return *postQuantum_; }
    QString messageText() const;

private:
    ProxyFormState& state_;
    QWidget* card_ = nullptr;
    QLabel* header_ = nullptr;
    QLabel* serverNameLabel_ = nullptr;
    QLineEdit* serverName_ = nullptr;
    QLabel* publicKeyLabel_ = nullptr;
    MonospacedTextField* publicKey_ = nullptr;
    QLabel* shortIDLabel_ = nullptr;
    MonospacedTextField* shortID_ = nullptr;
    QLabel* fingerprintLabel_ = nullptr;
    QComboBox* fingerprint_ = nullptr;
    QCheckBox* postQuantum_ = nullptr;
    ProxyFormNote* message_ = nullptr;
};

} // namespace muvelo
