/*
 * Shows the add and edit sheet of a proxy or direct entry as a modal dialog and keeps its widgets
 * in step with a ProxyFormModel. The widgets are built once; after that an edit travels from a
 * widget's signal to a model setter, and the model's change signal leads to render(), which writes
 * the state back into the widgets. That return path must not look like typing, so the handlers
 * listen to signals raised by the user, or check the rendering flag where there is no such signal.
 * Lists that are costly or disturbing to refill are kept with a record of what they show, which is
 * dropped when the language changes or the sheet first appears. Alerts and the host-key question
 * come last in a render, one at a time, and their answers go back to the model.
 */
#include "app/proxies/ProxyFormView.h"

#include "app/proxies/MonospacedTextField.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/Cards.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/SheetFrame.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace muvelo {

namespace {

// The lookup happens at the call, so a text set while rendering follows a language switch, whereas
// one set only in build() keeps the language it was made in.
QString pfText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// Writes only a differing text, because QLineEdit::setText moves the cursor to the end and drops
// the undo history. Without the comparison, a character typed in the middle of a host name would
// send the cursor to its end on the render that follows.
void pfShowText(QLineEdit& field, const std::string& text) {
    const QString value = QString::fromStdString(text);
    if (field.text() != value) field.setText(value);
}

// Compares with isHidden(), the widget's own flag, rather than isVisible(), which is false for
// every child while the sheet itself is not on screen. The first render runs in the constructor,
// before the sheet is shown, so isVisible() would give the wrong answer there.
void pfSetVisible(QWidget* widget, bool visible) {
    if (widget->isHidden() == visible) widget->setVisible(visible);
}

// The number stored with each item of the type picker: -1 for a direct entry, otherwise the enum
// value of the proxy type. The picker's handler turns it back by testing for a negative tag, so no
// proxy type may have a negative value.
int pfTypeTag(const ProxyFormState::TypeChoice& choice) {
    return choice.kind == ProxyFormState::TypeChoice::Kind::direct ? -1 : static_cast<int>(choice.type);
}

} // namespace

// ---- The sheet ----

ProxyFormView::ProxyFormView(std::unique_ptr<ProxyFormModel> model, KeyFileChooser& files, ProxyFormSections* sections,
                             QWidget* parent, ProxyFormHostKeyTrust* trust)
    : QDialog(parent), model_(std::move(model)), files_(files), trust_(trust) {
    // Must come before build(), which places the widgets of these sections in the column. Without
    // a factory the list stays empty and the loops over it do nothing.
    if (sections) sections_ = sections->make(model_->state());
    setObjectName("ProxyFormView");
    setFixedSize(440, 440);
    setModal(true);
    build();
    // Connected after build() because render() writes to the widgets made there. The direct call
    // that follows fills them in once, before appear() has run.
    connect(model_.get(), &ProxyFormModel::changed, this, [this] { render(); });
    render();
}

ProxyFormView::~ProxyFormView() = default;

// Does its work once per model, so an owner may call it ahead of showing the sheet and the call
// from showEvent() then returns at once. The same guard covers later show events, such as the one
// Qt sends when a minimised window is restored, which would otherwise start the reads again over
// what the user has typed.
void ProxyFormView::appear() {
    if (model_->hasAppeared()) return;
    // The render that the reads' change brings walks the directory they read, once.
    shownFrontChoices_.reset();
    model_->appear();
}

void ProxyFormView::showEvent(QShowEvent* event) {
    // Before the base class handles the event, so the sheet's reads have been started by the time
    // it comes up.
    appear();
    QDialog::showEvent(event);
}

void ProxyFormView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        // These records decide whether a list is filled again, and the lists hold translated texts
        // such as "None" and "Direct". The choices themselves are the same after a language
        // switch, so without forgetting them render() would find nothing to do and leave the old
        // language in the pickers.
        shownFrontChoices_.reset();
        shownInterfaceChoices_.reset();
        direct_->forgetChoices();
        shownTypeTags_.clear();
        render();
    }
    QDialog::changeEvent(event);
}

// The Cancel button, the Escape key and the window's close button all arrive here. While a save
// runs the request is ignored, so the sheet stays open until the save has ended.
void ProxyFormView::reject() {
    if (model_->isSaving()) return;
    QDialog::reject();
}

// The order of the calls is the order of the cards from top to bottom. Cards for both proxies and
// direct entries are made here whatever the entry is, and render() hides those that do not apply,
// so switching the type needs no rebuilding.
void ProxyFormView::build() {
    title_ = new QLabel(this);
    title_->setFont(style::headline());
    SheetFrame frame(*this, {title_, ui::stretch()});
    const ui::ScrollColumn scroll = ui::scrollColumn(this, {QMargins(16, 16, 16, 16), 12});
    buildTypeSection(scroll.column);
    direct_ = std::make_unique<ProxyFormDirectSection>(*model_, *scroll.column, *this);
    buildServerSection(scroll.column);
    buildCredentialsSection(scroll.column);
    // The protocol sections stand between the credentials and the TLS card; they are all placed
    // now and shown by render() according to the type.
    for (const auto& section : sections_) scroll.column->addWidget(section->widget());
    buildTLSSection(scroll.column);
    buildOptionsSection(scroll.column);
    scroll.column->addStretch(1);
    scroll.area->setWidget(scroll.body);
    frame.content(scroll.area);
    frame.buttons({cancel_ = new QPushButton(this), ui::stretch(), saving_ = new QLabel(QStringLiteral("\u2026"), this),
                   save_ = new QPushButton(this)});
    // A push button in a dialog is an auto-default button unless told otherwise, and would take
    // over the Return key when focused. Turning that off leaves Return with Save, which does
    // nothing while Save is disabled.
    cancel_->setAutoDefault(false);
    save_->setDefault(true);
    connect(cancel_, &QPushButton::clicked, this, &ProxyFormView::reject);
    connect(save_, &QPushButton::clicked, model_.get(), &ProxyFormModel::startSave);
    // Fields are made before the rows that place them: Tab follows the rows.
    orderTabsAsLaidOut(*this);
}

// Listens to textEdited, which QLineEdit emits for the user's edits but not for setText(). A
// render can therefore write to the field without the text coming back as an edit, and these
// fields need no check of the rendering flag.
void ProxyFormView::bindText(QLineEdit* field, void (ProxyFormModel::*set)(const std::string&)) {
    connect(field, &QLineEdit::textEdited, this, [this, set](const QString& text) { (model_.get()->*set)(text.toStdString()); });
}

void ProxyFormView::buildTypeSection(QVBoxLayout* form) {
    QWidget* card = ui::section(*form);
    ui::append(*card, {
        ui::field(card, {typeTexts_.label("Name", card), typeTexts_.name(name_ = new QLineEdit(card), "Name")}),
        ui::field(card, {typeLabel_ = typeTexts_.label("Type", card), typePicker_ = new QComboBox(card)}, {.grows = false}),
        typeNote_ = new QLabel(card),
    });
    // A QLabel otherwise guesses whether its text is rich text; this shows the note's characters
    // as they are.
    typeNote_->setTextFormat(Qt::PlainText);
    typeNote_->setWordWrap(true);
    typeNote_->setFont(style::caption());

    bindText(name_, &ProxyFormModel::setName);
    // The choice is read from the item's tag and not from its position, since the list differs
    // between adding and editing. A tag of -1 becomes a direct entry; any other is cast back to
    // its ProxyType. The signal activated comes from the user's choice and not from
    // setCurrentIndex().
    connect(typePicker_, &QComboBox::activated, this, [this](int index) {
        const int tag = typePicker_->itemData(index).toInt();
        model_->chooseType(tag < 0 ? ProxyFormState::TypeChoice::direct() : ProxyFormState::TypeChoice::proxy(static_cast<ProxyType>(tag)));
    });
}

void ProxyFormView::buildServerSection(QVBoxLayout* form) {
    QWidget* card = serverSection_ = ui::section(*form);
    ui::Texts& texts = serverTexts_;
    ui::append(*card, {
        ui::field(card, {texts.label("Server Address", card), host_ = new MonospacedTextField("Server Address", {}, card)}),
        ui::field(card, {texts.label("Port", card), port_ = new MonospacedTextField("Port", {}, card)}),
        ui::field(card, {texts.label("Front Proxy", card), frontProxy_ = new QComboBox(card)}, {.grows = false}),
        frontProxyNote_ = new ProxyFormNote(card),
        cipherRow_ = ui::field(card, {texts.label("Cipher", card), texts.name(cipher_ = new QComboBox(card), "Cipher")},
                               {.help = "Use the cipher the server is set to. A 2022 cipher takes a Base64 key as its password, "
                                        "such as the output of openssl rand -base64 32 (16 for AES-128); a server key and a "
                                        "user key are joined by a colon.",
                                .grows = false}),
        vmessCipherRow_ = ui::field(card, {texts.label("Cipher", card), texts.name(vmessCipher_ = new QComboBox(card), "Cipher")},
                                    {.help = "Use the cipher the server is set to; auto uses AES-128-GCM. Xray servers don't "
                                             "accept none or zero.",
                                     .grows = false}),
        cipherWarning_ = new ProxyFormNote(card),
    });
    // Items are added in the order of allCases, and the handler below and renderServer() use the
    // position as an index into that array. Sorting the list, or putting another item or a
    // separator into it, would select the wrong cipher.
    for (const ShadowsocksMethod& method : ShadowsocksMethod::allCases) {
        cipher_->addItem(QString::fromUtf8(method.rawValue().data(), qsizetype(method.rawValue().size())));
    }
    // The same rule holds here: an item's position is its index in vmessCiphers().
    for (VMessSecurity security : ProxyFormModel::vmessCiphers()) {
        vmessCipher_->addItem(QString::fromUtf8(rawValue(security).data(), qsizetype(rawValue(security).size())));
    }

    bindText(host_, &ProxyFormModel::setHost);
    bindText(port_, &ProxyFormModel::setPort);
    connect(frontProxy_, &QComboBox::activated, this, [this](int index) {
        // The "None" item is added without data, so its QVariant is invalid and clears the front
        // proxy. The other items carry the proxy's UUID as a string.
        const QVariant id = frontProxy_->itemData(index);
        model_->setFrontProxy(id.isValid() ? UUID::fromString(id.toString().toStdString()) : std::nullopt);
    });
    connect(cipher_, &QComboBox::activated, this,
            [this](int index) { model_->setShadowsocksMethod(ShadowsocksMethod::allCases[index]); });
    connect(vmessCipher_, &QComboBox::activated, this,
            [this](int index) { model_->setVMessSecurity(ProxyFormModel::vmessCiphers()[static_cast<std::size_t>(index)]); });
}

void ProxyFormView::buildCredentialsSection(QVBoxLayout* form) {
    // The username and password labels get no text here, because their titles depend on the type
    // and are set on each render.
    QWidget* card = credentialsSection_ = ui::section(*form);
    ui::append(*card, {
        ui::field(card, {usernameLabel_ = new QLabel(card), username_ = new QLineEdit(card)}),
        usernameHint_ = new ProxyFormNote(card),
        ui::field(card, {passwordLabel_ = new QLabel(card),
                         ui::rowWidget(card, {ui::grow(password_ = new QLineEdit(card)), reveal_ = new QToolButton(card)}, 4)}),
        passwordHint_ = new ProxyFormNote(card),
        keyHint_ = new ProxyFormNote(card),
        storedNotice_ = new ProxyFormNote(card),
    });
    reveal_->setAutoRaise(true);

    bindText(username_, &ProxyFormModel::setUsername);
    bindText(password_, &ProxyFormModel::setPassword);
    // The button changes the model's flag alone; the echo mode, icon and tooltip follow from it in
    // renderCredentials(), so they cannot disagree.
    connect(reveal_, &QToolButton::clicked, model_.get(), &ProxyFormModel::togglePasswordShown);
}

void ProxyFormView::buildTLSSection(QVBoxLayout* form) {
    QWidget* card = tlsSection_ = ui::section(*form);
    ui::append(*card, {
        ui::rowWidget(card, {ui::grow(tlsHeader_ = new DisclosureHeader("TLS Options", nullptr, card)),
                             HelpGlyph::explaining("These change how Muvelo speaks TLS to this server. Leave them empty "
                                                   "unless the server's provider gives you values for them.",
                                                   card)},
                      6),
        tlsRows_ = new QWidget(card),
    });
    QWidget* rows = tlsRows_;
    ui::Texts& texts = tlsTexts_;
    ui::columnOn(rows, {
        ui::field(rows, {texts.label("Server Name (SNI)", rows), texts.name(tlsServerName_ = new QLineEdit(rows), "Server Name (SNI)")}),
        ui::switchRow(rows, texts.text(tlsOmit_ = new QCheckBox(rows), "Don't Send Server Name")),
        ui::field(rows, {texts.label("Verify Certificate For", rows),
                         texts.placeholder(texts.name(tlsVerify_ = new QLineEdit(rows), "Verify Certificate For"), "Same as the server name")}),
        alpnRow_ = ui::field(rows, {new QLabel(QStringLiteral("ALPN"), rows), tlsALPN_ = new QLineEdit(rows)}),
        ui::rowWidget(rows, {texts.label("Certificate Fingerprints", rows),
                             HelpGlyph::explaining("Muvelo accepts only a certificate whose SHA-256 fingerprint matches: the "
                                                   "server's own, or a CA in the chain it sends. A public-key fingerprint keeps "
                                                   "matching after the certificate is renewed with the same key.",
                                                   rows),
                             ui::stretch()},
                      6),
        ui::field(rows, {texts.label("Certificate SHA-256", rows),
                         texts.placeholder(tlsCertificate_ = new MonospacedTextField("Certificate SHA-256", {}, rows), "Optional")}),
        ui::field(rows, {texts.label("Public Key SHA-256", rows),
                         texts.placeholder(tlsPublicKey_ = new MonospacedTextField("Public Key SHA-256", {}, rows), "Optional")}),
        ui::switchRow(rows, texts.text(tlsSkip_ = new QCheckBox(rows), "Skip Certificate Verification")),
        tlsSkipNote_ = new ProxyFormNote(rows),
        clientCertificate_ = new ClientCertificateRow(*model_, false, files_, rows),
        tlsProblem_ = new ProxyFormNote(rows),
    }, {ui::flush, 8});
    // ALPN and its sample values are the same in each language, so they are set once here and are
    // not among the texts that tlsTexts_ shows again.
    tlsALPN_->setPlaceholderText(QStringLiteral("h2, http/1.1"));
    tlsALPN_->setAccessibleName(QStringLiteral("ALPN"));

    // REALITY and ShadowTLS cannot present a client certificate: a section of its own lets it be cleared.
    loneCertificateSection_ = ui::section(*form);
    ui::append(*loneCertificateSection_, {loneCertificate_ = new ClientCertificateRow(*model_, true, files_, loneCertificateSection_)});

    // The header reports its state to the model, and renderTLS() decides from the model whether
    // the rows are open.
    connect(tlsHeader_, &DisclosureHeader::expandedChanged, model_.get(), &ProxyFormModel::setShowingTLSOptions);
    bindText(tlsServerName_, &ProxyFormModel::setTLSServerName);
    bindText(tlsVerify_, &ProxyFormModel::setTLSVerifyName);
    bindText(tlsALPN_, &ProxyFormModel::setTLSALPN);
    bindText(tlsCertificate_, &ProxyFormModel::setTLSCertificateSHA256);
    bindText(tlsPublicKey_, &ProxyFormModel::setTLSPublicKeySHA256);
    // The check boxes use clicked and not toggled: setChecked() during a render emits toggled,
    // which would send the shown state back to the model as though the user had switched it.
    connect(tlsOmit_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setTLSOmitsServerName);
    connect(tlsSkip_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setTLSSkipsVerification);
}

void ProxyFormView::buildOptionsSection(QVBoxLayout* form) {
    QWidget* card = optionsSection_ = ui::section(*form);
    ui::Texts& texts = optionsTexts_;
    ui::append(*card, {
        // The help's text follows the type, so it is chosen on opening.
        ui::rowWidget(card, {texts.text(udpRelay_ = new QCheckBox(card), "UDP Relay"),
                             new HelpGlyph([this] { return static_cast<QWidget*>(new HelpGlyphText(model_->udpRelayHelp())); }, card),
                             ui::stretch()},
                      6),
        udpNote_ = new ProxyFormNote(card),
        encodingRow_ = ui::field(card, {texts.label("UDP Encoding", card), texts.name(encoding_ = new QComboBox(card), "UDP Encoding")},
                                 {.help = "Plain: one connection per destination; every server takes it.\nXUDP: one connection "
                                          "carries every destination, and replies can come from any address \u2014 for calls and "
                                          "games. It needs an Xray or sing-box server; a sing-box server ends it when one "
                                          "connection reaches a second domain.",
                                  .grows = false}),
        ui::switchRow(card, texts.text(directOnFailure_ = new QCheckBox(card), "Direct on Failure"),
                      "On: if the connection can't be made through the proxy, it goes out directly \u2014 traffic you meant "
                      "to proxy leaves unproxied.\nOff: the connection fails, and nothing bypasses the proxy."),
        ui::switchRow(card, texts.text(privateNetworks_ = new QCheckBox(card), "Can reach private networks"),
                      "Enable only if the proxy can reach the private network you need, such as an office jump host. Your "
                      "own local network stays direct either way."),
        routesBlock_ = ui::columnWidget(card, {texts.label("Custom networks (optional)", card),
                                               texts.name(routes_ = new QPlainTextEdit(card), "Custom networks (optional)"),
                                               texts.text(routesHint_ = new QLabel(card),
                                                          "Leave blank to include every private network except this computer's own."),
                                               routesError_ = new ProxyFormNote(card), unreachableRoutes_ = new ProxyFormNote(card),
                                               localNetworkNote_ = new ProxyFormNote(card)},
                                        4),
        interfaceRows_ = ui::columnWidget(
            card, {ui::field(card, {texts.label("Network Interface", card), texts.name(interfacePicker_ = new QComboBox(card), "Network Interface")},
                             {.help = "Connections to this proxy leave through the interface chosen here, such as a second "
                                      "network adapter or a phone shared over USB. Automatic lets the system choose.",
                              .grows = false}),
                   interfaceNotice_ = new ProxyFormNote(card),
                   ui::switchRow(card, texts.text(interfaceFallsBack_ = new QCheckBox(card), "Fall Back to Default Interface"),
                                 "On: while the chosen interface isn't connected, connections to this proxy go through the system's "
                                 "default interface, and the network on it can see which proxy you use.\nOff: the connection fails.")},
            4),
    });
    // Item 0 is left empty here because its text is translated, and renderOptions() fills it in.
    // Item 1 is a name that stays the same. The handler and renderOptions() both take index 1 as
    // XUDP, so the order matters.
    encoding_->addItem(QString());
    encoding_->addItem(QStringLiteral("XUDP"));
    routes_->setFont(style::monospacedBody());
    routes_->setPlaceholderText(QStringLiteral("10.2.2.0/24; 192.168.50.0/24"));
    // Room for three lines of the monospaced font plus 12 pixels: with a line spacing of 17 that
    // is 17 * 3 + 12 = 63. The font must be set first, since the metrics are taken from it.
    routes_->setFixedHeight(routes_->fontMetrics().lineSpacing() * 3 + 12);
    routesHint_->setFont(style::caption());
    routesHint_->setWordWrap(true);

    connect(udpRelay_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setUDPRelayOn);
    connect(encoding_, &QComboBox::activated, this, [this](int index) {
        model_->setPacketEncoding(index == 1 ? V2RayPacketEncoding::xudp : V2RayPacketEncoding::plain);
    });
    connect(directOnFailure_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setDirectOnFailure);
    connect(privateNetworks_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setCanReachPrivateNetwork);
    connect(routes_, &QPlainTextEdit::textChanged, this, [this] {
        // QPlainTextEdit has no signal for the user's edits alone: textChanged is also emitted by
        // the setPlainText() call in renderOptions(). Without this check, showing stored routes
        // would be reported to the model as typing.
        if (rendering_) return;
        model_->setPrivateNetworkRoutes(routes_->toPlainText().toStdString());
    });
    connect(interfacePicker_, &QComboBox::activated, this, [this](int index) { chooseInterface(*model_, *interfacePicker_, index); });
    connect(interfaceFallsBack_, &QCheckBox::clicked, model_.get(), &ProxyFormModel::setFallsBackToDefault);
}




// ---- Showing the model ----

void ProxyFormView::render() {
    // A change announced while a render is under way is dropped, not queued, so nothing called
    // from here down to the clearing of the flag should rely on a nested render to show its
    // effect.
    if (rendering_) return;
    rendering_ = true;
    const ProxyFormModel& m = *model_;
    title_->setText(m.title());
    renderType();
    const bool proxy = m.isProxy();
    pfSetVisible(&direct_->section(), !proxy);
    pfSetVisible(serverSection_, proxy);
    pfSetVisible(credentialsSection_, proxy);
    pfSetVisible(optionsSection_, proxy);
    // Only the cards in use are filled. The others keep their old contents while hidden and are
    // brought up to date by the render that shows them.
    if (proxy) {
        renderServer();
        renderCredentials();
        renderOptions();
    } else {
        direct_->render();
    }
    // Worked out once, so that all sections shown in this pass judge the same problem.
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
    // Cleared before the alerts are handled, because they can answer the model at once, as when
    // there is nobody to ask about a host key. A change announced by that answer has to be able to
    // render.
    rendering_ = false;
    renderAlerts();
}

void ProxyFormView::renderType() {
    const ProxyFormModel& m = *model_;
    const ProxyFormState& s = m.state();
    typeTexts_.show();
    pfShowText(*name_, s.name);
    const std::vector<ProxyFormState::TypeChoice> choices = s.typeChoices();
    std::vector<int> tags;
    for (const auto& choice : choices) tags.push_back(pfTypeTag(choice));
    // The picker is refilled only when the set of types differs from the one it shows, since
    // clear() also loses the current item. The tags say nothing of the language, which is why
    // changeEvent() empties the record.
    if (tags != shownTypeTags_) {
        typePicker_->clear();
        for (const auto& choice : choices) {
            if (choice.kind == ProxyFormState::TypeChoice::Kind::direct) {
                typePicker_->addItem(symbolIcon("arrow.right"), pfText("Direct"), -1);
            } else {
                typePicker_->addItem(symbolIcon(proxyTypeSymbol(choice.type)), ProxyFormModel::typeName(choice.type), pfTypeTag(choice));
            }
        }
        shownTypeTags_ = tags;
    }
    typeLabel_->setVisible(!choices.empty());
    typePicker_->setVisible(!choices.empty());
    // When a direct entry is edited the list is empty: findData() gives -1, which is also the
    // current index of an empty combo box, so nothing is set.
    const int current = typePicker_->findData(pfTypeTag(s.typeChoice()));
    if (current != typePicker_->currentIndex()) typePicker_->setCurrentIndex(current);
    const QString note = m.typeNote().value_or(QString());
    typeNote_->setText(note);
    // From the sheet's palette: the label's own already holds the colour, and mixing it again on every
    // render would fade the note into the background.
    style::followTextColor(*typeNote_, style::secondaryText);
    pfSetVisible(typeNote_, !note.isEmpty());
}

void ProxyFormView::renderServer() {
    const ProxyFormModel& m = *model_;
    const ProxyFormState& s = m.state();
    serverTexts_.show();
    host_->show(s.host);
    port_->show(s.port);

    // The choices change only with the directory (read on appearing) and the chosen front proxy, so a
    // keystroke elsewhere does not walk a large directory again.
    if (!shownFrontChoices_ || shownFrontFor_ != s.frontProxyID) {
        const FrontProxyChoices choices = s.frontProxyChoices();
        shownFrontFor_ = s.frontProxyID;
        frontProxy_->clear();
        frontProxy_->addItem(pfText("None"));
        for (const auto& list : FrontProxyChoices::sections(choices)) {
            // A separator takes up an index of its own: "None" is 0, the first separator 1 and the
            // first proxy 2. That is why the chosen proxy is looked up by its UUID below and not
            // by counting entries.
            frontProxy_->insertSeparator(frontProxy_->count());
            for (const auto& entry : list) {
                frontProxy_->addItem(QString::fromStdString(entry.name), QString::fromStdString(entry.id.uuidString()));
            }
        }
        shownFrontChoices_ = choices;
    }
    const bool unsupported = m.frontProxyUnsupported();
    int chosen = 0;
    // A front proxy that is not in the list gives -1 from findData(), which max() turns into 0, so
    // "None" is shown. The same happens when the draft cannot use a front proxy. In both cases the
    // state keeps its id, so the choice shows again once it applies.
    if (!unsupported && s.frontProxyID) chosen = std::max(0, frontProxy_->findData(QString::fromStdString(s.frontProxyID->uuidString())));
    if (frontProxy_->currentIndex() != chosen) frontProxy_->setCurrentIndex(chosen);
    frontProxy_->setEnabled(!unsupported);
    frontProxyNote_->showNote(m.frontProxyNote());

    pfSetVisible(cipherRow_, m.showsShadowsocksCipher());
    pfSetVisible(vmessCipherRow_, m.showsVMessCipher());
    // Position i of the picker stands for allCases[i], as filled in build(). The bound is a
    // literal and has to be kept in step with that array.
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
    // Hiding the label's parent, the row that holds both, takes the label and the field away
    // together.
    pfSetVisible(usernameLabel_->parentWidget(), m.showsUsername());
    pfShowText(*username_, s.username);
    usernameHint_->showNote(m.usernameHint());

    const QString passwordTitle = m.passwordTitle();
    passwordLabel_->setText(passwordTitle);
    password_->setAccessibleName(passwordTitle);
    // The echo mode changes how the text is drawn and not the text itself, so revealing the
    // password does not touch what was typed.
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
    // Handled before the early return below, because the lone certificate card is for the types
    // whose TLS card is not shown.
    const bool lone = m.showsLoneClientCertificate();
    pfSetVisible(loneCertificateSection_, lone);
    if (lone) loneCertificate_->render();
    if (!shown) return;
    tlsHeader_->setExpanded(m.showsTLSRows());
    pfSetVisible(tlsRows_, m.showsTLSRows());
    // Collapsed rows are not updated; opening them goes through the model, and the resulting
    // render fills them in.
    if (!m.showsTLSRows()) return;
    tlsTexts_.show();
    tlsServerName_->setPlaceholderText(m.tlsServerNamePlaceholder());
    // The field is disabled while the server name is omitted, but its text stays in the state and
    // is there again when the box is cleared.
    tlsServerName_->setEnabled(!s.tlsOmitsServerName);
    pfShowText(*tlsServerName_, s.tlsServerName);
    tlsOmit_->setChecked(s.tlsOmitsServerName);
    pfShowText(*tlsVerify_, s.tlsVerifyName);
    pfSetVisible(alpnRow_, m.showsALPN());
    pfShowText(*tlsALPN_, s.tlsALPN);
    tlsCertificate_->show(s.tlsCertificateSHA256);
    tlsPublicKey_->show(s.tlsPublicKeySHA256);
    tlsSkip_->setChecked(s.tlsSkipsVerification);
    tlsSkip_->setEnabled(m.canSwitchSkipVerification());
    tlsSkipNote_->showNote(m.skipVerificationNote());
    pfSetVisible(clientCertificate_, m.showsStoredClientCertificate());
    if (m.showsStoredClientCertificate()) clientCertificate_->render();
    tlsProblem_->showNote(m.tlsProblem());
}


void ProxyFormView::renderOptions() {
    const ProxyFormModel& m = *model_;
    const ProxyFormState& s = m.state();
    optionsTexts_.show();
    pfSetVisible(udpRelay_->parentWidget(), m.showsUDPRelay());
    udpRelay_->setChecked(m.udpRelayIsOn());
    udpRelay_->setEnabled(m.canSwitchUDPRelay());
    udpNote_->showNote(m.udpNote());
    pfSetVisible(encodingRow_, m.showsPacketEncoding());
    // Set on each render, as this is the item's only source of text and it must follow the
    // language.
    encoding_->setItemText(0, pfText("Plain"));
    encoding_->setCurrentIndex(s.packetEncoding == V2RayPacketEncoding::xudp ? 1 : 0);

    pfSetVisible(directOnFailure_->parentWidget(), m.showsDirectOnFailure());
    directOnFailure_->setChecked(s.failureBehavior == ProxyFailureBehavior::direct);
    directOnFailure_->setEnabled(m.canSwitchDirectOnFailure());

    privateNetworks_->setChecked(s.canReachPrivateNetwork);
    pfSetVisible(routesBlock_, s.canReachPrivateNetwork);
    const QString routesText = QString::fromStdString(s.privateNetworkRoutes);
    // Replacing the text resets the cursor and the undo history, so it is done only when the
    // editor and the state differ. After the user's own typing they normally agree.
    if (routes_->toPlainText() != routesText) routes_->setPlainText(routesText);
    style::followTextColor(*routesHint_, style::secondaryText);
    routesError_->showNote(m.routesError());
    unreachableRoutes_->showNote(m.unreachableRoutesNote());
    localNetworkNote_->showNote(m.localNetworkNote());

    pfSetVisible(interfaceRows_, m.showsInterfaceRows());
    showInterfaceChoice(*interfacePicker_, shownInterfaceChoices_, s, "Automatic");
    interfacePicker_->setEnabled(m.canPickInterface());
    interfaceNotice_->showNote(m.interfaceNotice());
    pfSetVisible(interfaceFallsBack_->parentWidget(), m.showsFallBack());
    // With no interface chosen the optional is empty and the box is unchecked; the test comes
    // first so that an empty optional is not read.
    interfaceFallsBack_->setChecked(s.outboundInterface && s.outboundInterface->fallsBackToDefault);
}


// ---- The alerts ----

void ProxyFormView::openAlert(const ProxyFormModel::Alert& alert) {
    // The box is opened without blocking, so this returns while it is still on screen. The alert
    // passed in may be gone by the time the user answers, hence the copy of its kind for the
    // handler.
    const ProxyFormAlertBox made = makeProxyFormAlert(alert, this);
    QMessageBox* box = made.box;
    QAbstractButton* saveAnyway = made.saveAnyway;
    const ProxyFormModel::Alert::Kind kind = alert.kind;
    connect(box, &QMessageBox::finished, this, [this, box, saveAnyway, kind](int) {
        // Not every alert offers to save anyway. The null test keeps a box closed without a
        // clicked button from comparing equal to a missing button and being taken as consent to
        // save.
        const bool saving = saveAnyway != nullptr && box->clickedButton() == saveAnyway;
        // Cleared before the model hears of the answer: that can bring a render, which must be
        // free to open the next alert.
        alert_ = nullptr;
        model_->closeAlert(kind, saving);
    });
    alert_ = box;
    box->open();
}

void ProxyFormView::renderAlerts() {
    if (model_->isDismissed()) {
        // After a save the model stays dismissed, and later renders come through here again. The
        // first accepts the dialog, which hides it and sets its result to Accepted; from then on
        // both tests are false and the accepted signal is not emitted twice. A sheet that was
        // never shown is still accepted, as its result is not yet Accepted.
        if (isVisible() || result() != QDialog::Accepted) QDialog::accept();
        return;
    }
    // While a question is open, another one waits in the model and is picked up by a render after
    // the answer.
    if (alert_ || askingTrust_) return;
    if (const std::optional<ProxyFormHostKeyCheck>& fetched = model_->hostKeyToConfirm()) {
        if (!trust_) {
            // Nobody to ask: an untrusted key saves nothing, and the sheet stays as it was.
            model_->answerHostKey(false);
            return;
        }
        // Set before the question is presented, so that it holds even if the answer comes from
        // within that call, and so that a render in the meantime does not ask again.
        askingTrust_ = true;
        // The answer may come after the sheet has been closed and destroyed. QPointer becomes null
        // when its object goes, so a late answer is then ignored.
        QPointer<ProxyFormView> self(this);
        QPointer<ProxyFormModel> model(model_.get());
        trust_->present(this, *fetched, [self, model](bool trusted) {
            // The flag goes down before the model gets the answer, since the render that follows
            // may have an alert to show, such as a failed save.
            if (self) self->askingTrust_ = false;
            if (model) model->answerHostKey(trusted);
        });
        return;
    }
    if (const std::optional<ProxyFormModel::Alert> alert = model_->alert()) openAlert(*alert);
}

} // namespace muvelo
