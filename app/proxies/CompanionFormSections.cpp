#include "app/proxies/CompanionFormSections.h"

#include "app/proxies/ProtocolSectionParts.h"
#include "app/uikit/HelpGlyph.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace muvelo {

namespace {

using sectionkit::KeyedLabel;

// The placeholders and the example inside the handshake server's help: a documentation name for the
// handshake server, a content-delivery domain for the disguise's host.
constexpr const char* companionHandshakeExample = "www.example.com";
constexpr const char* companionObfsHostExample = "cloudfront.net";

QWidget* companionRowsBlock(QWidget* parent) {
    auto* block = new QWidget(parent);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    return block;
}

FormTextField* companionField(const char* name, const QString& prompt, bool secure, FormTextField::MalformedTest test,
                              QWidget* parent) {
    return new FormTextField(name, prompt, FormTextField::Shape::trailingWidth(180), false, secure, std::move(test),
                             parent);
}

bool companionUDPPortMalformed(const QString& text) {
    return parseUDPPortText(text.toStdString()).kind == UDPPortText::Case::malformed;
}

} // namespace

// ---- A companion's switch ----

CompanionSwitchSection::CompanionSwitchSection(ProxyFormState& state, const char* title, const char* switchText,
                                               const char* help, bool& isOn)
    : state_(state), switchText_(switchText) {
    card_ = new sectionkit::SectionCard(title, false);
    toggle_ = new QCheckBox(card_);
    card_->add(psfSwitchRow(card_, toggle_, help));
    rows_ = card_->add(companionRowsBlock(card_));
    QObject::connect(toggle_, &QCheckBox::toggled, card_, [this, switchOn = &isOn](bool on) {
        if (*switchOn == on) return;
        *switchOn = on;
        emit state_.changed();
    });
}

bool CompanionSwitchSection::appliesTo(const ProxyFormState& state) const {
    return state.kind == ProxyDraft::Kind::proxy && state.type == ProxyType::shadowsocks;
}

KeyedLabel* CompanionSwitchSection::label(const char* key) {
    auto* made = new KeyedLabel(key, rows_);
    labels_.push_back(made);
    return made;
}

void CompanionSwitchSection::addRow(QWidget* row) { static_cast<QVBoxLayout*>(rows_->layout())->addWidget(row); }

void CompanionSwitchSection::bind(FormTextField& field, std::string& target) {
    QObject::connect(&field, &FormTextField::textEdited, card_, [this, written = &target](const QString& text) {
        *written = text.toStdString();
        emit state_.changed();
    });
}

void CompanionSwitchSection::showSwitch(bool isOn, bool otherIsOn) {
    card_->retranslate();
    for (auto* l : labels_) l->retranslate();
    toggle_->setText(sectionkit::text(switchText_));
    if (toggle_->isChecked() != isOn) {
        QSignalBlocker quiet(toggle_);
        toggle_->setChecked(isOn);
    }
    // On only after the other is off; both on (as stored) leaves it free to be switched off.
    toggle_->setEnabled(!(otherIsOn && !isOn));
}

// ---- ShadowTLS ----

ShadowTLSFormSection::ShadowTLSFormSection(ProxyFormState& state)
    : CompanionSwitchSection(
          state, "ShadowTLS", "Use ShadowTLS",
          "ShadowTLS first makes a real TLS 1.3 handshake with a public site through the server, so the connection looks "
          "like a visit to that site; Shadowsocks then runs behind it. Turn it on only if the server runs ShadowTLS, and "
          "fill in what its provider gives you. It cannot be used together with simple-obfs.",
          state.shadowTLSFields.isOn) {
    version_ = sectionkit::picker(rows_);
    version_->addItem("v3", static_cast<int>(ShadowTLSVersion::v3));
    version_->addItem("v2", static_cast<int>(ShadowTLSVersion::v2));
    addRow(sectionkit::row(rows_, label("Version"), version_, nullptr));

    serverName_ = companionField("Handshake Server", companionHandshakeExample, false,
                                 [](const QString& t) { return ShadowTLSFormFields::serverNameIsMalformed(t.toStdString()); },
                                 rows_);
    // The help names the example, so it is put together from two texts.
    auto* serverHelpLabel = label("Handshake Server");
    auto* serverRow = new QWidget(rows_);
    {
        auto* layout = new QHBoxLayout(serverRow);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        layout->addWidget(serverHelpLabel);
        layout->addWidget(new HelpGlyph([] {
            auto* help = new HelpGlyphText("The site the handshake is made with, as the server is set, such as %1. It "
                                           "must speak TLS 1.3; its certificate is checked against this name.");
            help->setText(help->text().arg(companionHandshakeExample));
            return static_cast<QWidget*>(help);
        }, serverRow));
        layout->addStretch(1);
        layout->addWidget(serverName_);
    }
    addRow(serverRow);

    password_ = companionField("ShadowTLS Password", sectionkit::text("Required"), true,
                               [](const QString& t) { return ShadowTLSFormFields::passwordIsMalformed(t.toStdString()); },
                               rows_);
    addRow(sectionkit::row(rows_, label("Password"), password_, nullptr));

    udpPort_ = companionField("UDP Port", sectionkit::text("Same as Port"), false, &companionUDPPortMalformed, rows_);
    addRow(sectionkit::row(rows_, label("UDP Port"), udpPort_,
                           "ShadowTLS carries TCP only, so UDP goes straight to the server's Shadowsocks UDP "
                           "port. Leave it empty if that is the port above."));

    ShadowTLSFormFields& fields = state_.shadowTLSFields;
    bind(*version_, fields.version);
    bind(*serverName_, fields.serverName);
    bind(*password_, fields.password);
    bind(*udpPort_, fields.udpPortText);
}

void ShadowTLSFormSection::show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>&) {
    const ShadowTLSFormFields& f = state.shadowTLSFields;
    showSwitch(f.isOn, state.simpleObfsFields.isOn);
    version_->setAccessibleName(sectionkit::text("Version"));
    sectionkit::select(*version_, static_cast<int>(f.version));
    sectionkit::showText(*serverName_, f.serverName);
    sectionkit::showText(*password_, f.password);
    sectionkit::showText(*udpPort_, f.udpPortText);
    sectionkit::setShown(rows_, f.isOn);
}

// ---- simple-obfs ----

SimpleObfsFormSection::SimpleObfsFormSection(ProxyFormState& state)
    : CompanionSwitchSection(
          state, "simple-obfs", "Use simple-obfs",
          "simple-obfs makes the start of each connection look like a web request (HTTP) or a TLS handshake (TLS), as the "
          "server's obfs-server expects. Turn it on only if the server runs simple-obfs, and choose the mode it is set "
          "to. It cannot be used together with ShadowTLS.",
          state.simpleObfsFields.isOn) {
    mode_ = sectionkit::picker(rows_);
    mode_->addItem("HTTP", static_cast<int>(SimpleObfsOptions::Mode::http));
    mode_->addItem("TLS", static_cast<int>(SimpleObfsOptions::Mode::tls));
    addRow(sectionkit::row(rows_, label("Mode"), mode_, nullptr));

    host_ = companionField("Host", companionObfsHostExample, false,
                           [](const QString& t) { return SimpleObfsFormFields::hostIsMalformed(t.toStdString()); }, rows_);
    addRow(sectionkit::row(rows_, label("Host"), host_,
                           "The name the disguise shows: the HTTP Host, or the server name in the TLS "
                           "handshake. Leave it empty for simple-obfs's default."));
    path_ = companionField("Path", "/", false,
                           [](const QString& t) { return SimpleObfsFormFields::pathIsMalformed(t.toStdString()); }, rows_);
    pathRow_ = sectionkit::row(rows_, label("Path"), path_, nullptr);
    addRow(pathRow_);
    udpPort_ = companionField("UDP Port", sectionkit::text("Same as Port"), false, &companionUDPPortMalformed, rows_);
    addRow(sectionkit::row(rows_, label("UDP Port"), udpPort_,
                           "simple-obfs carries TCP only, so UDP goes straight to the server's Shadowsocks "
                           "UDP port. Leave it empty if that is the port above."));

    SimpleObfsFormFields& fields = state_.simpleObfsFields;
    bind(*mode_, fields.mode);
    bind(*host_, fields.host);
    bind(*path_, fields.uri);
    bind(*udpPort_, fields.udpPortText);
}

void SimpleObfsFormSection::show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>&) {
    const SimpleObfsFormFields& f = state.simpleObfsFields;
    showSwitch(f.isOn, state.shadowTLSFields.isOn);
    mode_->setAccessibleName(sectionkit::text("Mode"));
    sectionkit::select(*mode_, static_cast<int>(f.mode));
    sectionkit::showText(*host_, f.host);
    sectionkit::showText(*path_, f.uri);
    sectionkit::showText(*udpPort_, f.udpPortText);
    sectionkit::setShown(pathRow_, f.mode == SimpleObfsOptions::Mode::http);
    sectionkit::setShown(rows_, f.isOn);
}

// ---- AnyTLS ----

AnyTLSFormSection::AnyTLSFormSection(ProxyFormState& state) : state_(state) {
    card_ = new sectionkit::SectionCard("AnyTLS", false);
    label_ = new KeyedLabel("Client Name", card_);
    client_ = companionField("Client Name", sectionkit::text("Not sent"), false,
                             [](const QString& t) { return anyTLSClientIsMalformed(t.toStdString()); }, card_);
    card_->add(sectionkit::row(card_, label_, client_,
                               "The name and version this proxy's sessions tell the server, as a browser's User-Agent "
                               "does, such as app/1.0. Leave it empty to send none, unless your provider asks for one."));
    QObject::connect(client_, &FormTextField::textEdited, card_, [this](const QString& text) {
        state_.anytlsClient = text.toStdString();
        emit state_.changed();
    });
}

bool AnyTLSFormSection::appliesTo(const ProxyFormState& state) const {
    return state.kind == ProxyDraft::Kind::proxy && state.type == ProxyType::anytls;
}

void AnyTLSFormSection::show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>&) {
    card_->retranslate();
    label_->retranslate();
    sectionkit::showText(*client_, state.anytlsClient);
}

} // namespace muvelo
