/*
 * Draws the sheet that edits a proxy or direct entry from one shared ProxyFormState. The build
 * methods make the widgets once; an edit writes to the state and raises its changed signal, and
 * render copies the state back into the widgets. rendering_ keeps that copying from starting
 * itself again, and the shown members remember what the pickers hold, so lists are refilled only
 * when needed. Saving runs as a task with its own share of the state; renderAlerts reads what came
 * of it there and opens an alert or closes the sheet.
 */
#include "app/proxyeditor/ProxyFormView.h"

#include "app/proxies/OutboundInterfacePicker.h"

#include "app/proxyeditor/KeyMaterialSummaries.h"
#include "app/proxyeditor/MonospacedTextField.h"
#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/Cards.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "platform/net/Interface.h"
#include "app/proxies/keys/ClientIdentity.h"
#include "platform/runtime/Task.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"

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

// The key is looked up at each call and nothing is kept, so running render again is enough to put
// its labels into a newly chosen language.
QString pfText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

const QColor pfOrange(0xFF, 0x9F, 0x0A);
// The same red as the outline in renderDirect, where 0xFF, 0x45, 0x3A are written as 255, 69, 58.
// The two are separate, so a change here does not reach the outline.
const QColor pfRed(0xFF, 0x45, 0x3A);

QFrame* pfDivider(QWidget* parent) {
    // The plain shadow makes Qt draw the line in one colour, that of the foreground role, instead
    // of the light and dark pair of a raised or sunken frame.
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// A section of the form: its rows in a column inside a card.
struct PfSection {
    // The card is what is added to the form and later shown or hidden; rows is the layout inside
    // it. Qt's parent ownership frees both, so the struct can be copied and dropped.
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
        // Half a pixel in on each side puts the outline on pixel centres: a card 100 wide is
        // traced from 0.5 to 99.5, so the one-pixel stroke fills whole pixels and is not cut off
        // at the edge.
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

// A label, its help glyph when it has one, a flexible space of at least 8 points and the control.
QWidget* pfRow(QWidget* parent, QLabel* label, QWidget* control, const char* help = nullptr, bool controlGrows = true) {
    // Adding label and control to the layout makes them children of this row, whatever parent they
    // were made with. renderCredentials relies on it when it hides a whole row through the label's
    // parentWidget.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (label) {
        // The labels of text fields share one column, so the fields line up.
        if (controlGrows) label->setMinimumWidth(110);
        layout->addWidget(label);
    }
    HelpGlyph* glyph = help ? HelpGlyph::explaining(help, row) : nullptr;
    if (glyph) layout->addWidget(glyph);
    // A growing control takes the remaining width through its stretch of 1. A control that does
    // not grow is pushed to the right edge by the stretch added before it.
    layout->addSpacing(8);
    if (!controlGrows) layout->addStretch(1);
    layout->addWidget(control, controlGrows ? 1 : 0);
    // The control was made before its row: Tab reaches the glyph first, as it reads.
    if (glyph) {
        if (QWidget* stop = firstTabStop(*control)) placeBeforeInTabOrder(*glyph, *stop);
    }
    return row;
}

// A switch whose label is its text followed by a help glyph.
QWidget* pfSwitchRow(QWidget* parent, QCheckBox* box, const char* help) {
    // The box becomes a child of this row, so box->parentWidget() is the row with its glyph.
    // renderOptions and renderDirect hide switches that way, so the box must stay a direct child.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(box);
    if (help) layout->addWidget(HelpGlyph::explaining(help, row));
    layout->addStretch(1);
    return row;
}

void pfShowText(QLineEdit& field, const std::string& text) {
    // Setting equal text would still move the cursor to the end and clear the undo history, and
    // render runs after each keystroke. Without the test, typing in the middle of a name would
    // jump to its end after every letter.
    const QString value = QString::fromStdString(text);
    if (field.text() != value) field.setText(value);
}

void pfSetVisible(QWidget* widget, bool visible) {
    // isHidden is the widget's own flag, while isVisible is also false as long as the sheet or a
    // parent is hidden. When hidden and visible are both true, or both false, a change is due;
    // otherwise the widget is left alone.
    if (widget->isHidden() == visible) widget->setVisible(visible);
}

int pfTypeTag(const ProxyFormState::TypeChoice& choice) {
    // The tag is stored as item data in typePicker_ and turned back in its activated handler,
    // where anything below zero means direct. This works as long as no ProxyType has a negative
    // value.
    return choice.kind == ProxyFormState::TypeChoice::Kind::direct ? -1 : static_cast<int>(choice.type);
}

const char* pfTypeSymbol(ProxyType type) {
    // There is no default label, so a compiler can warn when a new ProxyType has no symbol. The
    // return after the switch serves values outside the enum.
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

bool pfTCPOnly(ProxyType type) {
    // This only picks the note in renderType that says UDP falls back to TCP. It does not switch
    // the UDP relay on or off.
    return type == ProxyType::http || type == ProxyType::https || type == ProxyType::trustTunnel || type == ProxyType::ssh;
}

// The position here is also the item index in vmessCipher_: the picker is filled in this order,
// its handler indexes this array, and renderServer searches it. A cipher added here also needs the
// bound of 5 in renderServer raised.
constexpr VMessSecurity pfVMessCiphers[] = {VMessSecurity::auto_, VMessSecurity::aes128GCM, VMessSecurity::chacha20Poly1305,
                                            VMessSecurity::none, VMessSecurity::zero};

// The length is passed along, so the name need not end in a zero byte.
QString pfDisplayName(ProxyType type) { return QString::fromUtf8(displayName(type).data(), qsizetype(displayName(type).size())); }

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
    // A note starts hidden, so it takes no room in its column until showNote is called.
    hide();
}

void ProxyFormNote::showNote(const char* symbol, const QString& text, Tone tone) {
    // The secondary colour comes from the note's own palette, while setTextColor is applied to the
    // label. The label's recoloured palette is not the source, so repeated calls give the same
    // colour.
    const QColor color = tone == Tone::red ? pfRed : tone == Tone::orange ? pfOrange : style::secondaryText(palette());
    if (text_->text() != text) text_->setText(text);
    style::setTextColor(*text_, color);
    // 24 by 24 pixels at a ratio of 2 are shown as 12 by 12 points. The ratio is set after
    // painting, so the painter works in plain pixels and the 24-wide rectangle fills the pixmap.
    // The inner block ends the painter before the pixmap is used further.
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

void ProxyFormNote::clear() {
    if (!isHidden()) hide();
    text_->clear();
}

// The note's own hidden flag is tested, so the message can be read even while the sheet is not on
// screen.
QString ProxyFormNote::text() const { return isHidden() ? QString() : text_->text(); }

// ---- The sheet ----

ProxyFormView::KeyImport ProxyFormView::KeyImport::live(asio::any_io_executor background) {
    // The chooser is a shared object that lives until the program ends, so it can be passed on
    // here without anyone owning it.
    return KeyImport{KeyFileChooser::openPanel(), std::move(background)};
}

// ---- The client certificate row ----

namespace {

std::optional<QString> describeClientCertificateProblem(const KeyImportProblem& problem) {
    // Setup::describe is a plain function pointer, so nothing can be captured and the language is
    // read at each call. A message drawn again after a language change is therefore in the new
    // language.
    return ProxyDraft::clientCertificateMessage(problem, AppLanguage::currentChoice());
}


} // namespace

ClientCertificateRow::ClientCertificateRow(ProxyFormState& state, KeyFileChooser& files, asio::any_io_executor background,
                                           QWidget* parent)
    : QWidget(parent), state_(state) {
    KeyMaterialField::Setup setup;
    setup.title = "Client Certificate";
    setup.help = "The certificate and private key Muvelo presents to a server that asks for one: a PEM file holding both, or "
                 "the certificate and key files chosen together, or a PKCS#12 file (.p12). Muvelo keeps the certificate and "
                 "key; a PKCS#12 password is used once and not kept.";
    setup.passphraseTitle = "Password";
    setup.describe = &describeClientCertificateProblem;
    // A certificate and its key may lie in two files. KeyMaterialField::chooseFiles joins what is
    // chosen with line breaks, so the reader sees a single run of bytes.
    setup.takesSeveralFiles = true;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto import = std::make_unique<KeyMaterialImport>(clientIdentityReader(), std::move(background),
                                  [this](const KeyMaterialField::Change& change) {
                                      // A refusal drops an identity held before.
                                      switch (change.kind) {
                                      // Each case assigns identity and problem together, so a
                                      // success removes an old problem and a refusal removes an
                                      // old identity. The two are not held side by side.
                                      case KeyMaterialField::Change::Case::imported:
                                          state_.clientCertificate = {change.material, std::nullopt};
                                          break;
                                      // A file that needs a password is reported as refused as
                                      // well. An identity held before is therefore gone while the
                                      // row is still waiting for that password.
                                      case KeyMaterialField::Change::Case::refused:
                                          state_.clientCertificate = {std::nullopt, change.problem};
                                          break;
                                      case KeyMaterialField::Change::Case::cleared:
                                          state_.clientCertificate = {};
                                          break;
                                      }
                                      // The signal makes the sheet render, and a visible row then
                                      // hands the new values to its field through show and
                                      // showHeld. The field does not set its own summary, so
                                      // without the signal it would go on showing the old one.
                                      emit state_.changed();
                                  });
    field_ = new KeyMaterialField(std::move(setup), files, std::move(import), this);
    layout->addWidget(field_);
}

std::optional<KeyMaterialSummary> ClientCertificateRow::summary(const std::optional<ProxyKeyMaterial>& identity) {
    if (!identity) return std::nullopt;
    return clientIdentitySummary(*identity);
}

void ClientCertificateRow::show(bool showsNoCertificate) {
    const auto& fields = state_.clientCertificate;
    // Unlike QWidget::show, this hands values down and leaves visibility to renderTLS. The notice
    // needs a held identity, since without one there is nothing that could go unpresented, and the
    // field shows it only when the import problem gives no message.
    std::optional<QString> notice;
    if (showsNoCertificate && fields.identity) notice = AppLanguage::localizedForCurrentChoice(ProxyDraftTexts::clientCertificateNeedsAppleTLS());
    field_->showHeld(summary(fields.identity), fields.importProblem, notice);
}

// ---- The sheet ----

ProxyFormView::ProxyFormView(ProxyFormState::Mode mode, ProxyFormServices& services, KeyImport keys, ProxyFormSections* sections,
                             QWidget* parent, ProxyFormHostKeyTrust* trust)
    : QDialog(parent), state_(std::make_shared<ProxyFormState>(std::move(mode), services.secretStorePasswords())), services_(services), keys_(std::move(keys)),
      trust_(trust) {
    // The order matters: the sections need the state, build places their widgets, and render
    // writes to what build made. The signal is connected after build, so a half-built sheet is not
    // rendered. A null factory leaves the sheet without protocol sections.
    if (sections) sections_ = sections->make(*state_);
    setObjectName("ProxyFormView");
    setFixedSize(440, 440);
    setModal(true);
    build();
    connect(state_.get(), &ProxyFormState::changed, this, [this] { render(); });
    render();
}

ProxyFormView::~ProxyFormView() {
    // A save still running keeps the state; it must no longer reach this sheet.
    state_->disconnect(this);
}

void ProxyFormView::appear() {
    // Qt sends a show event each time a dialog is shown. The flag limits loading the addresses,
    // interfaces and directory to the first one.
    if (appeared_) return;
    appeared_ = true;
    state_->appear(LocalInterfaceAddressSnapshot::capture({}), services_.context(), platform::net::interfaceAddresses(),
                   services_.outboundDirectory());
    // The constructor's render has already filled this picker, before the directory was read.
    // Dropping the cache makes renderServer fill it again. The interface pickers need no reset
    // here, because their cached lists are compared by value.
    shownFrontChoices_.reset();
    render();
}

void ProxyFormView::showEvent(QShowEvent* event) {
    appear();
    QDialog::showEvent(event);
}

void ProxyFormView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        // The caches do not cover the translated entries None, Automatic and Direct, so a new
        // language alone would not count as a difference. Dropping them forces the pickers to be
        // refilled with the new words.
        shownFrontChoices_.reset();
        shownInterfaceChoices_.reset();
        shownDirectChoices_.reset();
        shownTypeTags_.clear();
        render();
    }
    QDialog::changeEvent(event);
}

void ProxyFormView::reject() {
    // Escape, the window's close button and Cancel all lead here in a QDialog, so this one test
    // keeps the sheet open during a save. Disabling the Cancel button alone would leave the other
    // two ways out.
    if (state_->isSaving) return;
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
    layout->addWidget(pfDivider(this));

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scroll);
    auto* form = new QVBoxLayout(body);
    form->setContentsMargins(16, 16, 16, 16);
    form->setSpacing(12);
    // Sections for both kinds are built once and stay; render shows those that apply. The direct
    // section and the server section can be neighbours because only one of them is visible at a
    // time.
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

    layout->addWidget(pfDivider(this));
    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(16, 16, 16, 16);
    cancel_ = new QPushButton(this);
    // Save is the default button, so Enter presses it. Cancel gives up auto-default, or having the
    // focus would hand it that role.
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
    connect(save_, &QPushButton::clicked, this, &ProxyFormView::startSave);
    // Fields are made before the rows that place them: Tab follows the rows.
    orderTabsAsLaidOut(*this);
}

void ProxyFormView::buildTypeSection(QVBoxLayout* form) {
    PfSection section = pfSection(form->parentWidget());
    nameLabel_ = new QLabel(section.card);
    name_ = new QLineEdit(section.card);
    section.rows->addWidget(pfRow(section.card, nameLabel_, name_));
    typeLabel_ = new QLabel(section.card);
    typePicker_ = new QComboBox(section.card);
    section.rows->addWidget(pfRow(section.card, typeLabel_, typePicker_, nullptr, false));
    typeNote_ = new QLabel(section.card);
    typeNote_->setTextFormat(Qt::PlainText);
    typeNote_->setWordWrap(true);
    typeNote_->setFont(style::caption());
    section.rows->addWidget(typeNote_);
    form->addWidget(section.card);

    // textEdited comes only from the user, not from setText, so render can fill the field without
    // writing back to the state. The same holds for activated on combo boxes and clicked on check
    // boxes, which the other build methods use.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        state_->name = text.toStdString();
        emit state_->changed();
    });
    connect(typePicker_, &QComboBox::activated, this, [this](int index) {
        // This reverses pfTypeTag: -1 becomes the direct choice, and a tag of 0 or more is cast
        // back to its ProxyType.
        const int tag = typePicker_->itemData(index).toInt();
        state_->choose(tag < 0 ? ProxyFormState::TypeChoice::direct()
                               : ProxyFormState::TypeChoice::proxy(static_cast<ProxyType>(tag)));
    });
}

void ProxyFormView::buildServerSection(QVBoxLayout* form) {
    PfSection section = pfSection(form->parentWidget());
    serverSection_ = section.card;
    hostLabel_ = new QLabel(section.card);
    host_ = new MonospacedTextField("Server Address", {}, section.card);
    section.rows->addWidget(pfRow(section.card, hostLabel_, host_));
    portLabel_ = new QLabel(section.card);
    port_ = new MonospacedTextField("Port", {}, section.card);
    section.rows->addWidget(pfRow(section.card, portLabel_, port_));

    frontProxyLabel_ = new QLabel(section.card);
    frontProxy_ = new QComboBox(section.card);
    section.rows->addWidget(pfRow(section.card, frontProxyLabel_, frontProxy_, nullptr, false));
    frontProxyNote_ = new ProxyFormNote(section.card);
    section.rows->addWidget(frontProxyNote_);

    cipherLabel_ = new QLabel(section.card);
    cipher_ = new QComboBox(section.card);
    // The names are not translated, so the picker is filled once. Its item index equals the index
    // in allCases, which the activated handler and renderServer both count on.
    for (const ShadowsocksMethod& method : ShadowsocksMethod::allCases) {
        cipher_->addItem(QString::fromUtf8(method.rawValue().data(), qsizetype(method.rawValue().size())));
    }
    cipherRow_ = pfRow(section.card, cipherLabel_, cipher_,
                       "Use the cipher the server is set to. A 2022 cipher takes a Base64 key as its password, such as the "
                       "output of openssl rand -base64 32 (16 for AES-128); a server key and a user key are joined by a colon.",
                       false);
    section.rows->addWidget(cipherRow_);
    vmessCipherLabel_ = new QLabel(section.card);
    vmessCipher_ = new QComboBox(section.card);
    for (VMessSecurity security : pfVMessCiphers) {
        vmessCipher_->addItem(QString::fromUtf8(rawValue(security).data(), qsizetype(rawValue(security).size())));
    }
    vmessCipherRow_ = pfRow(section.card, vmessCipherLabel_, vmessCipher_,
                            "Use the cipher the server is set to; auto uses AES-128-GCM. Xray servers don't accept none or zero.",
                            false);
    section.rows->addWidget(vmessCipherRow_);
    cipherWarning_ = new ProxyFormNote(section.card);
    section.rows->addWidget(cipherWarning_);
    form->addWidget(section.card);

    connect(host_, &QLineEdit::textEdited, this, [this](const QString& text) {
        state_->host = text.toStdString();
        emit state_->changed();
    });
    connect(port_, &QLineEdit::textEdited, this, [this](const QString& text) {
        state_->port = text.toStdString();
        emit state_->changed();
    });
    connect(frontProxy_, &QComboBox::activated, this, [this](int index) {
        const QVariant id = frontProxy_->itemData(index);
        // None is added without data, so an invalid variant means no front proxy. Separators take
        // up indexes too, so the choice is read from the item's data and not from its position.
        state_->frontProxyID = id.isValid() ? UUID::fromString(id.toString().toStdString()) : std::nullopt;
        emit state_->changed();
    });
    connect(cipher_, &QComboBox::activated, this, [this](int index) {
        state_->shadowsocksMethod = ShadowsocksMethod::allCases[index];
        emit state_->changed();
    });
    connect(vmessCipher_, &QComboBox::activated, this, [this](int index) {
        state_->vmessSecurity = pfVMessCiphers[index];
        emit state_->changed();
    });
}

void ProxyFormView::buildCredentialsSection(QVBoxLayout* form) {
    PfSection section = pfSection(form->parentWidget());
    credentialsSection_ = section.card;
    usernameLabel_ = new QLabel(section.card);
    username_ = new QLineEdit(section.card);
    section.rows->addWidget(pfRow(section.card, usernameLabel_, username_));
    usernameHint_ = new ProxyFormNote(section.card);
    section.rows->addWidget(usernameHint_);
    passwordLabel_ = new QLabel(section.card);
    // Field and reveal button share one box, so pfRow can treat them as a single growing control.
    auto* passwordBox = new QWidget(section.card);
    auto* passwordLayout = new QHBoxLayout(passwordBox);
    passwordLayout->setContentsMargins(0, 0, 0, 0);
    passwordLayout->setSpacing(4);
    password_ = new QLineEdit(passwordBox);
    reveal_ = new QToolButton(passwordBox);
    reveal_->setAutoRaise(true);
    passwordLayout->addWidget(password_, 1);
    passwordLayout->addWidget(reveal_);
    section.rows->addWidget(pfRow(section.card, passwordLabel_, passwordBox));
    passwordHint_ = new ProxyFormNote(section.card);
    keyHint_ = new ProxyFormNote(section.card);
    storedNotice_ = new ProxyFormNote(section.card);
    section.rows->addWidget(passwordHint_);
    section.rows->addWidget(keyHint_);
    section.rows->addWidget(storedNotice_);
    form->addWidget(section.card);

    connect(username_, &QLineEdit::textEdited, this, [this](const QString& text) {
        state_->username = text.toStdString();
        emit state_->changed();
    });
    connect(password_, &QLineEdit::textEdited, this, [this](const QString& text) {
        state_->password = text.toStdString();
        emit state_->changed();
    });
    connect(reveal_, &QToolButton::clicked, this, [this] {
        // The flag lives in the state and not in the button, so renderCredentials sets echo mode,
        // icon and tooltip from one value and they cannot disagree.
        state_->showPassword = !state_->showPassword;
        emit state_->changed();
    });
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

    // One container holds the rows under the header, so folding the section takes a single hide.
    tlsRows_ = new QWidget(section.card);
    auto* rows = new QVBoxLayout(tlsRows_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    tlsServerNameLabel_ = new QLabel(tlsRows_);
    tlsServerName_ = new QLineEdit(tlsRows_);
    rows->addWidget(pfRow(tlsRows_, tlsServerNameLabel_, tlsServerName_));
    tlsOmit_ = new QCheckBox(tlsRows_);
    rows->addWidget(pfSwitchRow(tlsRows_, tlsOmit_, nullptr));
    tlsVerifyLabel_ = new QLabel(tlsRows_);
    tlsVerify_ = new QLineEdit(tlsRows_);
    rows->addWidget(pfRow(tlsRows_, tlsVerifyLabel_, tlsVerify_));
    tlsALPN_ = new QLineEdit(tlsRows_);
    tlsALPN_->setPlaceholderText(QStringLiteral("h2, http/1.1"));
    tlsALPN_->setAccessibleName(QStringLiteral("ALPN"));
    // This label is not kept in a member, as its text is the same in each language. The row is
    // kept, because renderTLS hides it for some types.
    alpnRow_ = pfRow(tlsRows_, new QLabel(QStringLiteral("ALPN"), tlsRows_), tlsALPN_);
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
    rows->addWidget(pfRow(tlsRows_, certificateLabel_, tlsCertificate_));
    publicKeyLabel_ = new QLabel(tlsRows_);
    tlsPublicKey_ = new MonospacedTextField("Public Key SHA-256", {}, tlsRows_);
    rows->addWidget(pfRow(tlsRows_, publicKeyLabel_, tlsPublicKey_));
    tlsSkip_ = new QCheckBox(tlsRows_);
    rows->addWidget(pfSwitchRow(tlsRows_, tlsSkip_, nullptr));
    tlsSkipNote_ = new ProxyFormNote(tlsRows_);
    rows->addWidget(tlsSkipNote_);
    clientCertificate_ = new ClientCertificateRow(*state_, keys_.files, keys_.background, tlsRows_);
    rows->addWidget(clientCertificate_);
    tlsProblem_ = new ProxyFormNote(tlsRows_);
    rows->addWidget(tlsProblem_);
    section.rows->addWidget(tlsRows_);
    form->addWidget(section.card);

    // REALITY and ShadowTLS cannot present a client certificate: a section of its own lets it be cleared.
    PfSection lone = pfSection(form->parentWidget());
    loneCertificateSection_ = lone.card;
    // This second row works on the same clientCertificate in the state, so what one row imports or
    // clears, the other shows at its next show call. A file still waiting for its password belongs
    // to the field that took it and is not shared.
    loneCertificate_ = new ClientCertificateRow(*state_, keys_.files, keys_.background, lone.card);
    lone.rows->addWidget(loneCertificate_);
    form->addWidget(lone.card);

    connect(tlsHeader_, &DisclosureHeader::expandedChanged, this, [this](bool expanded) {
        // Opening has to raise the signal: renderTLS skips the rows while the section is closed,
        // so their texts are brought up to date only by the render that follows.
        state_->showingTLSOptions = expanded;
        emit state_->changed();
    });
    // A pointer to the string member lets one handler body serve the five text fields. A further
    // field needs a line here to store its text and one in renderTLS to show it.
    const auto bindText = [this](QLineEdit* field, std::string ProxyFormState::*member) {
        connect(field, &QLineEdit::textEdited, this, [this, member](const QString& text) {
            (*state_).*member = text.toStdString();
            emit state_->changed();
        });
    };
    bindText(tlsServerName_, &ProxyFormState::tlsServerName);
    bindText(tlsVerify_, &ProxyFormState::tlsVerifyName);
    bindText(tlsALPN_, &ProxyFormState::tlsALPN);
    bindText(tlsCertificate_, &ProxyFormState::tlsCertificateSHA256);
    bindText(tlsPublicKey_, &ProxyFormState::tlsPublicKeySHA256);
    connect(tlsOmit_, &QCheckBox::clicked, this, [this](bool on) {
        state_->tlsOmitsServerName = on;
        emit state_->changed();
    });
    connect(tlsSkip_, &QCheckBox::clicked, this, [this](bool on) {
        state_->tlsSkipsVerification = on;
        emit state_->changed();
    });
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
    // H2-Connect relays UDP in its HTTP/2 connection, which the help says; its text is chosen on opening.
    udpLayout->addWidget(new HelpGlyph(
        [this] {
            return static_cast<QWidget*>(new HelpGlyphText(
                state_->type == ProxyType::h2Connect
                    ? "On: UDP \u2014 DNS, QUIC, voice and game traffic \u2014 goes through this proxy too, as CONNECT-UDP on "
                      "its HTTP/2 connection; the server must support it. Over HTTP/2 nothing is lost or reordered, which can "
                      "slow apps that adapt to packet loss, such as calls.\nOff: apps fall back to TCP, and DNS goes over TCP."
                    : "On: UDP \u2014 DNS, QUIC, voice and game traffic \u2014 goes through this proxy too.\nOff: apps fall back "
                      "to TCP, and DNS goes over TCP. Turn it off if the server does not relay UDP."));
        },
        udpRow));
    udpLayout->addStretch(1);
    section.rows->addWidget(udpRow);
    udpNote_ = new ProxyFormNote(section.card);
    section.rows->addWidget(udpNote_);
    encodingLabel_ = new QLabel(section.card);
    encoding_ = new QComboBox(section.card);
    // The entry is left blank and named by renderOptions, because Plain is translated and XUDP is
    // not. Its index must stay 0: the handler and renderOptions take 1 as XUDP and 0 as plain.
    encoding_->addItem(QString());
    encoding_->addItem(QStringLiteral("XUDP"));
    encodingRow_ = pfRow(section.card, encodingLabel_, encoding_,
                         "Plain: one connection per destination; every server takes it.\nXUDP: one connection carries every "
                         "destination, and replies can come from any address \u2014 for calls and games. It needs an Xray or "
                         "sing-box server; a sing-box server ends it when one connection reaches a second domain.",
                         false);
    section.rows->addWidget(encodingRow_);
    directOnFailure_ = new QCheckBox(section.card);
    section.rows->addWidget(pfSwitchRow(section.card, directOnFailure_,
                                        "On: if the connection can't be made through the proxy, it goes out directly \u2014 "
                                        "traffic you meant to proxy leaves unproxied.\nOff: the connection fails, and nothing "
                                        "bypasses the proxy."));
    privateNetworks_ = new QCheckBox(section.card);
    section.rows->addWidget(pfSwitchRow(section.card, privateNetworks_,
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
    // Three lines of text plus 12: with a line spacing of 17 that is 17 * 3 + 12 = 63. The spacing
    // is read from the widget's font, so this must come after setFont.
    routes_->setFixedHeight(routes_->fontMetrics().lineSpacing() * 3 + 12);
    routesHint_ = new QLabel(routesBlock_);
    routesHint_->setFont(style::caption());
    routesHint_->setWordWrap(true);
    // There are three notes because a list can be at fault in several ways at once, and
    // renderOptions shows or clears each one by its own test.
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
    interfaces->addWidget(pfRow(interfaceRows_, interfaceLabel_, interfacePicker_,
                                "Connections to this proxy leave through the interface chosen here, such as a second network "
                                "adapter or a phone shared over USB. Automatic lets the system choose.",
                                false));
    interfaceNotice_ = new ProxyFormNote(interfaceRows_);
    interfaces->addWidget(interfaceNotice_);
    interfaceFallsBack_ = new QCheckBox(interfaceRows_);
    interfaces->addWidget(pfSwitchRow(interfaceRows_, interfaceFallsBack_,
                                      "On: while the chosen interface isn't connected, connections to this proxy go through the "
                                      "system's default interface, and the network on it can see which proxy you use.\nOff: the "
                                      "connection fails."));
    section.rows->addWidget(interfaceRows_);
    form->addWidget(section.card);

    connect(udpRelay_, &QCheckBox::clicked, this, [this](bool on) { state_->setUDPRelayOn(on); });
    connect(encoding_, &QComboBox::activated, this, [this](int index) {
        state_->packetEncoding = index == 1 ? V2RayPacketEncoding::xudp : V2RayPacketEncoding::plain;
        emit state_->changed();
    });
    connect(directOnFailure_, &QCheckBox::clicked, this, [this](bool on) {
        state_->failureBehavior = on ? ProxyFailureBehavior::direct : ProxyFailureBehavior::block;
        emit state_->changed();
    });
    connect(privateNetworks_, &QCheckBox::clicked, this, [this](bool on) {
        state_->canReachPrivateNetwork = on;
        emit state_->changed();
    });
    connect(routes_, &QPlainTextEdit::textChanged, this, [this] {
        // Unlike textEdited on a line edit, textChanged also comes from setPlainText. Without this
        // test renderOptions would send the text it has just taken from the state back again and
        // start the diagnostics in the middle of a render.
        if (rendering_) return;
        state_->privateNetworkRoutes = routes_->toPlainText().toStdString();
        // The notes under the box are drawn from the results of these diagnostics, so they are
        // refreshed with each edit, after the new text is in the state.
        state_->refreshRouteDiagnostics();
    });
    connect(interfacePicker_, &QComboBox::activated, this, [this](int index) {
        const QVariant name = interfacePicker_->itemData(index);
        // An item without data stands for no chosen interface and is passed on as nullopt. The
        // choice held so far goes along as the last argument, so it must be read before the
        // assignment replaces it.
        state_->outboundInterface = OutboundInterfaceChoices::chosen(
            name.isValid() ? std::optional<std::string>(name.toString().toStdString()) : std::nullopt, state_->interfaceChoices,
            state_->outboundInterface);
        emit state_->changed();
    });
    connect(interfaceFallsBack_, &QCheckBox::clicked, this, [this](bool on) {
        // The fallback flag is part of the chosen interface, so with none chosen there is nowhere
        // to store it. render hides the switch in that case, and the test guards the dereference.
        if (state_->outboundInterface) state_->outboundInterface->fallsBackToDefault = on;
        emit state_->changed();
    });
}

void ProxyFormView::buildDirectSection(QVBoxLayout* form) {
    PfSection section = pfSection(form->parentWidget());
    directSection_ = section.card;
    // These controls write to the same outboundInterface and canReachPrivateNetwork as the options
    // section, but are widgets of their own with other texts. render fills only the set that
    // belongs to the entry's kind.
    directInterfaceLabel_ = new QLabel(section.card);
    directInterface_ = new QComboBox(section.card);
    section.rows->addWidget(pfRow(section.card, directInterfaceLabel_, directInterface_,
                                  "Apps sent to this entry leave directly through the interface chosen here, such as a second "
                                  "network adapter or a phone shared over USB.",
                                  false));
    directNotice_ = new ProxyFormNote(section.card);
    section.rows->addWidget(directNotice_);
    directFallsBack_ = new QCheckBox(section.card);
    section.rows->addWidget(pfSwitchRow(section.card, directFallsBack_,
                                        "On: while this interface isn't connected, connections through this entry go out "
                                        "through the system's default interface.\nOff: they fail."));
    directDNS_ = new QCheckBox(section.card);
    section.rows->addWidget(pfSwitchRow(section.card, directDNS_,
                                        "On: the names apps sent here connect to are resolved by this interface's own DNS "
                                        "servers, through this interface.\nOff: they are resolved by the system's DNS, as for "
                                        "a Direct rule."));
    directPrivate_ = new QCheckBox(section.card);
    section.rows->addWidget(pfSwitchRow(section.card, directPrivate_,
                                        "On: connections to private addresses, such as 192.168.x.x or 10.x.x.x, leave through "
                                        "this interface too \u2014 except to the networks this computer is on.\nOff: they go the "
                                        "system's way, so devices on your own network stay reachable."));
    form->addWidget(section.card);

    connect(directInterface_, &QComboBox::activated, this, [this](int index) {
        const QVariant name = directInterface_->itemData(index);
        state_->outboundInterface = OutboundInterfaceChoices::chosen(
            name.isValid() ? std::optional<std::string>(name.toString().toStdString()) : std::nullopt, state_->interfaceChoices,
            state_->outboundInterface);
        emit state_->changed();
    });
    connect(directFallsBack_, &QCheckBox::clicked, this, [this](bool on) {
        if (state_->outboundInterface) state_->outboundInterface->fallsBackToDefault = on;
        emit state_->changed();
    });
    connect(directDNS_, &QCheckBox::clicked, this, [this](bool on) {
        state_->dnsFollowsInterface = on;
        emit state_->changed();
    });
    connect(directPrivate_, &QCheckBox::clicked, this, [this](bool on) {
        state_->canReachPrivateNetwork = on;
        emit state_->changed();
    });
}

// ---- Showing the state ----

void ProxyFormView::render() {
    // A changed signal raised while the widgets are being filled would start a second pass inside
    // the first, so it is dropped. It is not queued: such a change is seen only by the steps still
    // to run or at the next signal.
    if (rendering_) return;
    rendering_ = true;
    const ProxyFormState& s = *state_;
    // The draft is validated once per pass and the result handed on, so the protocol sections and
    // renderTLS speak about the same problem.
    const std::optional<ProxyDraft::Problem> problem = s.currentDraft().validate();
    title_->setText(pfText(s.titleKey()));
    renderType();
    const bool proxy = s.kind == ProxyDraft::Kind::proxy;
    pfSetVisible(directSection_, !proxy);
    pfSetVisible(serverSection_, proxy);
    pfSetVisible(credentialsSection_, proxy);
    pfSetVisible(optionsSection_, proxy);
    // Only the sections on screen are filled. The others may hold old values, which does no harm
    // because a change of kind renders them before they are seen.
    if (proxy) {
        renderServer();
        renderCredentials();
        renderOptions();
    } else {
        renderDirect();
    }
    for (const auto& section : sections_) {
        // A section that does not apply is hidden but kept, and its show is not called. It gets
        // the current state again in the pass that makes it visible.
        const bool applies = proxy && section->appliesTo(s);
        pfSetVisible(section->widget(), applies);
        if (applies) section->show(s, problem);
    }
    renderTLS(problem);

    cancel_->setText(pfText("Cancel"));
    save_->setText(pfText("Save"));
    cancel_->setEnabled(!s.isSaving);
    // Disabling the button is what the user sees. startSave tests again, because a press may
    // already be queued when the button is disabled.
    save_->setEnabled(s.isReadyToSave() && !s.isSaving);
    pfSetVisible(saving_, s.isSaving);
    // The guard is lifted before the alerts, since handling them may itself raise the changed
    // signal, as when a host key is refused because there is nobody to ask. Inside the guard that
    // signal would be lost.
    rendering_ = false;
    renderAlerts();
}

void ProxyFormView::renderType() {
    const ProxyFormState& s = *state_;
    nameLabel_->setText(pfText("Name"));
    name_->setAccessibleName(pfText("Name"));
    pfShowText(*name_, s.name);
    typeLabel_->setText(pfText("Type"));
    const std::vector<ProxyFormState::TypeChoice> choices = s.typeChoices();
    // The tags stand for what the picker holds. Comparing them first means the items and their
    // icons are not made again after each keystroke.
    std::vector<int> tags;
    for (const auto& choice : choices) tags.push_back(pfTypeTag(choice));
    if (tags != shownTypeTags_) {
        typePicker_->clear();
        for (const auto& choice : choices) {
            if (choice.kind == ProxyFormState::TypeChoice::Kind::direct) {
                typePicker_->addItem(symbolIcon("arrow.right"), pfText("Direct"), -1);
            } else {
                typePicker_->addItem(symbolIcon(pfTypeSymbol(choice.type)), pfDisplayName(choice.type), pfTypeTag(choice));
            }
        }
        shownTypeTags_ = tags;
    }
    typeLabel_->setVisible(!choices.empty());
    typePicker_->setVisible(!choices.empty());
    // The entry is found by its tag, as its position depends on which types are offered. A type
    // that is not in the list gives -1, which leaves the picker with nothing selected.
    const int current = typePicker_->findData(pfTypeTag(s.typeChoice()));
    if (current != typePicker_->currentIndex()) typePicker_->setCurrentIndex(current);
    QString note;
    // The direct case is tested first because type has a value for a direct entry too, and that
    // value could bring up the note about UDP.
    if (s.kind == ProxyDraft::Kind::direct) {
        note = pfText("Apps sent here don't go through a proxy: they leave directly through the network interface chosen below.");
    } else if (pfTCPOnly(s.type)) {
        note = pfText("TCP only \u2014 UDP traffic (QUIC, WebRTC) will fall back to TCP. Use SOCKS5 for full UDP support.");
    }
    typeNote_->setText(note);
    // From the sheet's palette: the label's own already holds the colour, and mixing it again on every
    // render would fade the note into the background.
    style::setTextColor(*typeNote_, style::secondaryText(palette()));
    pfSetVisible(typeNote_, !note.isEmpty());
}

void ProxyFormView::renderServer() {
    const ProxyFormState& s = *state_;
    hostLabel_->setText(pfText("Server Address"));
    host_->show(s.host);
    portLabel_->setText(pfText("Port"));
    port_->show(s.port);

    frontProxyLabel_->setText(pfText("Front Proxy"));
    // The choices change only with the directory (read on appearing) and the chosen front proxy, so a
    // keystroke elsewhere does not walk a large directory again.
    if (!shownFrontChoices_ || shownFrontFor_ != s.frontProxyID) {
        const FrontProxyChoices choices = s.frontProxyChoices();
        // The offered choices depend on the chosen front proxy, so its ID is kept as the key of
        // this cache. None becomes item 0, and each list after it is set off by a separator.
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
    const bool unsupported = s.frontProxyUnsupported();
    // A type that cannot use a front proxy shows None, but the ID in the state is not cleared
    // here. An ID missing from the picker gives -1 from findData, which max turns into 0, again
    // None.
    int chosen = 0;
    if (!unsupported && s.frontProxyID) chosen = std::max(0, frontProxy_->findData(QString::fromStdString(s.frontProxyID->uuidString())));
    if (frontProxy_->currentIndex() != chosen) frontProxy_->setCurrentIndex(chosen);
    frontProxy_->setEnabled(!unsupported);
    if (unsupported) {
        frontProxyNote_->showNote("info.circle", pfText("This type opens a QUIC connection of its own, so it can't go through a front proxy."),
                                  ProxyFormNote::Tone::secondary);
    } else {
        frontProxyNote_->clear();
    }

    cipherLabel_->setText(pfText("Cipher"));
    cipher_->setAccessibleName(pfText("Cipher"));
    vmessCipherLabel_->setText(pfText("Cipher"));
    vmessCipher_->setAccessibleName(pfText("Cipher"));
    pfSetVisible(cipherRow_, s.type == ProxyType::shadowsocks);
    pfSetVisible(vmessCipherRow_, s.type == ProxyType::vmess);
    // The index found is also the item's index, as the picker was filled from the same array. The
    // bound has to match the length of allCases.
    for (int i = 0; i < 9; ++i) {
        if (ShadowsocksMethod::allCases[i] == s.shadowsocksMethod && cipher_->currentIndex() != i) cipher_->setCurrentIndex(i);
    }
    for (int i = 0; i < 5; ++i) {
        if (pfVMessCiphers[i] == s.vmessSecurity && vmessCipher_->currentIndex() != i) vmessCipher_->setCurrentIndex(i);
    }
    // VMess with none or zero leaves data bare only if the stream around it has no security
    // either: zero over a plain stream is warned about, zero over REALITY is not. The Shadowsocks
    // cipher none is warned about without asking this.
    const bool streamUnsecured = ProxyStreamFormFields::securityChoice(s.streamFields) == ProxyStreamFormFields::Security::none;
    if (s.type == ProxyType::shadowsocks && s.shadowsocksMethod == ShadowsocksMethod::none) {
        cipherWarning_->showNote("exclamationmark.triangle.fill", pfText("Traffic through this proxy is not encrypted."),
                                 ProxyFormNote::Tone::red);
    } else if (s.type == ProxyType::vmess &&
               (s.vmessSecurity == VMessSecurity::none || s.vmessSecurity == VMessSecurity::zero) && streamUnsecured) {
        cipherWarning_->showNote("exclamationmark.triangle.fill",
                                 pfText("Data through this proxy is not encrypted: only the VMess header is."),
                                 ProxyFormNote::Tone::red);
    } else {
        cipherWarning_->clear();
    }
}

void ProxyFormView::renderCredentials() {
    const ProxyFormState& s = *state_;
    const ProxyType type = s.type;
    const bool hasUsername = type == ProxyType::socks5 || type == ProxyType::socks5TLS || type == ProxyType::http ||
                             type == ProxyType::https || type == ProxyType::tuic || type == ProxyType::h2Connect ||
                             type == ProxyType::trustTunnel || type == ProxyType::masque || type == ProxyType::ssh;
    // TUIC keeps its UUID in the username field of the state, so for that type the title, the font
    // and the hints change while the field stays the same.
    const QString usernameTitle = type == ProxyType::tuic ? pfText("UUID")
                                  : (type == ProxyType::trustTunnel || type == ProxyType::ssh) ? pfText("Username")
                                                                                                : pfText("Username (optional)");
    usernameLabel_->setText(usernameTitle);
    username_->setAccessibleName(usernameTitle);
    username_->setFont(type == ProxyType::tuic ? style::monospacedBody() : style::body());
    // The label's parent is the row made by pfRow, so label and field go together. The text is
    // kept in step even while hidden and is right when the row returns.
    pfSetVisible(usernameLabel_->parentWidget(), hasUsername);
    pfShowText(*username_, s.username);

    // Only spaces count as blank here: the search finds nothing in an empty name or in one made of
    // spaces, and npos is the answer for both.
    const bool trimmedEmpty = s.username.find_first_not_of(' ') == std::string::npos;
    if (hasUsername && type == ProxyType::tuic && trimmedEmpty) {
        usernameHint_->showNote("person.badge.key", pfText("A %1 server requires a UUID.").arg(pfDisplayName(type)),
                                ProxyFormNote::Tone::secondary);
    } else if (hasUsername && type == ProxyType::tuic) {
        std::string trimmed = s.username;
        // The blank case was handled above, so the search finds a character. Two spaces, ab and
        // one space become ab and a space after the first erase, and the second, from index 2,
        // leaves ab. Only this copy is trimmed; the state keeps what was typed.
        trimmed.erase(0, trimmed.find_first_not_of(' '));
        trimmed.erase(trimmed.find_last_not_of(' ') + 1);
        if (!UUID::fromString(trimmed)) {
            usernameHint_->showNote(
                "person.badge.key",
                pfText("Enter the UUID in its standard form, such as 9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d."),
                ProxyFormNote::Tone::orange);
        } else {
            usernameHint_->clear();
        }
    } else if (hasUsername && (type == ProxyType::trustTunnel || type == ProxyType::ssh) && trimmedEmpty) {
        usernameHint_->showNote("person.badge.key", pfText("A %1 server requires a user name.").arg(pfDisplayName(type)),
                                ProxyFormNote::Tone::secondary);
    } else {
        usernameHint_->clear();
    }

    // A throwaway draft lets ProxyDraft decide whether a password is needed, so the rule is not
    // repeated here. Only the type and the Shadowsocks method are set; other fields keep their
    // defaults.
    ProxyDraft probe;
    probe.type = type;
    probe.shadowsocks.method = s.shadowsocksMethod;
    // VMess and VLESS keep their UUID in the password field of the state. Only the title and the
    // message for a refused value change for them.
    const bool userID = type == ProxyType::vmess || type == ProxyType::vless;
    const QString passwordTitle = userID ? pfText("UUID") : probe.needsPassword() ? pfText("Password") : pfText("Password (optional)");
    passwordLabel_->setText(passwordTitle);
    password_->setAccessibleName(passwordTitle);
    password_->setEchoMode(s.showPassword ? QLineEdit::Normal : QLineEdit::Password);
    pfShowText(*password_, s.password);
    reveal_->setIcon(symbolIcon(s.showPassword ? "eye.slash" : "eye"));
    const QString revealText = s.showPassword ? pfText("Hide password") : pfText("Show password");
    reveal_->setAccessibleName(revealText);
    reveal_->setToolTip(revealText);

    const AppLanguage::Case language = AppLanguage::currentChoice();
    // A missing password gets a quiet hint, as an empty field in a new entry is not yet an error.
    // Text that is refused gets an orange note of its own below.
    if (s.lacksRequiredPassword()) {
        passwordHint_->showNote("key", ProxyDraft::Problem::passwordRequiredMessage(type, language), ProxyFormNote::Tone::secondary);
    } else if (s.lacksSSHCredentials()) {
        passwordHint_->showNote("key", pfText(ProxyDraftTexts::sshCredentialsMissing()), ProxyFormNote::Tone::secondary);
    } else {
        passwordHint_->clear();
    }
    if (s.passwordIsRefused()) {
        keyHint_->showNote("key",
                           userID ? pfText(ProxyDraftTexts::invalidUserID())
                                  : ProxyDraft::Problem::shadowsocksKeyMessage(s.shadowsocksMethod, language),
                           ProxyFormNote::Tone::orange);
    } else {
        keyHint_->clear();
    }
    if (s.storedPasswordUnreadable) {
        storedNotice_->showNote("key.slash",
                                pfText("The saved password could not be read, so saving leaves it unchanged. Type a new one to "
                                       "replace it."),
                                ProxyFormNote::Tone::secondary);
    } else {
        storedNotice_->clear();
    }
}

void ProxyFormView::renderTLS(const std::optional<ProxyDraft::Problem>& problem) {
    const ProxyFormState& s = *state_;
    const bool shown = s.showsTLSOptions();
    pfSetVisible(tlsSection_, shown);
    // This comes before the early returns, because the lone row must be refreshed even when the
    // TLS section is hidden or folded.
    const bool lone = s.kind == ProxyDraft::Kind::proxy && s.showsLoneClientCertificate();
    pfSetVisible(loneCertificateSection_, lone);
    if (lone) loneCertificate_->show(true);
    if (!shown) return;
    tlsHeader_->setExpanded(s.showingTLSOptions);
    pfSetVisible(tlsRows_, s.showingTLSOptions);
    // Rows that are folded away are not filled. That is enough because opening the header raises
    // the changed signal and brings control back here.
    if (!s.showingTLSOptions) return;
    tlsServerNameLabel_->setText(pfText("Server Name (SNI)"));
    tlsServerName_->setAccessibleName(pfText("Server Name (SNI)"));
    // The placeholder tells what an empty field stands for: the server address itself once one is
    // typed, a description of it before that.
    tlsServerName_->setPlaceholderText(s.host.empty() ? pfText("Same as the server address") : QString::fromStdString(s.host));
    tlsServerName_->setEnabled(!s.tlsOmitsServerName);
    pfShowText(*tlsServerName_, s.tlsServerName);
    tlsOmit_->setText(pfText("Don't Send Server Name"));
    tlsOmit_->setChecked(s.tlsOmitsServerName);
    tlsVerifyLabel_->setText(pfText("Verify Certificate For"));
    tlsVerify_->setAccessibleName(pfText("Verify Certificate For"));
    tlsVerify_->setPlaceholderText(pfText("Same as the server name"));
    pfShowText(*tlsVerify_, s.tlsVerifyName);
    // The row is hidden for these two types but nothing is cleared: the text in the state is still
    // written to the field on the next line.
    pfSetVisible(alpnRow_, s.type != ProxyType::h2Connect && s.type != ProxyType::trustTunnel);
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
    // With a fingerprint set, skipping can be turned off but not on.
    tlsSkip_->setEnabled(!(s.hasCertificateFingerprint() && !s.tlsSkipsVerification));
    // With both a fingerprint and skipping set, the note is neutral, because the fingerprint
    // decides. Skipping without a fingerprint gets the red warning, and with skipping off there is
    // no note.
    if (s.tlsSkipsVerification && s.hasCertificateFingerprint()) {
        tlsSkipNote_->showNote("info.circle", pfText("A fingerprint is set, so it decides and this switch has no effect."),
                               ProxyFormNote::Tone::secondary);
    } else if (s.tlsSkipsVerification) {
        tlsSkipNote_->showNote("exclamationmark.triangle.fill",
                               pfText("With verification off, anyone on the network path can impersonate this server: they "
                                      "could read your credentials and see which sites you visit through it."),
                               ProxyFormNote::Tone::red);
    } else {
        tlsSkipNote_->clear();
    }
    // Only an entry stored with a client identity shows its row here.
    pfSetVisible(clientCertificate_, s.storedTLS.clientIdentity.has_value());
    // The test looks at the stored entry and not at what the sheet holds now, so the row stays
    // after Clear and another identity can be imported. The argument decides whether a held
    // identity gets a notice that it cannot be presented.
    if (s.storedTLS.clientIdentity) clientCertificate_->show(s.currentDraft().tlsCannotPresentClientCertificate());
    // Validation covers the whole draft, so the problem may lie elsewhere. Without a message from
    // tlsMessage the note here is cleared.
    const std::optional<QString> message = problem ? problem->tlsMessage(AppLanguage::currentChoice()) : std::nullopt;
    if (message) {
        tlsProblem_->showNote("exclamationmark.circle", *message, ProxyFormNote::Tone::orange);
    } else {
        tlsProblem_->clear();
    }
}

void ProxyFormView::fillInterfacePicker(QComboBox& picker, const char* emptyChoice) {
    // The caller words the entry for no interface: Automatic for a proxy, which can do without
    // one, and Select Interface for a direct entry, which needs one.
    OutboundInterfacePicker::fill(picker, pfText(emptyChoice), state_->interfaceChoices);
}

void ProxyFormView::renderOptions() {
    const ProxyFormState& s = *state_;
    const bool front = s.hasFrontProxy();
    pfSetVisible(udpRelay_->parentWidget(), s.showsUDPRelay());
    udpRelay_->setText(pfText("UDP Relay"));
    udpRelay_->setChecked(s.udpRelayIsOn());
    udpRelay_->setEnabled(!s.udpRelayIsDisabled());
    // The zero cipher counts twice below: it brings up the note that UDP is unavailable, and it
    // hides the choice of UDP encoding.
    const bool zero = s.type == ProxyType::vmess && s.vmessSecurity == VMessSecurity::zero;
    if (s.showsUDPRelay() && zero) {
        udpNote_->showNote("info.circle", pfText(ProxyDraftTexts::udpUnavailable()), ProxyFormNote::Tone::secondary);
    } else {
        udpNote_->clear();
    }
    const bool vision = s.type == ProxyType::vless &&
                        ProxyStreamFormFields::securityChoice(s.streamFields) == ProxyStreamFormFields::Security::reality &&
                        s.streamFields.flow == VLESSFlow::vision;
    // The encoding is offered only where it is a real choice. VMess with AES-128-GCM and the relay
    // on shows it; turning the relay off hides it, and so does VLESS over REALITY with the vision
    // flow.
    const bool encoding = s.showsUDPRelay() && !zero && (s.type == ProxyType::vmess || s.type == ProxyType::vless) &&
                          s.udpRelayIsOn() && !vision;
    pfSetVisible(encodingRow_, encoding);
    encodingLabel_->setText(pfText("UDP Encoding"));
    encoding_->setAccessibleName(pfText("UDP Encoding"));
    encoding_->setItemText(0, pfText("Plain"));
    encoding_->setCurrentIndex(s.packetEncoding == V2RayPacketEncoding::xudp ? 1 : 0);

    pfSetVisible(directOnFailure_->parentWidget(), s.offersDirectOnFailureSwitch);
    directOnFailure_->setText(pfText("Direct on Failure"));
    directOnFailure_->setChecked(s.failureBehavior == ProxyFailureBehavior::direct);
    // With a front proxy this switch and the interface picker below are disabled, not hidden or
    // reset, so the values in the state stay in view.
    directOnFailure_->setEnabled(!front);

    privateNetworks_->setText(pfText("Can reach private networks"));
    privateNetworks_->setChecked(s.canReachPrivateNetwork);
    pfSetVisible(routesBlock_, s.canReachPrivateNetwork);
    routesLabel_->setText(pfText("Custom networks (optional)"));
    routes_->setAccessibleName(pfText("Custom networks (optional)"));
    const QString routesText = QString::fromStdString(s.privateNetworkRoutes);
    // setPlainText moves the cursor to the start and clears the undo history, so it must not run
    // for text the user has just typed. When it does run, rendering_ keeps its textChanged signal
    // from reaching the state.
    if (routes_->toPlainText() != routesText) routes_->setPlainText(routesText);
    routesHint_->setText(pfText("Leave blank to include every private network except this computer's own."));
    style::setTextColor(*routesHint_, style::secondaryText(palette()));
    if (s.privateNetworkRoutesError) {
        routesError_->showNote("exclamationmark.triangle.fill", QString::fromStdString(*s.privateNetworkRoutesError),
                               ProxyFormNote::Tone::red);
    } else {
        routesError_->clear();
    }
    if (!s.unreachableRouteEntries.empty()) {
        // The entries are joined by commas into one message, so a long list of networks does not
        // bring up a note for each.
        QStringList entries;
        for (const auto& entry : s.unreachableRouteEntries) entries << QString::fromStdString(entry);
        unreachableRoutes_->showNote("info.circle.fill",
                                     pfText("%1 is outside the private address space, so it will never take effect.")
                                         .arg(entries.join(QStringLiteral(", "))),
                                     ProxyFormNote::Tone::orange);
    } else {
        unreachableRoutes_->clear();
    }
    if (s.routesCoverLocalNetwork) {
        localNetworkNote_->showNote("exclamationmark.circle.fill",
                                    pfText("This covers a network this computer is on. Those local devices will go through the "
                                           "proxy and stop being reachable directly."),
                                    ProxyFormNote::Tone::orange);
    } else {
        localNetworkNote_->clear();
    }

    // A proxy on this computer is not reached through a network adapter, so picker, notice and
    // fallback are hidden together. The interface held in the state is not cleared.
    const bool local = NonProxyableNetworks::isLocalhostName(s.host);
    pfSetVisible(interfaceRows_, !local);
    interfaceLabel_->setText(pfText("Network Interface"));
    interfacePicker_->setAccessibleName(pfText("Network Interface"));
    // The list is compared by value with the one last filled in, so a render caused by typing
    // elsewhere leaves the picker alone.
    if (!shownInterfaceChoices_ || *shownInterfaceChoices_ != s.interfaceChoices) {
        fillInterfacePicker(*interfacePicker_, "Automatic");
        shownInterfaceChoices_ = s.interfaceChoices;
    }
    // Index 0 stands for no interface. A chosen one that is missing from the list gives -1 and is
    // shown as 0 too, while the state keeps its name.
    const int chosen = s.outboundInterface ? interfacePicker_->findData(QString::fromStdString(s.outboundInterface->name)) : 0;
    if (interfacePicker_->currentIndex() != std::max(0, chosen)) interfacePicker_->setCurrentIndex(std::max(0, chosen));
    interfacePicker_->setEnabled(!front);
    if (!front && OutboundInterfaceChoices::isKnownDisconnected(s.outboundInterface, s.interfaceChoices)) {
        interfaceNotice_->showNote("exclamationmark.circle.fill",
                                   pfText("This interface isn't connected. Connect it, or choose Automatic."),
                                   ProxyFormNote::Tone::orange);
    } else {
        interfaceNotice_->clear();
    }
    // The fallback says what to do when the chosen interface is away, so it is hidden with none
    // chosen, and also with a front proxy, which locks the picker.
    pfSetVisible(interfaceFallsBack_->parentWidget(), s.outboundInterface.has_value() && !front);
    interfaceFallsBack_->setText(pfText("Fall Back to Default Interface"));
    interfaceFallsBack_->setChecked(s.outboundInterface && s.outboundInterface->fallsBackToDefault);
}

void ProxyFormView::renderDirect() {
    const ProxyFormState& s = *state_;
    directInterfaceLabel_->setText(pfText("Network Interface"));
    directInterface_->setAccessibleName(pfText("Network Interface"));
    // This picker has a cache of its own: its first entry is worded differently from that of the
    // options section, and each picker is filled only while its section is on screen.
    if (!shownDirectChoices_ || *shownDirectChoices_ != s.interfaceChoices) {
        fillInterfacePicker(*directInterface_, "Select Interface\u2026");
        shownDirectChoices_ = s.interfaceChoices;
    }
    const int chosen = s.outboundInterface ? directInterface_->findData(QString::fromStdString(s.outboundInterface->name)) : 0;
    if (directInterface_->currentIndex() != std::max(0, chosen)) directInterface_->setCurrentIndex(std::max(0, chosen));
    // A direct entry needs an interface: a red outline until one is chosen.
    directInterface_->setStyleSheet(s.outboundInterface ? QString()
                                                        : QStringLiteral("QComboBox { border: 1px solid rgba(255, 69, 58, 153); "
                                                                         "border-radius: 6px; padding: 2px 6px; }"));
    // The message depends on the fallback flag: with it on, connections still go out another way,
    // with it off they fail. Reading the flag needs a chosen interface, so isKnownDisconnected has
    // to be false when there is none.
    if (OutboundInterfaceChoices::isKnownDisconnected(s.outboundInterface, s.interfaceChoices)) {
        directNotice_->showNote("exclamationmark.circle.fill",
                                s.outboundInterface->fallsBackToDefault
                                    ? pfText("This interface isn't connected, so connections through this entry use the default "
                                             "interface for now.")
                                    : pfText("This interface isn't connected, so connections through this entry fail. Connect "
                                             "it, or turn on Fall Back to Default Interface."),
                                ProxyFormNote::Tone::orange);
    } else {
        directNotice_->clear();
    }
    pfSetVisible(directFallsBack_->parentWidget(), s.outboundInterface.has_value());
    directFallsBack_->setText(pfText("Fall Back to Default Interface"));
    directFallsBack_->setChecked(s.outboundInterface && s.outboundInterface->fallsBackToDefault);
    directDNS_->setText(pfText("DNS Also Uses This Interface"));
    directDNS_->setChecked(s.dnsFollowsInterface);
    directPrivate_->setText(pfText("Private Addresses Also Use This Interface"));
    directPrivate_->setChecked(s.canReachPrivateNetwork);
}

// ---- Saving and its alerts ----

void ProxyFormView::startSave() {
    // The state's own guard is set only once its save runs a step: a second press queued before that
    // would save the entry a second time.
    if (*saveStarted_ || state_->isSaving || state_->dismissed) return;
    *saveStarted_ = true;
    // The task takes its own shares of the state and the flag, so both outlive a sheet destroyed
    // during a save. services is a plain pointer, so what it points to has to outlast the task.
    std::shared_ptr<ProxyFormState> state = state_;
    std::shared_ptr<bool> started = saveStarted_;
    ProxyFormServices* services = &services_;
    platform::runtime::Task<void>::spawn(MainActor::current().executor(), [state, started, services]() -> asio::awaitable<void> {
        try {
            // No result is taken here. renderAlerts reads errors, warnings, the host key to
            // confirm and dismissed from the state when the changed signal brings it there.
            co_await state->save(*services);
        } catch (const std::exception&) {
            // A check that threw saved nothing; the sheet stays as it was, ready for another press.
            state->isSaving = false;
            // isSaving is reset before the signal, because render reads it to enable the buttons.
            // The started flag is released after the try block, so a new press is possible after a
            // success as well as after an exception caught here.
            emit state->changed();
        }
        *started = false;
    });
}

namespace {

// The host-key alerts' "Save Anyway": their one accepting button.
QAbstractButton* saveAnywayButton(QMessageBox& box) {
    // The button is found by its role, as its caption is translated. With a null result watchAlert
    // treats each way of closing the alert as a refusal.
    for (QAbstractButton* button : box.buttons()) {
        if (box.buttonRole(button) == QMessageBox::AcceptRole) return button;
    }
    return nullptr;
}

} // namespace

void ProxyFormView::openAlert(const QString& title, const QString& text, bool offersSaveAnyway, std::function<void()> onSaveAnyway,
                              std::function<void()> onClose) {
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(title);
    box->setText(title);
    // Outside text (a server's error, a parse error) is shown as it is, never read as markup.
    box->setTextFormat(Qt::PlainText);
    setPlainInformativeText(*box, text);
    // This stays null for a plain message. Its OK button has the accept role as well, so
    // watchAlert compares the button itself and not the role; otherwise OK on an error would count
    // as Save Anyway.
    QPushButton* saveAnyway = nullptr;
    if (offersSaveAnyway) {
        saveAnyway = box->addButton(pfText("Save Anyway"), QMessageBox::AcceptRole);
        box->addButton(pfText("Cancel"), QMessageBox::RejectRole);
    } else {
        box->addButton(pfText("OK"), QMessageBox::AcceptRole);
    }
    watchAlert(box, saveAnyway, std::move(onSaveAnyway), std::move(onClose));
}

void ProxyFormView::watchAlert(QMessageBox* box, QAbstractButton* saveAnyway, std::function<void()> onSaveAnyway,
                               std::function<void()> onClose) {
    // The host-key alerts are made elsewhere and do not pass through openAlert, so the box is told
    // here to delete itself for them too.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The informative text's label must be plain too.
    for (QLabel* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    connect(box, &QMessageBox::finished, this, [this, box, saveAnyway, onSaveAnyway = std::move(onSaveAnyway),
                                                onClose = std::move(onClose)](int) {
        const bool saving = saveAnyway != nullptr && box->clickedButton() == saveAnyway;
        // onClose clears the flag that opened the alert, and alert_ is freed, before anything is
        // saved or signalled. Otherwise the next render would find the flag still set and open the
        // same alert again, or be held back by alert_.
        onClose();
        alert_ = nullptr;
        if (saving) onSaveAnyway();
        // This lets the sheet catch up, and it opens the next alert if another flag is still
        // waiting on the state.
        emit state_->changed();
    });
    // alert_ is set before the box opens, so a render in the meantime does not put up a second
    // one. open returns at once, and the answer arrives through finished.
    alert_ = box;
    box->open();
}

void ProxyFormView::renderAlerts() {
    ProxyFormState& s = *state_;
    // Closing goes first, as an entry that is done needs no more questions. accept hides the sheet
    // and sets its result, so later signals find it hidden and accepted and leave it. A sheet that
    // was not shown is hidden but not accepted, so it still gets its one accept.
    if (s.dismissed) {
        if (isVisible() || result() != QDialog::Accepted) QDialog::accept();
        return;
    }
    // One question is asked at a time. Flags that find another alert open stay set on the state
    // and are taken up by a later render.
    if (alert_ || askingTrust_) return;
    if (s.hostKeyToConfirm) {
        if (!trust_) {
            // Nobody to ask: an untrusted key saves nothing, and the sheet stays as it was.
            state_->answerHostKeyConfirmation(false, services_);
            return;
        }
        // The flag is set before present, which might call back before it returns. Set afterwards,
        // it would stay true and block the later alerts.
        askingTrust_ = true;
        // The answer may come after the sheet is gone. The weak pointer keeps the callback from
        // holding the state alive, and an answer that finds no state left is dropped.
        std::weak_ptr<ProxyFormState> state = state_;
        ProxyFormServices* services = &services_;
        QPointer<ProxyFormView> self(this);
        trust_->present(this, *s.hostKeyToConfirm, [state, services, self](bool trusted) {
            // The flag is released before the answer is passed on, because the answer may lead to
            // a render with an alert to show.
            if (self) self->askingTrust_ = false;
            if (auto held = state.lock()) held->answerHostKeyConfirmation(trusted, *services);
        });
        return;
    }
    const AppLanguage::Case language = AppLanguage::currentChoice();
    // Only the first flag that is set opens an alert; the others wait for a later pass. In the
    // three warnings Save Anyway goes to persist and not through startSave, while an error offers
    // only OK.
    if (s.showingError) {
        openAlert(pfText("Error"), s.errorMessage, false, [] {}, [this] { state_->showingError = false; });
    } else if (s.showingTLSWarning) {
        openAlert(pfText("TLS Verification Failed"), s.tlsWarningMessage(language), true,
                  [this] { state_->persist(services_); }, [this] { state_->showingTLSWarning = false; });
    } else if (s.sshHostKeyMismatch) {
        // The alert gets its own copy of key type and fingerprint, so its text does not depend on
        // the state's value, which is reset when the alert closes.
        const SSHHostKeyMismatch mismatch{s.sshHostKeyMismatch->keyType, s.sshHostKeyMismatch->fingerprint};
        QMessageBox* box = HostKeyAlerts::make(HostKeyAlerts::mismatchTitle(language),
                                               HostKeyAlerts::mismatchMessage(mismatch, language), language, this);
        watchAlert(box, saveAnywayButton(*box), [this] { state_->persist(services_); },
                   [this] { state_->sshHostKeyMismatch.reset(); });
    } else if (s.sshHostKeyUnavailable) {
        QMessageBox* box = HostKeyAlerts::make(HostKeyAlerts::unavailableTitle(language),
                                               HostKeyAlerts::unavailableMessage(s.sshHostKeyUnavailable->explanation, language),
                                               language, this);
        // By the time persist runs, onClose has already emptied sshHostKeyUnavailable, so persist
        // cannot count on finding the explanation in the state.
        watchAlert(box, saveAnywayButton(*box), [this] { state_->persist(services_); },
                   [this] { state_->sshHostKeyUnavailable.reset(); });
    }
}

} // namespace muvelo
