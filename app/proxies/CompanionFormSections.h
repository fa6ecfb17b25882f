#pragma once

// The Shadowsocks companions (ShadowTLS, then simple-obfs, which exclude each other) and the AnyTLS
// client-name row of the proxy sheet. Each writes into the sheet's state and asks it to show again.

#include "app/proxies/ProtocolSectionKit.h"
#include "app/proxies/ProxyFormSection.h"

namespace muvelo {

class ShadowTLSFormSection final : public ProxyFormSection {
public:
    explicit ShadowTLSFormSection(ProxyFormState& state);
    bool appliesTo(const ProxyFormState& state) const override;
    QWidget* widget() override { return card_; }
    void show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) override;

    QCheckBox& toggle() noexcept { return *toggle_; }
    QComboBox& versionPicker() noexcept { return *version_; }
    FormTextField& serverNameField() noexcept { return *serverName_; }
    FormTextField& passwordField() noexcept { return *password_; }
    FormTextField& udpPortField() noexcept { return *udpPort_; }
    QWidget& rows() noexcept { return *rows_; }

private:
    ProxyFormState& state_;
    sectionkit::SectionCard* card_;
    QCheckBox* toggle_;
    QWidget* rows_;
    std::vector<sectionkit::KeyedLabel*> labels_;
    QComboBox* version_;
    FormTextField* serverName_;
    FormTextField* password_;
    FormTextField* udpPort_;
};

class SimpleObfsFormSection final : public ProxyFormSection {
public:
    explicit SimpleObfsFormSection(ProxyFormState& state);
    bool appliesTo(const ProxyFormState& state) const override;
    QWidget* widget() override { return card_; }
    void show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) override;

    QCheckBox& toggle() noexcept { return *toggle_; }
    QComboBox& modePicker() noexcept { return *mode_; }
    FormTextField& hostField() noexcept { return *host_; }
    FormTextField& pathField() noexcept { return *path_; }
    QWidget& pathRow() noexcept { return *pathRow_; }
    FormTextField& udpPortField() noexcept { return *udpPort_; }
    QWidget& rows() noexcept { return *rows_; }

private:
    ProxyFormState& state_;
    sectionkit::SectionCard* card_;
    QCheckBox* toggle_;
    QWidget* rows_;
    std::vector<sectionkit::KeyedLabel*> labels_;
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
