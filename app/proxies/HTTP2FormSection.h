#pragma once

// The section of an H2-Connect or TrustTunnel proxy: streams per connection, extra request headers, and
// for TrustTunnel the HTTP/3 switch. A refused text is only outlined; the draft keeps the sheet from saving.

#include "app/proxies/ProtocolSectionKit.h"
#include "app/proxies/ProxyFormSection.h"

namespace muvelo {

class HTTP2FormSection final : public ProxyFormSection {
public:
    explicit HTTP2FormSection(ProxyFormState& state);
    bool appliesTo(const ProxyFormState& state) const override;
    QWidget* widget() override { return card_; }
    void show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) override;

    QLabel& title() noexcept { return card_->titleLabel(); }
    QWidget& http3Row() noexcept { return *http3Row_; }
    QCheckBox& http3Switch() noexcept { return *http3_; }
    QWidget& maxStreamsRow() noexcept { return *maxStreamsRow_; }
    FormTextField& maxStreamsField() noexcept { return *maxStreams_; }
    FormTextField& headersField() noexcept { return *headers_; }

private:
    ProxyFormState& state_;
    sectionkit::SectionCard* card_;
    QWidget* http3Row_;
    QCheckBox* http3_;
    QWidget* maxStreamsRow_;
    sectionkit::KeyedLabel* maxStreamsLabel_;
    FormTextField* maxStreams_;
    sectionkit::KeyedLabel* headersLabel_;
    FormTextField* headers_;
};

} // namespace muvelo
