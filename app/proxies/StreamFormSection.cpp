/*
 * Builds the two form cards for stream proxies: the transport card of Trojan, VMess and VLESS, and
 * the REALITY card that joins it when that security is chosen. The first card creates its rows
 * once, and show() then hides or reveals them by what rows() lists for the type and fields. Edits
 * go straight into state_.streamFields and are announced with state_.changed(); show() carries the
 * state back into the controls. The first card sets showing_ meanwhile to silence its own
 * handlers, while the REALITY card listens to signals that only a user's action sends.
 */
#include "app/proxies/StreamFormSection.h"

#include "app/proxies/MonospacedTextField.h"
#include "app/proxies/ProtocolSectionParts.h"
#include "app/proxies/ProxyFormView.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/FormTextField.h"
#include "shared/options/OptionText.h"
#include "shared/options/XHTTPSettings.h"
#include "shared/protocols/vless/VLESSEncryptionConfig.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <type_traits>

namespace muvelo {

namespace {

using optiontext::Blanks;
using StreamRow = ProxyStreamFormSection::Row;
using StreamTransport = ProxyStreamOptions::Transport;

// Takes both kinds of protection into account: VLESS without TLS or REALITY is still not flagged
// once an encryption is entered. rows() and show() both ask here, so the warning's row and its
// text appear together.
bool streamUnsecuredVLESS(ProxyType type, const ProxyStreamFormFields& fields) {
    return type == ProxyType::vless && fields.stream.security.isNone() && VLESSEncryptionConfig::isNone(fields.encryptionText);
}

// Flow is offered in two situations: TLS or REALITY directly over TCP, or VLESS encryption on any
// transport. TLS over WebSocket without encryption therefore gets no flow row, and entering an
// encryption brings it back.
bool streamKeepsFlow(const ProxyStreamFormFields& fields) {
    const bool overTCP = ProxyStreamFormFields::resolvedStream(fields).transport == StreamTransport::tcp;
    return (!fields.stream.security.isNone() && overTCP) || !VLESSEncryptionConfig::isNone(fields.encryptionText);
}

const char* streamTransportName(StreamTransport transport) {
    switch (transport) {
    case StreamTransport::tcp: return "TCP";
    case StreamTransport::webSocket: return "WebSocket";
    case StreamTransport::httpUpgrade: return "HTTP Upgrade";
    case StreamTransport::httpHeader: return "HTTP Obfuscation";
    case StreamTransport::grpc: return "gRPC";
    case StreamTransport::xhttp: return "XHTTP";
    }
    // Reached only by a value outside the cases above.
    return "";
}

// Protocol names are shown as written; the two descriptive names are texts of the app.
QString streamTransportTitle(StreamTransport transport) {
    const char* name = streamTransportName(transport);
    if (transport == StreamTransport::httpUpgrade || transport == StreamTransport::httpHeader) return psfText(name);
    return QString::fromUtf8(name);
}

// True means the text does not parse, which is when the field is outlined. The predicate changes
// nothing in the state.
bool streamExtraSettingsRefused(const QString& text) {
    const std::string value = text.toStdString();
    return std::holds_alternative<XHTTPSettings::Problem>(XHTTPSettings::parse(value));
}

// Empty or none is no encryption, which reads.
bool streamEncryptionRefused(const QString& text) {
    // The trimmed text below is a view into this string, so the string has to live until parsing
    // is done.
    const std::string value = text.toStdString();
    const std::string_view trimmed = optiontext::trimmed(value, Blanks::whitespaceAndNewlines);
    if (VLESSEncryptionConfig::isNone(trimmed)) return false;
    return std::holds_alternative<VLESSEncryptionConfig::Problem>(VLESSEncryptionConfig::parse(trimmed));
}

} // namespace

// Creates the controls and connects them; they hold no state until the first show().
ProxyStreamFormSection::ProxyStreamFormSection(ProxyFormState& state) : state_(state) { build(); }

// Shared with RealityFormSection, so both cards agree on which types have a stream.
bool ProxyStreamFormSection::carriesStream(ProxyType type) {
    return type == ProxyType::trojan || type == ProxyType::vmess || type == ProxyType::vless;
}

bool ProxyStreamFormSection::appliesTo(const ProxyFormState& state) const {
    return state.kind == ProxyDraft::Kind::proxy && carriesStream(state.type);
}

QWidget* ProxyStreamFormSection::widget() { return card_; }

// Trojan gets no unsecured choice. show() relies on this when it displays a stored none as TLS,
// since none would have no entry in the list.
std::vector<ProxyStreamFormSection::Security> ProxyStreamFormSection::securityChoices(ProxyType type) {
    if (type == ProxyType::trojan) return {Security::tls, Security::reality};
    return {Security::none, Security::tls, Security::reality};
}

std::vector<ProxyStreamFormSection::Transport> ProxyStreamFormSection::transportChoices(ProxyType type,
                                                                                        const ProxyStreamFormFields& fields) {
    std::vector<Transport> choices{Transport::tcp};
    if (!fields.stream.security.isReality()) {
        choices.push_back(Transport::webSocket);
        choices.push_back(Transport::httpUpgrade);
        if (type != ProxyType::trojan) choices.push_back(Transport::httpHeader);
    }
    choices.push_back(Transport::grpc);
    choices.push_back(Transport::xhttp);
    return choices;
}

// Lists the rows to be seen for these fields. show() looks just for membership, so where a row
// stands on the card comes from the build functions and not from the order here. For example,
// VLESS over TCP with no security and no encryption gives the warning and the encryption row, and
// no flow.
std::vector<ProxyStreamFormSection::Row> ProxyStreamFormSection::rows(ProxyType type, const ProxyStreamFormFields& fields) {
    std::vector<Row> rows;
    if (streamUnsecuredVLESS(type, fields)) rows.push_back(Row::plainVLESSWarning);
    // Goes by the resolved stream, as the transport picker in show() does, so the rows belong to
    // the transport on display.
    switch (ProxyStreamFormFields::resolvedStream(fields).transport) {
    case Transport::tcp: break;
    case Transport::webSocket: {
        rows.insert(rows.end(), {Row::path, Row::host, Row::headers, Row::earlyData});
        const auto earlyData = ProxyStreamFormFields::earlyData(fields);
        // The header's name matters only when early data is sent. With 0, or with text that is not
        // a number, its row stays away; with 2048 it appears.
        if (earlyData && *earlyData > 0) rows.push_back(Row::earlyDataHeader);
        break;
    }
    case Transport::httpUpgrade: rows.insert(rows.end(), {Row::path, Row::host, Row::headers, Row::fastOpen}); break;
    case Transport::httpHeader: rows.insert(rows.end(), {Row::path, Row::host, Row::headers}); break;
    case Transport::grpc: rows.insert(rows.end(), {Row::serviceName, Row::authority, Row::grpcMode}); break;
    case Transport::xhttp:
        rows.insert(rows.end(), {Row::path, Row::host, Row::headers, Row::xhttpMode, Row::extraSettings});
        break;
    }
    if (type == ProxyType::vless) {
        rows.push_back(Row::encryption);
        // Asked after the transport is known, because the same security offers a flow over TCP but
        // not over another transport unless there is encryption.
        if (streamKeepsFlow(fields)) rows.push_back(Row::flow);
    }
    return rows;
}

// Picks at most one message, and the order decides which: unreadable headers first, then
// unreadable early data, then the problem the form found in the draft. The first two are worked
// out from the text itself, so they show without the form reporting a problem.
std::optional<QString> ProxyStreamFormSection::sectionMessage(const ProxyStreamFormFields& fields,
                                                              const std::optional<ProxyDraft::Problem>& problem,
                                                              AppLanguage::Case language) {
    const Transport transport = ProxyStreamFormFields::resolvedStream(fields).transport;
    // Plain TCP has no settings on this card to complain about, so even a reported problem gives
    // no message here.
    if (transport == Transport::tcp) return std::nullopt;
    // gRPC shows neither headers nor early data; text left in those fields from another transport
    // must not raise a message about a row that is out of sight.
    if (transport != Transport::grpc) {
        if (!WebSocketHeader::parseLines(fields.headersText)) {
            return AppLanguage::localized("Write each header as Name: value, one per line.", language);
        }
        if (!ProxyStreamFormFields::earlyData(fields)) return AppLanguage::localized("Early data is a number of bytes.", language);
    }
    if (!problem) return std::nullopt;
    return problem->streamMessage(language);
}

std::string ProxyStreamFormSection::hostText(const ProxyStreamOptions& stream) { return stream.host.value_or(""); }

// An empty field means no host at all, not a host with an empty name. hostText() reads the missing
// host back as empty text, so the two agree in both directions.
void ProxyStreamFormSection::setHostText(ProxyStreamOptions& stream, const std::string& text) {
    if (text.empty()) stream.host.reset();
    else stream.host = text;
}

// gRPC keeps its service name in the stream's path. A path of just "/" is shown as an empty field,
// so its prompt is seen, while "GunService" or "/my/path/Tun" is shown as it is.
std::string ProxyStreamFormSection::serviceNameText(const ProxyStreamOptions& stream) {
    const std::string_view path = optiontext::trimmed(stream.path, Blanks::spacesAndTabs);
    return path == "/" ? std::string() : std::string(path);
}

std::string ProxyStreamFormSection::extraSettingsText(const ProxyStreamOptions& stream) { return stream.xhttpExtra.value_or(""); }

// Blanks and line breaks alone count as no settings. Other text is stored exactly as typed, so the
// field does not change under the user while the JSON is still incomplete.
void ProxyStreamFormSection::setExtraSettingsText(ProxyStreamOptions& stream, const std::string& text) {
    if (optiontext::trimmed(text, Blanks::whitespaceAndNewlines).empty()) stream.xhttpExtra.reset();
    else stream.xhttpExtra = text;
}

// The order sets the layout from top to bottom, with the message last. bindFields() has to come
// after the builders, because it connects to the controls they create.
void ProxyStreamFormSection::build() {
    card_ = psfCard().card;
    buildPickers();
    buildHTTPRows();
    buildGRPCRows();
    buildXHTTPRows();
    buildVLESSRows();
    ui::append(*card_, {message_ = new ProxyFormNote(card_)});
    bindFields();
}

// Remembers which widget stands for a row, so that show() can hide it, and returns the widget so
// the call can sit inside a layout list. A row built without this would stay in sight for every
// transport.
QWidget* ProxyStreamFormSection::keep(Row row, QWidget* widget) {
    rows_.emplace_back(row, widget);
    return widget;
}

// The security and transport pickers, and the warning of a VLESS stream without either security.
void ProxyStreamFormSection::buildPickers() {
    QWidget* card = card_;
    // Controls are created and stored in their members inside the list itself, so the list's order
    // is the card's order. The warning stands right under the security it speaks of. The pickers
    // stay empty until show() fills them, since their entries depend on the type.
    ui::append(*card, {
        ui::field(card, {texts_.label("Transport Security", card), texts_.name(security_ = new QComboBox(card), "Transport Security")},
                  {.help = "Use what the server is set to. TLS: the server has its own certificate, as most behind a "
                           "domain name do; the TLS options below then apply. REALITY: the server runs Xray's REALITY "
                           "and takes the TLS of another site; enter its public key and short ID below.",
                   .grows = false}),
        keep(Row::plainVLESSWarning, warning_ = new ProxyFormNote(card)),
        ui::field(card, {texts_.label("Transport", card), texts_.name(transport_ = new QComboBox(card), "Transport")},
                  {.help = "How the connection reaches the server: directly over TCP; as a WebSocket or HTTP upgrade "
                           "\u2014 the way servers behind a CDN or a web server such as Nginx are reached; for VMess and "
                           "VLESS, over TCP made to look like HTTP (HTTP Obfuscation), whose browser-like headers are "
                           "replaced by any you add; as gRPC calls sharing one HTTP/2 connection, over TLS or REALITY; or "
                           "in XHTTP's HTTP requests. Use what the server is set to.",
                   .grows = false}),
    });
}

// The rows of the transports over HTTP: WebSocket, HTTP upgrade, HTTP obfuscation and XHTTP's path,
// host and headers, WebSocket's early data and the upgrade's fast open.
void ProxyStreamFormSection::buildHTTPRows() {
    QWidget* card = card_;
    ui::Texts& texts = texts_;
    ui::append(*card, {
        keep(Row::path, ui::field(card, {texts.label("Path", card), path_ = new MonospacedTextField("Path", QStringLiteral("/"), card)})),
        keep(Row::host, ui::field(card, {texts.label("Host", card),
                                         texts.placeholder(texts.name(host_ = new QLineEdit(card), "Host"), "Same as the server name")})),
        keep(Row::headers, psfColumn(card, texts.label("Headers", card), nullptr,
                                     headers_ = new FormTextField("Headers", {}, FormTextField::Shape::linesRange(1, 4), false, false, {}, card))),
        keep(Row::earlyData,
             ui::field(card, {texts.label("Early Data", card),
                              earlyData_ = new FormTextField("Early Data", QStringLiteral("0"), FormTextField::Shape::trailingWidth(80), false,
                                                             false, {}, card)},
                       {.help = "Up to this many bytes of the first data are sent in the WebSocket request itself, "
                                "saving a round trip. Set it only if the server is set up for it (V2Ray's max early "
                                "data, or ed=\u2026 in Xray's path); 0 turns it off.",
                        .grows = false})),
        keep(Row::earlyDataHeader,
             ui::field(card, {texts.label("Early Data Header", card), texts.name(earlyDataHeader_ = new QLineEdit(card), "Early Data Header")})),
        keep(Row::fastOpen, ui::switchRow(card, texts.text(fastOpen_ = new QCheckBox(card), "Fast Open"),
                                          "Sends the first data right behind the upgrade request instead of waiting for "
                                          "the server's answer, saving a round trip. sing-box servers accept it; Xray "
                                          "servers don't.")),
    });
    // A header name is the same in every language, so it is set once here and not through texts_.
    earlyDataHeader_->setPlaceholderText(QStringLiteral("Sec-WebSocket-Protocol"));
}

// gRPC's service name, authority and mode.
void ProxyStreamFormSection::buildGRPCRows() {
    QWidget* card = card_;
    ui::Texts& texts = texts_;
    // The service name and authority have fields of their own here, but bindFields() writes them
    // to the same path and host that the HTTP rows edit.
    ui::append(*card, {
        keep(Row::serviceName,
             ui::field(card, {texts.label("Service Name", card),
                              serviceName_ = new FormTextField("Service Name", QStringLiteral("GunService"),
                                                               FormTextField::Shape::trailingWidth(180), false, false, {}, card)},
                       {.help = "The gRPC service the server is set to, such as GunService. A path of your own "
                                "starts with / and ends with the method, as /my/path/Tun. Leave it empty for "
                                "GunService.",
                        .grows = false})),
        keep(Row::authority,
             ui::field(card, {texts.label("Authority", card),
                              texts.placeholder(texts.name(authority_ = new QLineEdit(card), "Authority"), "Same as the server name")})),
        keep(Row::grpcMode, ui::field(card, {texts.label("Mode", card), texts.name(grpcMode_ = new QComboBox(card), "Mode")},
                                      {.help = "Use what the server is set to. Gun sends one piece of data in each message; Multi can "
                                               "send several.",
                                       .grows = false})),
    });
    // show() selects by position, so Gun must stay at index 0 and Multi at index 1. The attached
    // false and true are what a choice stores.
    grpcMode_->addItem(QStringLiteral("Gun"), false);
    grpcMode_->addItem(QStringLiteral("Multi"), true);
}

// XHTTP's mode and its other settings as JSON, outlined while they do not read.
void ProxyStreamFormSection::buildXHTTPRows() {
    QWidget* card = card_;
    ui::Texts& texts = texts_;
    // The mode picker gets its entries in show(), because one of them is a translated text. Extra
    // settings that do not parse are outlined but still stored.
    ui::append(*card, {
        keep(Row::xhttpMode, ui::field(card, {texts.label("Mode", card), texts.name(xhttpMode_ = new QComboBox(card), "Mode")},
                                       {.help = "How a connection's data rides XHTTP's HTTP requests; use what the server allows. "
                                                "Automatic is packet-up, or stream-one over REALITY. The HTTP version follows TLS's "
                                                "ALPN: h3 alone for HTTP/3, http/1.1 alone for HTTP/1.1, anything else HTTP/2; without "
                                                "TLS, HTTP/1.1.",
                                        .grows = false})),
        keep(Row::extraSettings,
             psfColumn(card, texts.label("Extra Settings", card),
                       "XHTTP's other settings as the share link's extra JSON \u2014 padding, the uplink's method and data, "
                       "where the session ID and sequence number go. Use what the server's administrator gives; leave it "
                       "empty for the defaults.",
                       extra_ = new FormTextField("Extra Settings", QStringLiteral("{}"), FormTextField::Shape::linesRange(1, 6), true, false,
                                                  streamExtraSettingsRefused, card))),
    });
}

// VLESS's encryption, outlined while it does not read, and its flow.
void ProxyStreamFormSection::buildVLESSRows() {
    QWidget* card = card_;
    ui::Texts& texts = texts_;
    // Both rows belong to VLESS alone: rows() adds the encryption for each VLESS proxy and the
    // flow just when streamKeepsFlow() allows it.
    ui::append(*card, {
        keep(Row::encryption,
             psfColumn(card, texts.label("Encryption", card),
                       "VLESS Encryption: paste the encryption the server's administrator gives \u2014 the client string "
                       "xray vlessenc prints, which starts with mlkem768x25519plus. With it VLESS needs no TLS, and Vision "
                       "runs on any transport. Leave it empty, or none, for no encryption.",
                       encryption_ = new FormTextField("Encryption", QStringLiteral("none"), FormTextField::Shape::linesRange(1, 4), true,
                                                       false, streamEncryptionRefused, card))),
        keep(Row::flow, ui::field(card, {texts.label("Flow", card), texts.name(flow_ = new QComboBox(card), "Flow")},
                                  {.help = "Use what the server's account is set to. Vision (xtls-rprx-vision) pads the start of each "
                                           "connection and then passes TLS traffic through as it is.",
                                   .grows = false})),
    });
}

// Every control writes into the sheet's stream fields at once and tells the sheet.
void ProxyStreamFormSection::bindFields() {
    // The handlers hold a reference into state_, so the form's state has to outlive the
    // connections made here.
    ProxyStreamFormFields& f = state_.streamFields;
    // Works for each kind of text field used here by taking textEdited from the field's own class.
    // The value is written before edited() announces it, so listeners read the new text.
    const auto onText = [this](auto* field, auto write) {
        QObject::connect(field, &std::remove_pointer_t<decltype(field)>::textEdited, card_, [this, write](const QString& text) {
            write(text.toStdString());
            edited();
        });
    };
    // activated is sent when the user picks an entry and not when code selects one, so show() can
    // refill the pickers without these handlers running. The entry's data carries the value, which
    // keeps the handlers independent of the entries' order.
    const auto onChoice = [this](QComboBox* picker, auto write) {
        QObject::connect(picker, &QComboBox::activated, card_, [this, picker, write](int index) {
            write(picker->itemData(index));
            edited();
        });
    };
    onChoice(security_, [&f](const QVariant& tag) { ProxyStreamFormFields::setSecurityChoice(f, static_cast<Security>(tag.toInt())); });
    onChoice(transport_, [&f](const QVariant& tag) { f.stream.transport = static_cast<Transport>(tag.toInt()); });
    onText(path_, [&f](std::string text) { f.stream.path = std::move(text); });
    // Host and authority are two views of one value: a host typed for WebSocket reappears as the
    // authority when the transport becomes gRPC.
    for (QLineEdit* field : {host_, authority_}) onText(field, [&f](const std::string& text) { setHostText(f.stream, text); });
    onText(earlyDataHeader_, [&f](std::string text) { f.stream.earlyDataHeaderName = std::move(text); });
    onText(headers_, [&f](std::string text) { f.headersText = std::move(text); });
    onText(earlyData_, [&f](std::string text) { f.earlyDataText = std::move(text); });
    // Writes the same path as the Path row. Switching from gRPC to WebSocket therefore shows the
    // service name there as the path.
    onText(serviceName_, [&f](std::string text) { f.stream.path = std::move(text); });
    onText(extra_, [&f](const std::string& text) { setExtraSettingsText(f.stream, text); });
    onText(encryption_, [&f](std::string text) { f.encryptionText = std::move(text); });
    // The switch also moves when the section shows the fields: only a user's toggle is an edit.
    QObject::connect(fastOpen_, &QCheckBox::toggled, card_, [this, &f](bool on) {
        if (showing_) return;
        f.stream.fastOpen = on;
        edited();
    });
    onChoice(grpcMode_, [&f](const QVariant& tag) { f.stream.grpcMultiMode = tag.toBool(); });
    onChoice(xhttpMode_, [&f](const QVariant& tag) { f.stream.xhttpMode = static_cast<XHTTPMode>(tag.toInt()); });
    onChoice(flow_, [&f](const QVariant& tag) { f.flow = static_cast<VLESSFlow>(tag.toInt()); });
}

// Stays silent while show() fills the controls; announcing then could lead straight back into
// show().
void ProxyStreamFormSection::edited() {
    if (showing_) return;
    emit state_.changed();
}

// Null for a row that was not passed to keep(), which showsRow() reports as not shown.
QWidget* ProxyStreamFormSection::rowWidget(Row row) const {
    for (const auto& [r, widget] : rows_) {
        if (r == row) return widget;
    }
    return nullptr;
}

bool ProxyStreamFormSection::showsRow(Row row) const {
    QWidget* widget = rowWidget(row);
    // Asks whether the row itself was hidden. isVisible() would also be false while the form
    // around it is not on screen.
    return widget && !widget->isHidden();
}

QString ProxyStreamFormSection::messageText() const { return message_->text(); }

// Copies the state into the controls, then settles which rows, warning and message are seen. It
// reads the given state and stores nothing in it, so it can be repeated after each change.
void ProxyStreamFormSection::show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) {
    showing_ = true;
    const AppLanguage::Case language = AppLanguage::currentChoice();
    const ProxyStreamFormFields& f = state.streamFields;
    // Used for the transport shown; the remaining controls take the fields as entered, so a value
    // that does not apply at the moment is not lost.
    const ProxyStreamOptions resolved = ProxyStreamFormFields::resolvedStream(f);
    texts_.show();

    // A Trojan stream is never unsecured: the none of a new proxy's fields is saved as TLS.
    Security shownSecurity = ProxyStreamFormFields::securityChoice(f);
    if (state.type == ProxyType::trojan && shownSecurity == Security::none) shownSecurity = Security::tls;
    // Filled anew each time, because both the entries and their language can change between calls.
    // The values are the enum numbers that the handlers in bindFields() turn back.
    psfFillPicker(*security_, [&] {
        std::vector<std::pair<QString, int>> items;
        for (Security choice : securityChoices(state.type)) {
            const QString title = choice == Security::none ? psfText("None")
                                  : choice == Security::tls ? QStringLiteral("TLS")
                                                            : QStringLiteral("REALITY");
            items.emplace_back(title, static_cast<int>(choice));
        }
        return items;
    }(), static_cast<int>(shownSecurity));
    // The entries depend on the security as well as the type, so choosing REALITY shortens this
    // list at the next show().
    psfFillPicker(*transport_, [&] {
        std::vector<std::pair<QString, int>> items;
        for (Transport choice : transportChoices(state.type, f)) items.emplace_back(streamTransportTitle(choice), static_cast<int>(choice));
        return items;
    }(), static_cast<int>(resolved.transport));
    psfFillPicker(*xhttpMode_,
               {{psfText("Automatic"), static_cast<int>(XHTTPMode::auto_)},
                {QStringLiteral("packet-up"), static_cast<int>(XHTTPMode::packetUp)},
                {QStringLiteral("stream-up"), static_cast<int>(XHTTPMode::streamUp)},
                {QStringLiteral("stream-one"), static_cast<int>(XHTTPMode::streamOne)}},
               static_cast<int>(f.stream.xhttpMode));
    grpcMode_->setCurrentIndex(f.stream.grpcMultiMode ? 1 : 0);
    psfFillPicker(*flow_, {{psfText("None"), static_cast<int>(VLESSFlow::none)}, {QStringLiteral("Vision"), static_cast<int>(VLESSFlow::vision)}},
               static_cast<int>(f.flow));

    // The same stored path feeds this field and the service name below. With "/" this one shows
    // "/" and the service name is empty.
    path_->show(f.stream.path);
    psfShowText(*host_, hostText(f.stream));
    // Filled from the host as well, so the two fields cannot drift apart.
    psfShowText(*authority_, hostText(f.stream));
    psfShowText(*earlyDataHeader_, f.stream.earlyDataHeaderName);
    headers_->setText(QString::fromStdString(f.headersText));
    psfSetPrompt(*headers_, psfText("Name: value, one per line"));
    earlyData_->setText(QString::fromStdString(f.earlyDataText));
    serviceName_->setText(QString::fromStdString(serviceNameText(f.stream)));
    extra_->setText(QString::fromStdString(extraSettingsText(f.stream)));
    encryption_->setText(QString::fromStdString(f.encryptionText));
    // This sends toggled when the value differs, which is why that handler checks showing_ first.
    fastOpen_->setChecked(f.stream.fastOpen);

    const std::vector<Row> shown = rows(state.type, f);
    for (const auto& [row, widget] : rows_) {
        const bool visible = std::find(shown.begin(), shown.end(), row) != shown.end();
        // Equal values mean the row is in the wrong state: hidden though it should be seen, or
        // seen though it should be hidden. Rows already right are left alone, which spares the
        // layout needless work.
        if (widget->isHidden() == visible) widget->setVisible(visible);
    }
    // The same test that puts the warning's row into rows(), so a visible row is never empty.
    if (streamUnsecuredVLESS(state.type, f)) {
        warning_->showNote("exclamationmark.triangle.fill",
                           psfText("Without TLS, VLESS sends your traffic and its UUID unencrypted."), ProxyFormNote::Tone::red);
    } else {
        warning_->clear();
    }
    if (auto message = sectionMessage(f, problem, language)) {
        message_->showNote("exclamationmark.circle", *message, ProxyFormNote::Tone::orange);
    } else {
        message_->clear();
    }
    // Must be reached on each call: as long as the flag is set, edited() swallows the user's
    // changes.
    showing_ = false;
}

// ---- REALITY ----

RealityFormSection::RealityFormSection(ProxyFormState& state) : state_(state) {
    // The card's texts that depend on the language are set in show(); what is fixed here are the
    // title, the fingerprint's entry and the help texts.
    PsfCard section = psfCard();
    card_ = section.card;
    header_ = new QLabel(QStringLiteral("REALITY"), card_);
    header_->setFont(psfHeaderFont());
    section.rows->addWidget(header_);
    serverNameLabel_ = new QLabel(card_);
    serverName_ = new QLineEdit(card_);
    section.rows->addWidget(psfRow(card_, serverNameLabel_, serverName_));
    publicKeyLabel_ = new QLabel(card_);
    publicKey_ = new MonospacedTextField("Public Key", {}, card_);
    section.rows->addWidget(psfRow(card_, publicKeyLabel_, publicKey_));
    shortIDLabel_ = new QLabel(card_);
    shortID_ = new MonospacedTextField("Short ID", {}, card_);
    section.rows->addWidget(psfRow(card_, shortIDLabel_, shortID_));
    fingerprintLabel_ = new QLabel(card_);
    fingerprint_ = new QComboBox(card_);
    // The picker has a single entry, so there is no choice to store and no handler below for it.
    fingerprint_->addItem(QStringLiteral("Chrome"), static_cast<int>(RealityFingerprint::chrome));
    section.rows->addWidget(psfRow(card_, fingerprintLabel_, fingerprint_,
                                       "The browser whose TLS the connection looks like. Muvelo looks like the current Chrome; "
                                       "the server does not check it.",
                                       false));
    postQuantum_ = new QCheckBox(card_);
    section.rows->addWidget(psfSwitchRow(card_, postQuantum_,
                                             "On: the connection offers X25519MLKEM768, as Chrome does, and current Xray "
                                             "servers require it. Turn it off only for a REALITY server from before May "
                                             "2025 that does not connect with it on."));
    message_ = new ProxyFormNote(card_);
    section.rows->addWidget(message_);

    // A reference into the form's state, held by the handlers below, so the state has to outlive
    // them.
    ProxyDraft::RealityFields& r = state_.streamFields.reality;
    // textEdited follows typing and not setText(), and clicked further down does not follow
    // setChecked(). That is why show() can fill this card without a flag to silence the handlers.
    QObject::connect(serverName_, &QLineEdit::textEdited, card_, [this, &r](const QString& text) {
        r.serverName = text.toStdString();
        emit state_.changed();
    });
    QObject::connect(publicKey_, &QLineEdit::textEdited, card_, [this, &r](const QString& text) {
        r.publicKey = text.toStdString();
        emit state_.changed();
    });
    QObject::connect(shortID_, &QLineEdit::textEdited, card_, [this, &r](const QString& text) {
        r.shortID = text.toStdString();
        emit state_.changed();
    });
    QObject::connect(postQuantum_, &QCheckBox::clicked, card_, [this, &r](bool on) {
        r.postQuantum = on;
        emit state_.changed();
    });
}

// REALITY may still be set in the fields after the user moves to a type without a stream, so the
// type is checked along with the security.
bool RealityFormSection::appliesTo(const ProxyFormState& state) const {
    return state.kind == ProxyDraft::Kind::proxy && ProxyStreamFormSection::carriesStream(state.type) &&
           state.streamFields.stream.security.isReality();
}

QWidget* RealityFormSection::widget() { return card_; }

// Shows the server's address as the value an empty field stands for. It is a prompt only: the
// stored server name stays empty, so the prompt follows when the address changes.
QString RealityFormSection::serverNamePrompt(const std::string& host, AppLanguage::Case language) {
    if (host.empty()) return AppLanguage::localized("Same as the server address", language);
    return QString::fromStdString(host);
}

QString RealityFormSection::messageText() const { return message_->text(); }

void RealityFormSection::show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) {
    const AppLanguage::Case language = AppLanguage::currentChoice();
    const ProxyDraft::RealityFields& r = state.streamFields.reality;
    serverNameLabel_->setText(psfText("Server Name (SNI)"));
    serverName_->setAccessibleName(psfText("Server Name (SNI)"));
    serverName_->setPlaceholderText(serverNamePrompt(state.host, language));
    psfShowText(*serverName_, r.serverName);
    publicKeyLabel_->setText(psfText("Public Key"));
    publicKey_->setPlaceholderText(psfText("As xray x25519 prints it"));
    publicKey_->show(r.publicKey);
    shortIDLabel_->setText(psfText("Short ID"));
    shortID_->setPlaceholderText(psfText("Optional"));
    shortID_->show(r.shortID);
    fingerprintLabel_->setText(psfText("Fingerprint"));
    fingerprint_->setAccessibleName(psfText("Fingerprint"));
    postQuantum_->setText(psfText("Post-Quantum Key Exchange"));
    postQuantum_->setChecked(r.postQuantum);
    // A problem may have no message for this card. The note is then cleared, so a message from an
    // earlier problem does not linger.
    std::optional<QString> message = problem ? problem->realityMessage(language) : std::nullopt;
    if (message) message_->showNote("exclamationmark.circle", *message, ProxyFormNote::Tone::orange);
    else message_->clear();
}

} // namespace muvelo
