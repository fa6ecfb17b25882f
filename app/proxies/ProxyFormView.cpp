#include "app/proxies/ProxyFormView.h"

#include "app/proxies/MonospacedTextField.h"
#include "app/proxies/OutboundInterfacePicker.h"
#include "app/proxies/ProtocolSectionParts.h"
#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/Cards.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/ListTablePage.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString pfText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

const QColor pfOrange(0xFF, 0x9F, 0x0A);
const QColor pfRed(0xFF, 0x45, 0x3A);

// A section of the form: its rows in a column inside a card.
struct PfSection {
    QWidget* card;
    QVBoxLayout* rows;
};

// The grouped form's section look: the control background in a rounded rectangle, as wide as the form.
class PfCard : public QFrame {
public:
    explicit PfCard(QWidget* parent) : QFrame(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        painter.fillPath(path, style::controlBackground(palette()));
        painter.setPen(QPen(style::separator(palette()), 1));
        painter.drawPath(path);
    }
};

PfSection pfSection(QWidget* parent) {
    auto* card = new PfCard(parent);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(12, 10, 12, 10);
    rows->setSpacing(8);
    return {card, rows};
}

void pfShowText(QLineEdit& field, const std::string& text) {
    const QString value = QString::fromStdString(text);
    if (field.text() != value) field.setText(value);
}

void pfSetVisible(QWidget* widget, bool visible) {
    if (widget->isHidden() == visible) widget->setVisible(visible);
}

int pfTypeTag(const ProxyFormState::TypeChoice& choice) {
    return choice.kind == ProxyFormState::TypeChoice::Kind::direct ? -1 : static_cast<int>(choice.type);
}

const char* pfTypeSymbol(ProxyType type) {
    switch (type) {
    case ProxyType::socks5: return "network";
    case ProxyType::socks5TLS: return "network.badge.shield.half.filled";
    case ProxyType::http: return "globe";
    case ProxyType::https: return "lock.shield";
    case ProxyType::trojan: return "shield.lefthalf.filled";
    case ProxyType::shadowsocks: return "paperplane";
    case ProxyType::vmess: return "v.circle";
    case ProxyType::vless: return "v.square";
    case ProxyType::hysteria2: return "hare";
    case ProxyType::tuic: return "t.circle";
    case ProxyType::anytls: return "a.circle";
    case ProxyType::h2Connect: return "arrow.triangle.branch";
    case ProxyType::trustTunnel: return "checkmark.shield";
    case ProxyType::masque: return "theatermasks";
    case ProxyType::ssh: return "terminal";
    }
    return "network";
}

} // namespace

// ---- The note under a row ----

ProxyFormNote::ProxyFormNote(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    symbol_ = new QLabel(this);
    text_ = new QLabel(this);
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setFont(style::caption());
    layout->addWidget(symbol_, 0, Qt::AlignTop);
    layout->addWidget(text_, 1);
    hide();
}

void ProxyFormNote::showNote(const char* symbol, const QString& text, Tone tone) {
    const QColor color = tone == Tone::red ? pfRed : tone == Tone::orange ? pfOrange : style::secondaryText(palette());
    if (text_->text() != text) text_->setText(text);
    style::setTextColor(*text_, color);
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        paintSymbol(painter, QRectF(0, 0, 24, 24), symbol, color);
    }
    pixmap.setDevicePixelRatio(2);
    symbol_->setPixmap(pixmap);
    if (isHidden()) show();
}

void ProxyFormNote::showNote(const std::optional<ProxyFormModel::Note>& note) {
    if (note) {
        showNote(std::string(note->symbol).c_str(), note->text, note->tone);
    } else {
        clear();
    }
}

void ProxyFormNote::clear() {
    if (!isHidden()) hide();
    text_->clear();
}

QString ProxyFormNote::text() const { return isHidden() ? QString() : text_->text(); }

// ---- The client certificate row ----

namespace {

std::optional<QString> describeClientCertificateProblem(const KeyImportProblem& problem) {
    return ProxyDraft::clientCertificateMessage(problem, AppLanguage::currentChoice());
}


} // namespace

ClientCertificateRow::ClientCertificateRow(ProxyFormModel& model, bool inOwnSection, KeyFileChooser& files, QWidget* parent)
    : QWidget(parent), model_(model), inOwnSection_(inOwnSection) {
    KeyMaterialField::Setup setup;
    setup.title = "Client Certificate";
    setup.help = "The certificate and private key Muvelo presents to a server that asks for one: a PEM file holding both, or "
                 "the certificate and key files chosen together, or a PKCS#12 file (.p12). Muvelo keeps the certificate and "
                 "key; a PKCS#12 password is used once and not kept.";
    setup.passphraseTitle = "Password";
    setup.describe = &describeClientCertificateProblem;
    setup.takesSeveralFiles = true;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    field_ = new KeyMaterialField(std::move(setup), files, model_.makeClientCertificateImport(), this);
    layout->addWidget(field_);
}

void ClientCertificateRow::render() {
    field_->showHeld(model_.clientCertificateSummary(), model_.state().clientCertificate.importProblem,
                     model_.clientCertificateNotice(inOwnSection_));
}

// ---- The sheet ----

ProxyFormView::ProxyFormView(std::unique_ptr<ProxyFormModel> model, KeyFileChooser& files, ProxyFormSections* sections,
                             QWidget* parent, ProxyFormHostKeyTrust* trust)
    : QDialog(parent), model_(std::move(model)), files_(files), trust_(trust) {
    if (sections) sections_ = sections->make(model_->state());
    setObjectName("ProxyFormView");
    setFixedSize(440, 440);
    setModal(true);
    build();
    connect(model_.get(), &ProxyFormModel::changed, this, [this] { render(); });
    render();
}

ProxyFormView::~ProxyFormView() = default;

void ProxyFormView::appear() {
    if (model_->hasAppeared()) return;
    // The render that the reads' change brings walks the directory they read, once.
    shownFrontChoices_.reset();
    model_->appear();
}

void ProxyFormView::showEvent(QShowEvent* event) {
    appear();
    QDialog::showEvent(event);
}

void ProxyFormView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        shownFrontChoices_.reset();
        shownInterfaceChoices_.reset();
        shownDirectChoices_.reset();
        shownTypeTags_.clear();
        render();
    }
    QDialog::changeEvent(event);
}

void ProxyFormView::reject() {
    if (model_->isSaving()) return;
    QDialog::reject();
}

void ProxyFormView::build() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(16, 16, 16, 16);
    title_ = new QLabel(this);
    title_->setFont(style::headline());
    header->addWidget(title_);
    header->addStretch(1);
    layout->addLayout(header);
    layout->addWidget(listtable::divider(this));

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scroll);
    auto* form = new QVBoxLayout(body);
    form->setContentsMargins(16, 16, 16, 16);
    form->setSpacing(12);
    buildTypeSection(form);
    buildDirectSection(form);
    buildServerSection(form);
    buildCredentialsSection(form);
    for (const auto& section : sections_) form->addWidget(section->widget());
    buildTLSSection(form);
    buildOptionsSection(form);
    form->addStretch(1);
    scroll->setWidget(body);
    layout->addWidget(scroll, 1);

    layout->addWidget(listtable::divider(this));
    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(16, 16, 16, 16);
    cancel_ = new QPushButton(this);
    cancel_->setAutoDefault(false);
    saving_ = new QLabel(QStringLiteral("\u2026"), this);
    save_ = new QPushButton(this);
    save_->setDefault(true);
    footer->addWidget(cancel_);
    footer->addStretch(1);
    footer->addWidget(saving_);
    footer->addWidget(save_);
    layout->addLayout(footer);
    connect(cancel_, &QPushButton::clicked, this, &ProxyFormView::reject);
    connect(save_, &QPushButton::clicked, model_.get(), &ProxyFormModel::startSave);
    // Fields are made before the rows that place them: Tab follows the rows.
    orderTabsAsLaidOut(*this);
}

void ProxyFormView::bindText(QLineEdit* field, void (ProxyFormModel::*set)(const std::string&)) {
    connect(field, &QLineEdit::textEdited, this, [this, set](const QString& text) { (model_.get()->*set)(text.toStdString()); });
}

void ProxyFormView::buildTypeSection(QVBoxLayout* form) {
    PfSection section = pfSection(form->parentWidget());
    nameLabel_ = new QLabel(section.card);
    name_ = new QLineEdit(section.card);
    section.rows->addWidget(psfRow(section.card, nameLabel_, name_));
    typeLabel_ = new QLabel(section.card);
    typePicker_ = new QComboBox(section.card);
    section.rows->addWidget(psfRow(section.card, typeLabel_, typePicker_, nullptr, false));
    typeNote_ = new QLabel(section.card);
    typeNote_->setTextFormat(Qt::PlainText);
    typeNote_->setWordWrap(true);
    typeNote_->setFont(style::caption());
    section.rows->addWidget(typeNote_);
    form->addWidget(section.card);

    bindText(name_, &ProxyFormModel::setName);
    connect(typePicker_, &QComboBox::activated, this, [this](int index) {
        const int tag = typePicker_->itemData(index).toInt();
        model_->chooseType(tag < 0 ? ProxyFormState::TypeChoice::direct() : ProxyFormState::TypeChoice::proxy(static_cast<ProxyType>(tag)));
    });
}

void ProxyFormView::buildServerSection(QVBoxLayout* form) {
    PfSection section = pfSection(form->parentWidget());
    serverSection_ = section.card;
    hostLabel_ = new QLabel(section.card);
    host_ = new MonospacedTextField("Server Address", {}, section.card);
    section.rows->addWidget(psfRow(section.card, hostLabel_, host_));
    portLabel_ = new QLabel(section.card);
    port_ = new MonospacedTextField("Port", {}, section.card);
    section.rows->addWidget(psfRow(section.card, portLabel_, port_));

    frontProxyLabel_ = new QLabel(section.card);
    frontProxy_ = new QComboBox(section.card);
    section.rows->addWidget(psfRow(section.card, frontProxyLabel_, frontProxy_, nullptr, false));
    frontProxyNote_ = new ProxyFormNote(section.card);
    section.rows->addWidget(frontProxyNote_);

    cipherLabel_ = new QLabel(section.card);
    cipher_ = new QComboBox(section.card);
    for (const ShadowsocksMethod& method : ShadowsocksMethod::allCases) {
        cipher_->addItem(QString::fromUtf8(method.rawValue().data(), qsizetype(method.rawValue().size())));
    }
    cipherRow_ = psfRow(section.card, cipherLabel_, cipher_,
                        "Use the cipher the server is set to. A 2022 cipher takes a Base64 key as its password, such as the "
                        "output of openssl rand -base64 32 (16 for AES-128); a server key and a user key are joined by a colon.",
                        false);
    section.rows->addWidget(cipherRow_);
    vmessCipherLabel_ = new QLabel(section.card);
    vmessCipher_ = new QComboBox(section.card);
    for (VMessSecurity security : ProxyFormModel::vmessCiphers()) {
        vmessCipher_->addItem(QString::fromUtf8(rawValue(security).data(), qsizetype(rawValue(security).size())));
    }
    vmessCipherRow_ = psfRow(section.card, vmessCipherLabel_, vmessCipher_,
                             "Use the cipher the server is set to; auto uses AES-128-GCM. Xray servers don't accept none or zero.",
                             false);
    section.rows->addWidget(vmessCipherRow_);
    cipherWarning_ = new ProxyFormNote(section.card);
    section.rows->addWidget(cipherWarning_);
    form->addWidget(section.card);

    bindText(host_, &ProxyFormModel::setHost);
    bindText(port_, &ProxyFormModel::setPort);
    connect(frontProxy_, &QComboBox::activated, this, [this](int index) {
        const QVariant id = frontProxy_->itemData(index);
        model_->setFrontProxy(id.isValid() ? UUID::fromString(id.toString().toStdString()) : std::nullopt);
    });
    connect(cipher_, &QComboBox::activated, this,
            [this](int index) { model_->setShadowsocksMethod(ShadowsocksMethod::allCases[index]); });
    connect(vmessCipher_, &QComboBox::activated, this,
            [this](int index) { model_->setVMessSecurity(ProxyFormModel::vmessCiphers()[static_cast<std::size_t>(index)]); });
}

void ProxyFormView::buildCredentialsSection(QVBoxLayout* form) {
    PfSection section = pfSection(form->parentWidget());
    credentialsSection_ = section.card;
    usernameLabel_ = new QLabel(section.card);
    username_ = new QLineEdit(section.card);
    section.rows->addWidget(psfRow(section.card, usernameLabel_, username_));
    usernameHint_ = new ProxyFormNote(section.card);
    section.rows->addWidget(usernameHint_);
    passwordLabel_ = new QLabel(section.card);
    auto* passwordBox = new QWidget(section.card);
    auto* passwordLayout = new QHBoxLayout(passwordBox);
    passwordLayout->setContentsMargins(0, 0, 0, 0);
    passwordLayout->setSpacing(4);
    password_ = new QLineEdit(passwordBox);
    reveal_ = new QToolButton(passwordBox);
    reveal_->setAutoRaise(true);
    passwordLayout->addWidget(password_, 1);
    passwordLayout->addWidget(reveal_);
    section.rows->addWidget(psfRow(section.card, passwordLabel_, passwordBox));
    passwordHint_ = new ProxyFormNote(section.card);
    keyHint_ = new ProxyFormNote(section.card);
    storedNotice_ = new ProxyFormNote(section.card);
    section.rows->addWidget(passwordHint_);
    section.rows->addWidget(keyHint_);
    section.rows->addWidget(storedNotice_);
    form->addWidget(section.card);

    bindText(username_, &ProxyFormModel::setUsername);
    bindText(password_, &ProxyFormModel::setPassword);
    connect(reveal_, &QToolButton::clicked, model_.get(), &ProxyFormModel::togglePasswordShown);
}

void ProxyFormView::buildTLSSection(QVBoxLayout* form) {
    PfSection section = pfSection(form->parentWidget());
    tlsSection_ = section.card;
    auto* headerRow = new QWidget(section.card);
    auto* headerLayout = new QHBoxLayout(headerRow);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(6);
    tlsHeader_ = new DisclosureHeader("TLS Options", nullptr, headerRow);
    headerLayout->addWidget(tlsHeader_, 1);
    headerLayout->addWidget(HelpGlyph::explaining("These change how Muvelo speaks TLS to this server. Leave them empty "
                                                  "unless the server's provider gives you values for them.",
                                                  headerRow));
    section.rows->addWidget(headerRow);

    tlsRows_ = new QWidget(section.card);
    auto* rows = new QVBoxLayout(tlsRows_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    tlsServerNameLabel_ = new QLabel(tlsRows_);
    tlsServerName_ = new QLineEdit(tlsRows_);
    rows->addWidget(psfRow(tlsRows_, tlsServerNameLabel_, tlsServerName_));
    tlsOmit_ = new QCheckBox(tlsRows_);
    rows->addWidget(psfSwitchRow(tlsRows_, tlsOmit_, nullptr));
    tlsVerifyLabel_ = new QLabel(tlsRows_);
    tlsVerify_ = new QLineEdit(tlsRows_);
    rows->addWidget(psfRow(tlsRows_, tlsVerifyLabel_, tlsVerify_));
    tlsALPN_ = new QLineEdit(tlsRows_);
    tlsALPN_->setPlaceholderText(QStringLiteral("h2, http/1.1"));
    tlsALPN_->setAccessibleName(QStringLiteral("ALPN"));
    alpnRow_ = psfRow(tlsRows_, new QLabel(QStringLiteral("ALPN"), tlsRows_), tlsALPN_);
    rows->addWidget(alpnRow_);
    fingerprintsLabel_ = new QLabel(tlsRows_);
    auto* fingerprintsRow = new QWidget(tlsRows_);
    auto* fingerprintsLayout = new QHBoxLayout(fingerprintsRow);
    fingerprintsLayout->setContentsMargins(0, 0, 0, 0);
    fingerprintsLayout->setSpacing(6);
    fingerprintsLayout->addWidget(fingerprintsLabel_);
    fingerprintsLayout->addWidget(HelpGlyph::explaining(
        "Muvelo accepts only a certificate whose SHA-256 fingerprint matches: the server's own, or a CA in the chain it "
        "sends. A public-key fingerprint keeps matching after the certificate is renewed with the same key.",
        fingerprintsRow));
    fingerprintsLayout->addStretch(1);
    rows->addWidget(fingerprintsRow);
    certificateLabel_ = new QLabel(tlsRows_);
    tlsCertificate_ = new MonospacedTextField("Certificate SHA-256", {}, tlsRows_);
    rows->addWidget(psfRow(tlsRows_, certificateLabel_, tlsCertificate_));
    publicKeyLabel_ = new QLabel(tlsRows_);
    tlsPublicKey_ = new MonospacedTextField("Public Key SHA-256", {}, tlsRows_);
    rows->addWidget(psfRow(tlsRows_, publicKeyLabel_, tlsPublicKey_));
    tlsSkip_ = new QCheckBox(tlsRows_);
    rows->addWidget(psfSwitchRow(tlsRows_, tlsSkip_, nullptr));
    tlsSkipNote_ = new ProxyFormNote(tlsRows_);
    rows->addWidget(tlsSkipNote_);
    clientCertificate_ = new ClientCertificateRow(*model_, false, files_, tlsRows_);
    rows->addWidget(clientCertificate_);
    tlsProblem_ = new ProxyFormNote(tlsRows_);
    rows->addWidget(tlsProblem_);
    section.rows->addWidget(tlsRows_);
    form->addWidget(section.card);

    // REALITY and ShadowTLS cannot present a client certificate: a section of its own lets it be cleared.
    PfSection lone = pfSection(form->parentWidget());
    loneCertificateSection_ = lone.card;
    loneCertificate_ = new ClientCertificateRow(*model_, true, files_, lone.card);
    lone.rows->addWidget(loneCertificate_);
    form->addWidget(lone.card);

    connect(tlsHeader_, &DisclosureHeader::expandedChanged, model_.get(), &ProxyFormModel::setShowingTLSOptions);
    bindText(tlsServerName_, &ProxyFormModel::setTLSServerName);
    bindText(tlsVerify_, &ProxyFormModel::setTLSVerifyName);
    bindText(tlsALPN_, &ProxyFormModel::setTLSALPN);
    bindText(tlsCertificate_, &ProxyFormModel::setTLSCertificateSHA256);
    bindText(tlsPublicKey_, &ProxyFormModel::setTLSPublicKeySHA256);
    connect(tlsOmit_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setTLSOmitsServerName);
    connect(tlsSkip_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setTLSSkipsVerification);
}

void ProxyFormView::buildOptionsSection(QVBoxLayout* form) {
    PfSection section = pfSection(form->parentWidget());
    optionsSection_ = section.card;
    udpRelay_ = new QCheckBox(section.card);
    auto* udpRow = new QWidget(section.card);
    auto* udpLayout = new QHBoxLayout(udpRow);
    udpLayout->setContentsMargins(0, 0, 0, 0);
    udpLayout->setSpacing(6);
    udpLayout->addWidget(udpRelay_);
    // The help's text follows the type, so it is chosen on opening.
    udpLayout->addWidget(new HelpGlyph([this] { return static_cast<QWidget*>(new HelpGlyphText(model_->udpRelayHelp())); }, udpRow));
    udpLayout->addStretch(1);
    section.rows->addWidget(udpRow);
    udpNote_ = new ProxyFormNote(section.card);
    section.rows->addWidget(udpNote_);
    encodingLabel_ = new QLabel(section.card);
    encoding_ = new QComboBox(section.card);
    encoding_->addItem(QString());
    encoding_->addItem(QStringLiteral("XUDP"));
    encodingRow_ = psfRow(section.card, encodingLabel_, encoding_,
                          "Plain: one connection per destination; every server takes it.\nXUDP: one connection carries every "
                          "destination, and replies can come from any address \u2014 for calls and games. It needs an Xray or "
                          "sing-box server; a sing-box server ends it when one connection reaches a second domain.",
                          false);
    section.rows->addWidget(encodingRow_);
    directOnFailure_ = new QCheckBox(section.card);
    section.rows->addWidget(psfSwitchRow(section.card, directOnFailure_,
                                         "On: if the connection can't be made through the proxy, it goes out directly \u2014 "
                                         "traffic you meant to proxy leaves unproxied.\nOff: the connection fails, and nothing "
                                         "bypasses the proxy."));
    privateNetworks_ = new QCheckBox(section.card);
    section.rows->addWidget(psfSwitchRow(section.card, privateNetworks_,
                                         "Enable only if the proxy can reach the private network you need, such as an office "
                                         "jump host. Your own local network stays direct either way."));
    routesBlock_ = new QWidget(section.card);
    auto* routes = new QVBoxLayout(routesBlock_);
    routes->setContentsMargins(0, 0, 0, 0);
    routes->setSpacing(4);
    routesLabel_ = new QLabel(routesBlock_);
    routes_ = new QPlainTextEdit(routesBlock_);
    routes_->setFont(style::monospacedBody());
    routes_->setPlaceholderText(QStringLiteral("10.2.2.0/24; 192.168.50.0/24"));
    routes_->setFixedHeight(routes_->fontMetrics().lineSpacing() * 3 + 12);
    routesHint_ = new QLabel(routesBlock_);
    routesHint_->setFont(style::caption());
    routesHint_->setWordWrap(true);
    routesError_ = new ProxyFormNote(routesBlock_);
    unreachableRoutes_ = new ProxyFormNote(routesBlock_);
    localNetworkNote_ = new ProxyFormNote(routesBlock_);
    routes->addWidget(routesLabel_);
    routes->addWidget(routes_);
    routes->addWidget(routesHint_);
    routes->addWidget(routesError_);
    routes->addWidget(unreachableRoutes_);
    routes->addWidget(localNetworkNote_);
    section.rows->addWidget(routesBlock_);

    interfaceRows_ = new QWidget(section.card);
    auto* interfaces = new QVBoxLayout(interfaceRows_);
    interfaces->setContentsMargins(0, 0, 0, 0);
    interfaces->setSpacing(4);
    interfaceLabel_ = new QLabel(interfaceRows_);
    interfacePicker_ = new QComboBox(interfaceRows_);
    interfaces->addWidget(psfRow(interfaceRows_, interfaceLabel_, interfacePicker_,
                                 "Connections to this proxy leave through the interface chosen here, such as a second network "
                                 "adapter or a phone shared over USB. Automatic lets the system choose.",
                                 false));
    interfaceNotice_ = new ProxyFormNote(interfaceRows_);
    interfaces->addWidget(interfaceNotice_);
    interfaceFallsBack_ = new QCheckBox(interfaceRows_);
    interfaces->addWidget(psfSwitchRow(interfaceRows_, interfaceFallsBack_,
                                       "On: while the chosen interface isn't connected, connections to this proxy go through the "
                                       "system's default interface, and the network on it can see which proxy you use.\nOff: the "
                                       "connection fails."));
    section.rows->addWidget(interfaceRows_);
    form->addWidget(section.card);

    connect(udpRelay_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setUDPRelayOn);
    connect(encoding_, &QComboBox::activated, this, [this](int index) {
        model_->setPacketEncoding(index == 1 ? V2RayPacketEncoding::xudp : V2RayPacketEncoding::plain);
    });
    connect(directOnFailure_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setDirectOnFailure);
    connect(privateNetworks_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setCanReachPrivateNetwork);
    connect(routes_, &QPlainTextEdit::textChanged, this, [this] {
        if (rendering_) return;
        model_->setPrivateNetworkRoutes(routes_->toPlainText().toStdString());
    });
    connect(interfacePicker_, &QComboBox::activated, this, [this](int index) { chooseInterface(*interfacePicker_, index); });
    connect(interfaceFallsBack_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setFallsBackToDefault);
}

void ProxyFormView::buildDirectSection(QVBoxLayout* form) {
    PfSection section = pfSection(form->parentWidget());
    directSection_ = section.card;
    directInterfaceLabel_ = new QLabel(section.card);
    directInterface_ = new QComboBox(section.card);
    section.rows->addWidget(psfRow(section.card, directInterfaceLabel_, directInterface_,
                                   "Apps sent to this entry leave directly through the interface chosen here, such as a second "
                                   "network adapter or a phone shared over USB.",
                                   false));
    directNotice_ = new ProxyFormNote(section.card);
    section.rows->addWidget(directNotice_);
    directFallsBack_ = new QCheckBox(section.card);
    section.rows->addWidget(psfSwitchRow(section.card, directFallsBack_,
                                         "On: while this interface isn't connected, connections through this entry go out "
                                         "through the system's default interface.\nOff: they fail."));
    directDNS_ = new QCheckBox(section.card);
    section.rows->addWidget(psfSwitchRow(section.card, directDNS_,
                                         "On: the names apps sent here connect to are resolved by this interface's own DNS "
                                         "servers, through this interface.\nOff: they are resolved by the system's DNS, as for "
                                         "a Direct rule."));
    directPrivate_ = new QCheckBox(section.card);
    section.rows->addWidget(psfSwitchRow(section.card, directPrivate_,
                                         "On: connections to private addresses, such as 192.168.x.x or 10.x.x.x, leave through "
                                         "this interface too \u2014 except to the networks this computer is on.\nOff: they go the "
                                         "system's way, so devices on your own network stay reachable."));
    form->addWidget(section.card);

    connect(directInterface_, &QComboBox::activated, this, [this](int index) { chooseInterface(*directInterface_, index); });
    connect(directFallsBack_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setFallsBackToDefault);
    connect(directDNS_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setDNSFollowsInterface);
    connect(directPrivate_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setCanReachPrivateNetwork);
}

void ProxyFormView::chooseInterface(QComboBox& picker, int index) {
    const QVariant name = picker.itemData(index);
    model_->chooseInterface(name.isValid() ? std::optional<std::string>(name.toString().toStdString()) : std::nullopt);
}

// ---- Showing the model ----

void ProxyFormView::render() {
    if (rendering_) return;
    rendering_ = true;
    const ProxyFormModel& m = *model_;
    title_->setText(m.title());
    renderType();
    const bool proxy = m.isProxy();
    pfSetVisible(directSection_, !proxy);
    pfSetVisible(serverSection_, proxy);
    pfSetVisible(credentialsSection_, proxy);
    pfSetVisible(optionsSection_, proxy);
    if (proxy) {
        renderServer();
        renderCredentials();
        renderOptions();
    } else {
        renderDirect();
    }
    const std::optional<ProxyDraft::Problem> problem = m.problem();
    for (const auto& section : sections_) {
        const bool applies = proxy && section->appliesTo(m.state());
        pfSetVisible(section->widget(), applies);
        if (applies) section->show(m.state(), problem);
    }
    renderTLS();

    cancel_->setText(pfText("Cancel"));
    save_->setText(pfText("Save"));
    cancel_->setEnabled(!m.isSaving());
    save_->setEnabled(m.canSave());
    pfSetVisible(saving_, m.isSaving());
    rendering_ = false;
    renderAlerts();
}

void ProxyFormView::renderType() {
    const ProxyFormModel& m = *model_;
    const ProxyFormState& s = m.state();
    nameLabel_->setText(pfText("Name"));
    name_->setAccessibleName(pfText("Name"));
    pfShowText(*name_, s.name);
    typeLabel_->setText(pfText("Type"));
    const std::vector<ProxyFormState::TypeChoice> choices = s.typeChoices();
    std::vector<int> tags;
    for (const auto& choice : choices) tags.push_back(pfTypeTag(choice));
    if (tags != shownTypeTags_) {
        typePicker_->clear();
        for (const auto& choice : choices) {
            if (choice.kind == ProxyFormState::TypeChoice::Kind::direct) {
                typePicker_->addItem(symbolIcon("arrow.right"), pfText("Direct"), -1);
            } else {
                typePicker_->addItem(symbolIcon(pfTypeSymbol(choice.type)), ProxyFormModel::typeName(choice.type), pfTypeTag(choice));
            }
        }
        shownTypeTags_ = tags;
    }
    typeLabel_->setVisible(!choices.empty());
    typePicker_->setVisible(!choices.empty());
    const int current = typePicker_->findData(pfTypeTag(s.typeChoice()));
    if (current != typePicker_->currentIndex()) typePicker_->setCurrentIndex(current);
    const QString note = m.typeNote().value_or(QString());
    typeNote_->setText(note);
    // From the sheet's palette: the label's own already holds the colour, and mixing it again on every
    // render would fade the note into the background.
    style::setTextColor(*typeNote_, style::secondaryText(palette()));
    pfSetVisible(typeNote_, !note.isEmpty());
}

void ProxyFormView::renderServer() {
    const ProxyFormModel& m = *model_;
    const ProxyFormState& s = m.state();
    hostLabel_->setText(pfText("Server Address"));
    host_->show(s.host);
    portLabel_->setText(pfText("Port"));
    port_->show(s.port);

    frontProxyLabel_->setText(pfText("Front Proxy"));
    // The choices change only with the directory (read on appearing) and the chosen front proxy, so a
    // keystroke elsewhere does not walk a large directory again.
    if (!shownFrontChoices_ || shownFrontFor_ != s.frontProxyID) {
        const FrontProxyChoices choices = s.frontProxyChoices();
        shownFrontFor_ = s.frontProxyID;
        frontProxy_->clear();
        frontProxy_->addItem(pfText("None"));
        for (const auto& list : FrontProxyChoices::sections(choices)) {
            frontProxy_->insertSeparator(frontProxy_->count());
            for (const auto& entry : list) {
                frontProxy_->addItem(QString::fromStdString(entry.name), QString::fromStdString(entry.id.uuidString()));
            }
        }
        shownFrontChoices_ = choices;
    }
    const bool unsupported = m.frontProxyUnsupported();
    int chosen = 0;
    if (!unsupported && s.frontProxyID) chosen = std::max(0, frontProxy_->findData(QString::fromStdString(s.frontProxyID->uuidString())));
    if (frontProxy_->currentIndex() != chosen) frontProxy_->setCurrentIndex(chosen);
    frontProxy_->setEnabled(!unsupported);
    frontProxyNote_->showNote(m.frontProxyNote());

    cipherLabel_->setText(pfText("Cipher"));
    cipher_->setAccessibleName(pfText("Cipher"));
    vmessCipherLabel_->setText(pfText("Cipher"));
    vmessCipher_->setAccessibleName(pfText("Cipher"));
    pfSetVisible(cipherRow_, m.showsShadowsocksCipher());
    pfSetVisible(vmessCipherRow_, m.showsVMessCipher());
    for (int i = 0; i < 9; ++i) {
        if (ShadowsocksMethod::allCases[i] == s.shadowsocksMethod && cipher_->currentIndex() != i) cipher_->setCurrentIndex(i);
    }
    const auto vmessCiphers = ProxyFormModel::vmessCiphers();
    for (int i = 0; i < static_cast<int>(vmessCiphers.size()); ++i) {
        if (vmessCiphers[static_cast<std::size_t>(i)] == s.vmessSecurity && vmessCipher_->currentIndex() != i) vmessCipher_->setCurrentIndex(i);
    }
    cipherWarning_->showNote(m.cipherWarning());
}

void ProxyFormView::renderCredentials() {
    const ProxyFormModel& m = *model_;
    const ProxyFormState& s = m.state();
    const QString usernameTitle = m.usernameTitle();
    usernameLabel_->setText(usernameTitle);
    username_->setAccessibleName(usernameTitle);
    username_->setFont(m.usernameIsUUID() ? style::monospacedBody() : style::body());
    pfSetVisible(usernameLabel_->parentWidget(), m.showsUsername());
    pfShowText(*username_, s.username);
    usernameHint_->showNote(m.usernameHint());

    const QString passwordTitle = m.passwordTitle();
    passwordLabel_->setText(passwordTitle);
    password_->setAccessibleName(passwordTitle);
    password_->setEchoMode(m.showsPassword() ? QLineEdit::Normal : QLineEdit::Password);
    pfShowText(*password_, s.password);
    reveal_->setIcon(symbolIcon(m.showsPassword() ? "eye.slash" : "eye"));
    const QString revealText = m.revealTitle();
    reveal_->setAccessibleName(revealText);
    reveal_->setToolTip(revealText);
    passwordHint_->showNote(m.passwordHint());
    keyHint_->showNote(m.keyHint());
    storedNotice_->showNote(m.storedPasswordNotice());
}

void ProxyFormView::renderTLS() {
    const ProxyFormModel& m = *model_;
    const ProxyFormState& s = m.state();
    const bool shown = m.showsTLSOptions();
    pfSetVisible(tlsSection_, shown);
    const bool lone = m.showsLoneClientCertificate();
    pfSetVisible(loneCertificateSection_, lone);
    if (lone) loneCertificate_->render();
    if (!shown) return;
    tlsHeader_->setExpanded(m.showsTLSRows());
    pfSetVisible(tlsRows_, m.showsTLSRows());
    if (!m.showsTLSRows()) return;
    tlsServerNameLabel_->setText(pfText("Server Name (SNI)"));
    tlsServerName_->setAccessibleName(pfText("Server Name (SNI)"));
    tlsServerName_->setPlaceholderText(m.tlsServerNamePlaceholder());
    tlsServerName_->setEnabled(!s.tlsOmitsServerName);
    pfShowText(*tlsServerName_, s.tlsServerName);
    tlsOmit_->setText(pfText("Don't Send Server Name"));
    tlsOmit_->setChecked(s.tlsOmitsServerName);
    tlsVerifyLabel_->setText(pfText("Verify Certificate For"));
    tlsVerify_->setAccessibleName(pfText("Verify Certificate For"));
    tlsVerify_->setPlaceholderText(pfText("Same as the server name"));
    pfShowText(*tlsVerify_, s.tlsVerifyName);
    pfSetVisible(alpnRow_, m.showsALPN());
    pfShowText(*tlsALPN_, s.tlsALPN);
    fingerprintsLabel_->setText(pfText("Certificate Fingerprints"));
    certificateLabel_->setText(pfText("Certificate SHA-256"));
    tlsCertificate_->setPlaceholderText(pfText("Optional"));
    tlsCertificate_->show(s.tlsCertificateSHA256);
    publicKeyLabel_->setText(pfText("Public Key SHA-256"));
    tlsPublicKey_->setPlaceholderText(pfText("Optional"));
    tlsPublicKey_->show(s.tlsPublicKeySHA256);
    tlsSkip_->setText(pfText("Skip Certificate Verification"));
    tlsSkip_->setChecked(s.tlsSkipsVerification);
    tlsSkip_->setEnabled(m.canSwitchSkipVerification());
    tlsSkipNote_->showNote(m.skipVerificationNote());
    pfSetVisible(clientCertificate_, m.showsStoredClientCertificate());
    if (m.showsStoredClientCertificate()) clientCertificate_->render();
    tlsProblem_->showNote(m.tlsProblem());
}

void ProxyFormView::fillInterfacePicker(QComboBox& picker, const char* emptyChoice) {
    OutboundInterfacePicker::fill(picker, pfText(emptyChoice), model_->state().interfaceChoices);
}

void ProxyFormView::renderOptions() {
    const ProxyFormModel& m = *model_;
    const ProxyFormState& s = m.state();
    pfSetVisible(udpRelay_->parentWidget(), m.showsUDPRelay());
    udpRelay_->setText(pfText("UDP Relay"));
    udpRelay_->setChecked(m.udpRelayIsOn());
    udpRelay_->setEnabled(m.canSwitchUDPRelay());
    udpNote_->showNote(m.udpNote());
    pfSetVisible(encodingRow_, m.showsPacketEncoding());
    encodingLabel_->setText(pfText("UDP Encoding"));
    encoding_->setAccessibleName(pfText("UDP Encoding"));
    encoding_->setItemText(0, pfText("Plain"));
    encoding_->setCurrentIndex(s.packetEncoding == V2RayPacketEncoding::xudp ? 1 : 0);

    pfSetVisible(directOnFailure_->parentWidget(), m.showsDirectOnFailure());
    directOnFailure_->setText(pfText("Direct on Failure"));
    directOnFailure_->setChecked(s.failureBehavior == ProxyFailureBehavior::direct);
    directOnFailure_->setEnabled(m.canSwitchDirectOnFailure());

    privateNetworks_->setText(pfText("Can reach private networks"));
    privateNetworks_->setChecked(s.canReachPrivateNetwork);
    pfSetVisible(routesBlock_, s.canReachPrivateNetwork);
    routesLabel_->setText(pfText("Custom networks (optional)"));
    routes_->setAccessibleName(pfText("Custom networks (optional)"));
    const QString routesText = QString::fromStdString(s.privateNetworkRoutes);
    if (routes_->toPlainText() != routesText) routes_->setPlainText(routesText);
    routesHint_->setText(pfText("Leave blank to include every private network except this computer's own."));
    style::setTextColor(*routesHint_, style::secondaryText(palette()));
    routesError_->showNote(m.routesError());
    unreachableRoutes_->showNote(m.unreachableRoutesNote());
    localNetworkNote_->showNote(m.localNetworkNote());

    pfSetVisible(interfaceRows_, m.showsInterfaceRows());
    interfaceLabel_->setText(pfText("Network Interface"));
    interfacePicker_->setAccessibleName(pfText("Network Interface"));
    if (!shownInterfaceChoices_ || *shownInterfaceChoices_ != s.interfaceChoices) {
        fillInterfacePicker(*interfacePicker_, "Automatic");
        shownInterfaceChoices_ = s.interfaceChoices;
    }
    const int chosen = s.outboundInterface ? interfacePicker_->findData(QString::fromStdString(s.outboundInterface->name)) : 0;
    if (interfacePicker_->currentIndex() != std::max(0, chosen)) interfacePicker_->setCurrentIndex(std::max(0, chosen));
    interfacePicker_->setEnabled(m.canPickInterface());
    interfaceNotice_->showNote(m.interfaceNotice());
    pfSetVisible(interfaceFallsBack_->parentWidget(), m.showsFallBack());
    interfaceFallsBack_->setText(pfText("Fall Back to Default Interface"));
    interfaceFallsBack_->setChecked(s.outboundInterface && s.outboundInterface->fallsBackToDefault);
}

void ProxyFormView::renderDirect() {
    const ProxyFormModel& m = *model_;
    const ProxyFormState& s = m.state();
    directInterfaceLabel_->setText(pfText("Network Interface"));
    directInterface_->setAccessibleName(pfText("Network Interface"));
    if (!shownDirectChoices_ || *shownDirectChoices_ != s.interfaceChoices) {
        fillInterfacePicker(*directInterface_, "Select Interface\u2026");
        shownDirectChoices_ = s.interfaceChoices;
    }
    const int chosen = s.outboundInterface ? directInterface_->findData(QString::fromStdString(s.outboundInterface->name)) : 0;
    if (directInterface_->currentIndex() != std::max(0, chosen)) directInterface_->setCurrentIndex(std::max(0, chosen));
    // A red outline until an interface is chosen.
    directInterface_->setStyleSheet(m.lacksDirectInterface() ? QStringLiteral("QComboBox { border: 1px solid rgba(255, 69, 58, 153); "
                                                                              "border-radius: 6px; padding: 2px 6px; }")
                                                             : QString());
    directNotice_->showNote(m.directInterfaceNotice());
    pfSetVisible(directFallsBack_->parentWidget(), m.showsDirectFallBack());
    directFallsBack_->setText(pfText("Fall Back to Default Interface"));
    directFallsBack_->setChecked(s.outboundInterface && s.outboundInterface->fallsBackToDefault);
    directDNS_->setText(pfText("DNS Also Uses This Interface"));
    directDNS_->setChecked(s.dnsFollowsInterface);
    directPrivate_->setText(pfText("Private Addresses Also Use This Interface"));
    directPrivate_->setChecked(s.canReachPrivateNetwork);
}

// ---- The alerts ----

namespace {

// The host-key alerts' "Save Anyway": their one accepting button.
QAbstractButton* saveAnywayButton(QMessageBox& box) {
    for (QAbstractButton* button : box.buttons()) {
        if (box.buttonRole(button) == QMessageBox::AcceptRole) return button;
    }
    return nullptr;
}

} // namespace

void ProxyFormView::openAlert(const ProxyFormModel::Alert& alert) {
    using Kind = ProxyFormModel::Alert::Kind;
    QMessageBox* box = nullptr;
    QAbstractButton* saveAnyway = nullptr;
    if (alert.kind == Kind::hostKeyMismatch || alert.kind == Kind::hostKeyUnavailable) {
        box = HostKeyAlerts::make(alert.title, alert.text, AppLanguage::currentChoice(), this);
        saveAnyway = saveAnywayButton(*box);
    } else {
        box = new QMessageBox(this);
        box->setWindowTitle(alert.title);
        box->setText(alert.title);
        // Outside text (a server's error, a parse error) is shown as it is, never read as markup.
        box->setTextFormat(Qt::PlainText);
        setPlainInformativeText(*box, alert.text);
        if (alert.offersSaveAnyway) {
            saveAnyway = box->addButton(pfText("Save Anyway"), QMessageBox::AcceptRole);
            box->addButton(pfText("Cancel"), QMessageBox::RejectRole);
        } else {
            box->addButton(pfText("OK"), QMessageBox::AcceptRole);
        }
    }
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The informative text's label must be plain too.
    for (QLabel* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    const Kind kind = alert.kind;
    connect(box, &QMessageBox::finished, this, [this, box, saveAnyway, kind](int) {
        const bool saving = saveAnyway != nullptr && box->clickedButton() == saveAnyway;
        alert_ = nullptr;
        model_->closeAlert(kind, saving);
    });
    alert_ = box;
    box->open();
}

void ProxyFormView::renderAlerts() {
    if (model_->isDismissed()) {
        if (isVisible() || result() != QDialog::Accepted) QDialog::accept();
        return;
    }
    if (alert_ || askingTrust_) return;
    if (const std::optional<ProxyFormHostKeyCheck>& fetched = model_->hostKeyToConfirm()) {
        if (!trust_) {
            // Nobody to ask: an untrusted key saves nothing, and the sheet stays as it was.
            model_->answerHostKey(false);
            return;
        }
        askingTrust_ = true;
        QPointer<ProxyFormView> self(this);
        QPointer<ProxyFormModel> model(model_.get());
        trust_->present(this, *fetched, [self, model](bool trusted) {
            if (self) self->askingTrust_ = false;
            if (model) model->answerHostKey(trusted);
        });
        return;
    }
    if (const std::optional<ProxyFormModel::Alert> alert = model_->alert()) openAlert(*alert);
}

} // namespace muvelo
