/*
 * Builds the separate pieces of the proxy sheet from Qt widgets and ties them to the form model.
 * The rows and the direct section create their widgets once, pass the user's input to the model,
 * and take what they show from its state when render is called. None of them renders itself, so a
 * change in the model stays unseen until the caller renders again. The interface picker helpers
 * share a caller-owned record of the choices last filled in, and the alert maker hands back an
 * unopened box for the caller to show.
 */
#include "app/proxies/ProxyFormParts.h"

#include "app/proxies/OutboundInterfacePicker.h"
#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/Alert.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace muvelo {

namespace {

const QColor pfOrange(0xFF, 0x9F, 0x0A);
const QColor pfRed(0xFF, 0x45, 0x3A);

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
    // The symbol stays beside the first line when the text wraps, and the text takes the spare
    // width.
    layout->addWidget(symbol_, 0, Qt::AlignTop);
    layout->addWidget(text_, 1);
    // A new note has no text yet, so it takes no room in the form until the first showNote.
    hide();
}

void ProxyFormNote::showNote(const char* symbol, const QString& text, Tone tone) {
    // Red and orange are fixed, while the remaining tone is read from the palette at each call, so
    // a palette change shows at the next call.
    const QColor color = tone == Tone::red ? pfRed : tone == Tone::orange ? pfOrange : style::secondaryText(palette());
    if (text_->text() != text) text_->setText(text);
    style::setTextColor(*text_, color);
    // A new pixmap holds undefined pixels, so it is filled with transparency before the symbol is
    // painted.
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::transparent);
    {
        // The painter must be gone before the pixmap is handed to the label, which is why it has a
        // scope of its own.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        paintSymbol(painter, QRectF(0, 0, 24, 24), symbol, color);
    }
    // 24 pixels at a ratio of 2 show as 12 by 12 logical units. Set before painting, the ratio
    // would stretch the 24-unit rectangle to 48 pixels and cut the symbol off.
    pixmap.setDevicePixelRatio(2);
    symbol_->setPixmap(pixmap);
    // isHidden reads this widget's own flag. isVisible would also be false while the sheet itself
    // is not on screen yet.
    if (isHidden()) show();
}

void ProxyFormNote::showNote(const std::optional<ProxyFormModel::Note>& note) {
    if (note) {
        // The temporary string gives a null-terminated pointer and lives until showNote returns,
        // which is long enough because the symbol is painted during the call.
        showNote(std::string(note->symbol).c_str(), note->text, note->tone);
    } else {
        clear();
    }
}

void ProxyFormNote::clear() {
    if (!isHidden()) hide();
    text_->clear();
}

// A note in a sheet not yet on screen still reports its text, since only the widget's own hidden
// flag counts.
QString ProxyFormNote::text() const { return isHidden() ? QString() : text_->text(); }

// ---- The client certificate row ----

namespace {

// The language is looked up when a problem is described, not when the field is made, so a later
// language change is followed.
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
    // The setup is moved away here, so its members have to be filled in above. The field is a
    // child of this row and is deleted with it.
    field_ = new KeyMaterialField(std::move(setup), files, model_.makeClientCertificateImport(), this);
    layout->addWidget(field_);
}

// Summary, import problem and notice are read from the model together. Whether the row stands in
// its own section affects the notice alone.
void ClientCertificateRow::render() {
    field_->showHeld(model_.clientCertificateSummary(), model_.state().clientCertificate.importProblem,
                     model_.clientCertificateNotice(inOwnSection_));
}

// ---- The direct entry's section ----

ProxyFormDirectSection::ProxyFormDirectSection(ProxyFormModel& model, QVBoxLayout& form, QObject& context) : model_(model) {
    QWidget* card = section_ = ui::section(form);
    // The member pointers are assigned while this list is evaluated, so they are null before it
    // and the connections have to follow it.
    ui::append(*card, {
        ui::field(card, {texts_.label("Network Interface", card), texts_.name(interface_ = new QComboBox(card), "Network Interface")},
                  {.help = "Apps sent to this entry leave directly through the interface chosen here, such as a second "
                           "network adapter or a phone shared over USB.",
                   .grows = false}),
        notice_ = new ProxyFormNote(card),
        ui::switchRow(card, texts_.text(fallsBack_ = new QCheckBox(card), "Fall Back to Default Interface"),
                      "On: while this interface isn't connected, connections through this entry go out through the "
                      "system's default interface.\nOff: they fail."),
        ui::switchRow(card, texts_.text(dns_ = new QCheckBox(card), "DNS Also Uses This Interface"),
                      "On: the names apps sent here connect to are resolved by this interface's own DNS servers, through "
                      "this interface.\nOff: they are resolved by the system's DNS, as for a Direct rule."),
        ui::switchRow(card, texts_.text(private_ = new QCheckBox(card), "Private Addresses Also Use This Interface"),
                      "On: connections to private addresses, such as 192.168.x.x or 10.x.x.x, leave through this interface "
                      "too \u2014 except to the networks this computer is on.\nOff: they go the system's way, so devices on "
                      "your own network stay reachable."),
    });

    // The activated signal comes from a user's choice and not from setCurrentIndex, so render can
    // move the selection without writing back to the model. The lambda holds this section, which
    // must live as long as the picker and the context both do.
    QObject::connect(interface_, &QComboBox::activated, &context, [this](int index) { chooseInterface(model_, *interface_, index); });
    // The clicked signal is used rather than toggled because setChecked in render would emit
    // toggled and feed the shown state back as input.
    QObject::connect(fallsBack_, &QCheckBox::clicked, &model_, &ProxyFormModel::setFallsBackToDefault);
    QObject::connect(dns_, &QCheckBox::clicked, &model_, &ProxyFormModel::setDNSFollowsInterface);
    QObject::connect(private_, &QCheckBox::clicked, &model_, &ProxyFormModel::setCanReachPrivateNetwork);
}

void ProxyFormDirectSection::render() {
    const ProxyFormState& s = model_.state();
    texts_.show();
    showInterfaceChoice(*interface_, shownChoices_, s, "Select Interface\u2026");
    // A red outline until an interface is chosen.
    interface_->setStyleSheet(model_.lacksDirectInterface() ? QStringLiteral("QComboBox { border: 1px solid rgba(255, 69, 58, 153); "
                                                                             "border-radius: 6px; padding: 2px 6px; }")
                                                            : QString());
    notice_->showNote(model_.directInterfaceNotice());
    // The check box's parent is the row, so hiding it takes along whatever else sits in that row.
    QWidget* fallBackRow = fallsBack_->parentWidget();
    // Equal values mean a mismatch: hidden while it should show, or shown while it should not.
    // Otherwise the visibility is left alone.
    if (fallBackRow->isHidden() == model_.showsDirectFallBack()) fallBackRow->setVisible(model_.showsDirectFallBack());
    // Without a chosen interface there is nothing to fall back from, and the box is shown off.
    fallsBack_->setChecked(s.outboundInterface && s.outboundInterface->fallsBackToDefault);
    dns_->setChecked(s.dnsFollowsInterface);
    private_->setChecked(s.canReachPrivateNetwork);
}

void showInterfaceChoice(QComboBox& picker, std::optional<std::vector<OutboundInterfaceChoice>>& shown, const ProxyFormState& state,
                         const char* emptyChoice) {
    // An empty record forces a fill even when the choices are the same, which is how forgetChoices
    // gets the texts into a new language.
    if (!shown || *shown != state.interfaceChoices) {
        OutboundInterfacePicker::fill(picker, AppLanguage::localizedForCurrentChoice(emptyChoice), state.interfaceChoices);
        shown = state.interfaceChoices;
    }
    // Index 0 is the empty choice. A chosen name that is not among the items gives -1, which the
    // max below turns into 0, so the picker then shows the empty choice.
    const int chosen = state.outboundInterface ? picker.findData(QString::fromStdString(state.outboundInterface->name)) : 0;
    if (picker.currentIndex() != std::max(0, chosen)) picker.setCurrentIndex(std::max(0, chosen));
}

void chooseInterface(ProxyFormModel& model, QComboBox& picker, int index) {
    // An item without data, or an index outside the list, gives an invalid value, which reaches
    // the model as no interface.
    const QVariant name = picker.itemData(index);
    model.chooseInterface(name.isValid() ? std::optional<std::string>(name.toString().toStdString()) : std::nullopt);
}

// ---- The type picker ----

const char* proxyTypeSymbol(ProxyType type) {
    // The switch has no default, so a compiler can warn when a new proxy type lacks a mark.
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
    // Reached for a value outside the listed types, which then gets the same mark as SOCKS5.
    return "network";
}

// ---- The alerts ----

namespace {

// The host-key alerts' "Save Anyway": their one accepting button.
QAbstractButton* saveAnywayButton(QMessageBox& box) {
    // The first accepting button is taken, so a second one in that box would go unnoticed.
    for (QAbstractButton* button : box.buttons()) {
        if (box.buttonRole(button) == QMessageBox::AcceptRole) return button;
    }
    return nullptr;
}

QString pfAlertText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

} // namespace

// The saveAnyway pointer is null for an alert with a lone OK button, so the caller has to test it
// before connecting.
ProxyFormAlertBox makeProxyFormAlert(const ProxyFormModel::Alert& alert, QWidget* parent) {
    using Kind = ProxyFormModel::Alert::Kind;
    QMessageBox* box = nullptr;
    QAbstractButton* saveAnyway = nullptr;
    if (alert.kind == Kind::hostKeyMismatch || alert.kind == Kind::hostKeyUnavailable) {
        box = HostKeyAlerts::make(alert.title, alert.text, AppLanguage::currentChoice(), parent);
        saveAnyway = saveAnywayButton(*box);
    } else {
        // Outside text (a server's error, a parse error) is shown as it is, never read as markup.
        std::vector<AlertButton> buttons{{pfAlertText("OK")}};
        std::optional<std::size_t> onReturn;
        if (alert.offersSaveAnyway) {
            // The order counts: button 0 is fetched below as the accepting one, and onReturn names
            // Cancel by its index, 1. Moving a button means changing both.
            buttons = {{pfAlertText("Save Anyway")}, {pfAlertText("Cancel"), AlertButtonKind::cancel}};
            // Saving over a failed check is the risky answer: only a deliberate press takes it.
            onReturn = 1;
        }
        AppAlert* made = makeAlert({QMessageBox::Warning, alert.title, alert.text, buttons, onReturn}, parent);
        if (alert.offersSaveAnyway) saveAnyway = made->button(0);
        box = made;
    }
    // Closing the box deletes it and its buttons, so neither returned pointer may be used after
    // that.
    box->setAttribute(Qt::WA_DeleteOnClose);
    return {box, saveAnyway};
}

} // namespace muvelo
