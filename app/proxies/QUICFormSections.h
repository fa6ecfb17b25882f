#pragma once

// The sections of the QUIC-based proxies (Hysteria2, TUIC, MASQUE) and the port-hopping rows they share.
// The rows write the two texts as typed; what they mean is the draft's to check, and each section shows
// the draft's problem with them under its own rows.

#include "app/proxies/ProtocolSectionKit.h"
#include "app/proxies/ProxyFormSection.h"

namespace muvelo {

// "Port Hopping" always, "Hop Interval" while the ports hold text; `ports` and `hopInterval` are texts of
// `state`, which is told after every keystroke.
class PortHoppingRows : public QWidget {
public:
    PortHoppingRows(ProxyFormState& state, std::string& ports, std::string& hopInterval, QWidget* parent);
    void showTexts();

    FormTextField& portsField() noexcept { return *ports_; }
    FormTextField& intervalField() noexcept { return *interval_; }
    QWidget& intervalRow() noexcept { return *intervalRow_; }

private:
    ProxyFormState& state_;
    std::string& portsText_;
    std::string& intervalText_;
    sectionkit::KeyedLabel* portsLabel_;
    sectionkit::KeyedLabel* intervalLabel_;
    FormTextField* ports_;
    QWidget* intervalRow_;
    FormTextField* interval_;
};

class Hysteria2FormSection final : public ProxyFormSection {
public:
    explicit Hysteria2FormSection(ProxyFormState& state);
    bool appliesTo(const ProxyFormState& state) const override;
    QWidget* widget() override { return card_; }
    void show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) override;

    PortHoppingRows& hopping() noexcept { return *hopping_; }
    QComboBox& obfuscationPicker() noexcept { return *obfuscation_; }
    FormTextField& obfuscationPasswordField() noexcept { return *password_; }
    QWidget& passwordRow() noexcept { return *passwordRow_; }
    QWidget& packetSizeRow() noexcept { return *packetRow_; }
    FormTextField& minimumPacketField() noexcept { return *minimum_; }
    FormTextField& maximumPacketField() noexcept { return *maximum_; }
    FormTextField& downloadField() noexcept { return *download_; }
    ProxyFormNote& problemLine() noexcept { return *problem_; }

private:
    // The rows after the port hopping, each made with its controls; their labels are kept for show().
    sectionkit::KeyedLabel* label(const char* key);
    QWidget* buildObfuscationRow();
    QWidget* buildPacketSizeRow();
    QWidget* buildDownloadRow();
    void bindFields();

    ProxyFormState& state_;
    sectionkit::SectionCard* card_;
    PortHoppingRows* hopping_;
    std::vector<sectionkit::KeyedLabel*> labels_;
    QComboBox* obfuscation_;
    QWidget* passwordRow_;
    FormTextField* password_;
    QWidget* packetRow_;
    FormTextField* minimum_;
    FormTextField* maximum_;
    FormTextField* download_;
    ProxyFormNote* problem_;
};

class TUICFormSection final : public ProxyFormSection {
public:
    explicit TUICFormSection(ProxyFormState& state);
    bool appliesTo(const ProxyFormState& state) const override;
    QWidget* widget() override { return card_; }
    void show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) override;

    QComboBox& relayModePicker() noexcept { return *relay_; }
    PortHoppingRows& hopping() noexcept { return *hopping_; }
    ProxyFormNote& problemLine() noexcept { return *problem_; }

private:
    ProxyFormState& state_;
    sectionkit::SectionCard* card_;
    sectionkit::KeyedLabel* relayLabel_;
    QComboBox* relay_;
    PortHoppingRows* hopping_;
    ProxyFormNote* problem_;
};

class MASQUEFormSection final : public ProxyFormSection {
public:
    explicit MASQUEFormSection(ProxyFormState& state);
    bool appliesTo(const ProxyFormState& state) const override;
    QWidget* widget() override { return card_; }
    void show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) override;

    PortHoppingRows& hopping() noexcept { return *hopping_; }
    ProxyFormNote& problemLine() noexcept { return *problem_; }

private:
    sectionkit::SectionCard* card_;
    PortHoppingRows* hopping_;
    ProxyFormNote* problem_;
};

} // namespace muvelo
