#include "app/proxies/HTTP2FormSection.h"

#include "app/proxies/ProtocolSectionParts.h"
#include "app/uikit/HelpGlyph.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace muvelo {

HTTP2FormSection::HTTP2FormSection(ProxyFormState& state) : state_(state) {
    // The title follows the type; it is a protocol name, shown as written.
    card_ = new sectionkit::SectionCard("H2-Connect", false);
    http3_ = new QCheckBox(card_);
    http3Row_ = card_->add(psfSwitchRow(card_, http3_,
                                        "Reach the server over HTTP/3 (QUIC) instead of HTTP/2 over TLS. The "
                                        "server must accept HTTP/3 on this port over UDP."));
    maxStreamsLabel_ = new sectionkit::KeyedLabel("Max Streams", card_);
    maxStreams_ = new FormTextField("Max Streams", QStringLiteral("3"), FormTextField::Shape::trailingWidth(80), false, false,
                                    [](const QString& t) {
                                        return ProxyDraft::http2MaxStreamsProblem(t.toStdString()).has_value();
                                    },
                                    card_);
    maxStreamsRow_ = card_->add(sectionkit::row(card_, maxStreamsLabel_, maxStreams_,
                                                "How many connections share one HTTP/2 connection to the server at once. "
                                                "When all are in use, Muvelo opens another. Leave it empty for 3."));
    auto* block = new QWidget(card_);
    auto* blockLayout = new QVBoxLayout(block);
    blockLayout->setContentsMargins(0, 0, 0, 0);
    blockLayout->setSpacing(4);
    auto* headerLine = new QWidget(block);
    auto* headerLayout = new QHBoxLayout(headerLine);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(6);
    headersLabel_ = new sectionkit::KeyedLabel("Request Headers", headerLine);
    headerLayout->addWidget(headersLabel_);
    headerLayout->addWidget(HelpGlyph::explaining(
        "Headers added to every request to the server, such as a token your provider gives you. <random-string(n)> in "
        "a value becomes n random letters and digits each time. Connection headers, Host and Proxy-Authorization cannot "
        "be set here.",
        headerLine));
    headerLayout->addStretch(1);
    blockLayout->addWidget(headerLine);
    headers_ = new FormTextField("Request Headers", sectionkit::text("Name: value, one per line"),
                                 FormTextField::Shape::linesRange(1, 4), false, false,
                                 [](const QString& t) { return ProxyDraft::http2HeadersProblem(t.toStdString()).has_value(); },
                                 block);
    blockLayout->addWidget(headers_);
    card_->add(block);

    QObject::connect(http3_, &QCheckBox::toggled, card_, [this](bool on) {
        if (state_.http2UsesHTTP3 == on) return;
        state_.http2UsesHTTP3 = on;
        emit state_.changed();
    });
    QObject::connect(maxStreams_, &FormTextField::textEdited, card_, [this](const QString& text) {
        state_.http2MaxStreams = text.toStdString();
        emit state_.changed();
    });
    QObject::connect(headers_, &FormTextField::textEdited, card_, [this](const QString& text) {
        state_.http2Headers = text.toStdString();
        emit state_.changed();
    });
}

bool HTTP2FormSection::appliesTo(const ProxyFormState& state) const {
    return state.kind == ProxyDraft::Kind::proxy &&
           (state.type == ProxyType::h2Connect || state.type == ProxyType::trustTunnel);
}

void HTTP2FormSection::show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>&) {
    const bool tunnel = state.type == ProxyType::trustTunnel;
    const QString title = QString::fromUtf8(displayName(state.type).data(), qsizetype(displayName(state.type).size()));
    if (card_->titleLabel().text() != title) card_->titleLabel().setText(title);
    http3_->setText(sectionkit::text("Use HTTP/3"));
    if (http3_->isChecked() != state.http2UsesHTTP3) {
        QSignalBlocker quiet(http3_);
        http3_->setChecked(state.http2UsesHTTP3);
    }
    maxStreamsLabel_->retranslate();
    headersLabel_->retranslate();
    sectionkit::setShown(http3Row_, tunnel);
    // The hidden text stays in the state, and the draft still checks it.
    sectionkit::setShown(maxStreamsRow_, !(tunnel && state.http2UsesHTTP3));
    sectionkit::showText(*maxStreams_, state.http2MaxStreams);
    sectionkit::showText(*headers_, state.http2Headers);
}

} // namespace muvelo
