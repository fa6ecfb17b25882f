#pragma once

// The Shadowsocks companions (ShadowTLS, then simple-obfs, which exclude each other), each a card whose
// switch reveals its rows, and the AnyTLS client-name row of the proxy sheet. Each writes into the
// sheet's state and asks it to show again.

#include "app/proxies/ProtocolSectionKit.h"
#include "app/proxies/ProxyFormSection.h"

namespace muvelo {

// A Shadowsocks companion's card: a switch that reveals the companion's rows while it is on. The two
// companions exclude each other, so a switch turns on only while the other companion is off.
class CompanionSwitchSection : public ProxyFormSection {
public:
    bool appliesTo(const ProxyFormState& state) const final;
    QWidget* widget() final { return card_; }

    QCheckBox& toggle() noexcept { return *toggle_; }
    QWidget& rows() noexcept { return *rows_; }

protected:
    // `isOn` is the companion's switch in the sheet's state, which the toggle writes; `switchText` is the
    // toggle's text key and `help` explains the companion.
    CompanionSwitchSection(ProxyFormState& state, const char* title, const char* switchText, const char* help, bool& isOn);

    // A row's label, shown again in the language of each show.
    sectionkit::KeyedLabel* label(const char* key);
    void addRow(QWidget* row);
    // Each edit of `field` is written into `target` and tells the sheet.
    void bind(FormTextField& field, std::string& target);
    template <class Value>
    void bind(QComboBox& picker, Value& target) {
        QObject::connect(&picker, &QComboBox::activated, card_, [this, box = &picker, written = &target](int index) {
            *written = static_cast<Value>(box->itemData(index).toInt());
            emit state_.changed();
        });
    }
    // The card's texts and the switch, before a show sets the rows' values and shows them while on.
    void showSwitch(bool isOn, bool otherIsOn);

    ProxyFormState& state_;
    sectionkit::SectionCard* card_;
    QCheckBox* toggle_;
    QWidget* rows_;

private:
    const char* switchText_;
    std::vector<sectionkit::KeyedLabel*> labels_;
};

class ShadowTLSFormSection final : public CompanionSwitchSection {
public:
    explicit ShadowTLSFormSection(ProxyFormState& state);
    void show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) override;

    QComboBox& versionPicker() noexcept { return *version_; }
    FormTextField& serverNameField() noexcept { return *serverName_; }
    FormTextField& passwordField() noexcept { return *password_; }
    FormTextField& udpPortField() noexcept { return *udpPort_; }

private:
    QComboBox* version_;
    FormTextField* serverName_;
    FormTextField* password_;
    FormTextField* udpPort_;
};

class SimpleObfsFormSection final : public CompanionSwitchSection {
public:
    explicit SimpleObfsFormSection(ProxyFormState& state);
    void show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) override;

    QComboBox& modePicker() noexcept { return *mode_; }
    FormTextField& hostField() noexcept { return *host_; }
    FormTextField& pathField() noexcept { return *path_; }
    QWidget& pathRow() noexcept { return *pathRow_; }
    FormTextField& udpPortField() noexcept { return *udpPort_; }

private:
    QComboBox* mode_;
    FormTextField* host_;
    QWidget* pathRow_;
    FormTextField* path_;
    FormTextField* udpPort_;
};

class AnyTLSFormSection final : public ProxyFormSection {
public:
    explicit AnyTLSFormSection(ProxyFormState& state);
    bool appliesTo(const ProxyFormState& state) const override;
    QWidget* widget() override { return card_; }
    void show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) override;

    FormTextField& clientField() noexcept { return *client_; }

private:
    ProxyFormState& state_;
    sectionkit::SectionCard* card_;
    sectionkit::KeyedLabel* label_;
    FormTextField* client_;
};

} // namespace muvelo
