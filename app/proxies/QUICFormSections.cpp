/*
 * Builds the form cards for three proxy types and keeps their controls in step with one shared
 * form state. Edits flow one way: a control's signal handler writes the typed text or chosen value
 * into the state, then emits changed(). Values flow back through show(), which retranslates
 * labels, refills the controls from the state, hides rows that do not apply and puts the current
 * problem on the card's last line. The controls are created and connected in the constructors, so
 * show() can count on them. The port and interval rows hold references into the state, which
 * therefore has to outlive the widgets.
 */
#include "app/proxies/QUICFormSections.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/Style.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace muvelo {

namespace {

constexpr int quicNoObfuscation = -1;

// Both parts have to match: with the type at tuic but a kind other than proxy, the TUIC card does
// not apply either.
bool quicShows(const ProxyFormState& state, ProxyType type) {
    return state.kind == ProxyDraft::Kind::proxy && state.type == type;
}

} // namespace

// ---- Port hopping ----

PortHoppingRows::PortHoppingRows(ProxyFormState& state, std::string& ports, std::string& hopInterval, QWidget* parent)
    : QWidget(parent), state_(state), portsText_(ports), intervalText_(hopInterval) {
    // The two texts are kept as references and written in place, so an edit here lands directly in
    // the fields of whichever section made these rows.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    portsLabel_ = new sectionkit::KeyedLabel("Port Hopping", this);
    ports_ = new FormTextField("Port Hopping", QStringLiteral("20000-20100"), FormTextField::Shape::trailingWidth(180), true,
                               false, {}, this);
    layout->addWidget(sectionkit::row(this, portsLabel_, ports_,
                                      "The server's ports to hop between, such as 443,20000-20100: the connection moves "
                                      "to another one every interval, which makes it harder to throttle. Leave it empty "
                                      "to use the port above. The server must be set up for it."));
    intervalLabel_ = new sectionkit::KeyedLabel("Hop Interval", this);
    interval_ = new FormTextField("Hop Interval", QStringLiteral("30"), FormTextField::Shape::trailingWidth(80), false, false,
                                  {}, this);
    // The row is kept as a member so that showTexts() can hide label, field and hint together.
    intervalRow_ = sectionkit::row(this, intervalLabel_, interval_,
                                   "Seconds between hops, at least 5. A range such as 15-30 waits a random time within "
                                   "it each hop.");
    layout->addWidget(intervalRow_);
    // The text is stored before changed() is emitted, so a listener that reads the state already
    // finds the new value.
    QObject::connect(ports_, &FormTextField::textEdited, this, [this](const QString& text) {
        portsText_ = text.toStdString();
        emit state_.changed();
    });
    QObject::connect(interval_, &FormTextField::textEdited, this, [this](const QString& text) {
        intervalText_ = text.toStdString();
        emit state_.changed();
    });
}

// Reads the texts through the references bound at construction, so it needs no state argument. The
// interval row's visibility follows the ports text, which is why the handler of the ports field
// has to report its edits too.
void PortHoppingRows::showTexts() {
    portsLabel_->retranslate();
    intervalLabel_->retranslate();
    sectionkit::showText(*ports_, portsText_);
    sectionkit::showText(*interval_, intervalText_);
    // Hiding the row keeps its text.
    sectionkit::setShown(intervalRow_, showsHopInterval(portsText_));
}

// ---- Hysteria2 ----

Hysteria2FormSection::Hysteria2FormSection(ProxyFormState& state) : state_(state) {
    // The card comes first because the rows, fields and labels made below take it as their parent.
    card_ = new sectionkit::SectionCard("Hysteria2", false);
    auto& fields = state_.hysteria2Fields;
    // A braced list is evaluated from left to right, so the members assigned inside it are set in
    // the order written. The password field stands for its own row: passwordRow_ and password_
    // point to the same widget.
    ui::append(*card_, {
        hopping_ = new PortHoppingRows(state_, fields.fields.ports, fields.fields.hopInterval, card_),
        buildObfuscationRow(),
        // A titled field: its title is its placeholder.
        passwordRow_ = password_ = new FormTextField("Obfuscation Password", sectionkit::text("Obfuscation Password"),
                                                     FormTextField::Shape::lineMaxWidth(400), false, true, {}, card_),
        packetRow_ = buildPacketSizeRow(),
        buildDownloadRow(),
        problem_ = new ProxyFormNote(card_),
    });
    // Has to follow the list above, which creates the picker and the fields that are connected
    // here.
    bindFields();
}

// Registers the label in labels_ as well as making it, so that show() can retranslate the
// builders' labels in one loop.
sectionkit::KeyedLabel* Hysteria2FormSection::label(const char* key) {
    auto* shown = new sectionkit::KeyedLabel(key, card_);
    labels_.push_back(shown);
    return shown;
}

QWidget* Hysteria2FormSection::buildObfuscationRow() {
    obfuscation_ = sectionkit::picker(card_);
    // Added without text because show() writes the translated "None" into index 0. This entry
    // therefore has to stay first; the others are found by their item data.
    obfuscation_->addItem(QString(), quicNoObfuscation);
    obfuscation_->addItem("Salamander", static_cast<int>(Hysteria2Obfuscation::Kind::salamander));
    obfuscation_->addItem("Gecko", static_cast<int>(Hysteria2Obfuscation::Kind::gecko));
    return sectionkit::row(card_, label("Obfuscation"), obfuscation_,
                           "Hides that the traffic is QUIC. Use what the server is set to, with its password: a wrong one "
                           "looks just like a server that does not answer.");
}

// Gecko's two sizes, a dash between them.
QWidget* Hysteria2FormSection::buildPacketSizeRow() {
    // The placeholders repeat the defaults named in the hint below, so the two have to be changed
    // together.
    QWidget* sizes = ui::rowWidget(card_, {
        minimum_ = new FormTextField("Minimum Packet Size", QStringLiteral("512"), FormTextField::Shape::trailingWidth(70), false, false, {},
                                     card_),
        new QLabel(QStringLiteral("\u2013"), card_),
        maximum_ = new FormTextField("Maximum Packet Size", QStringLiteral("1200"), FormTextField::Shape::trailingWidth(70), false, false, {},
                                     card_),
    }, 6);
    return sectionkit::row(card_, label("Packet Size"), sizes,
                           "Gecko pads the handshake's pieces to a size between these two, in bytes. Leave them empty for 512 "
                           "and 1200.");
}

QWidget* Hysteria2FormSection::buildDownloadRow() {
    auto* unit = new QLabel(QStringLiteral("Mbps"), card_);
    style::followTextColor(*unit, style::secondaryText);
    QWidget* download = ui::rowWidget(card_, {
        download_ = new FormTextField("Download Bandwidth", sectionkit::text("Optional"), FormTextField::Shape::trailingWidth(80), false,
                                      false, {}, card_),
        unit,
    }, 6);
    return sectionkit::row(card_, label("Download Bandwidth"), download,
                           "Your download speed in Mbps. The server then sends at that rate and keeps it up through losses "
                           "(Hysteria's Brutal). Set it a little below your real speed, or leave it empty to let the server "
                           "pace itself.");
}

void Hysteria2FormSection::bindFields() {
    // QComboBox emits activated when the user picks an item, not when code changes the index, so
    // show() can select an entry without reporting an edit.
    QObject::connect(obfuscation_, &QComboBox::activated, card_, [this](int index) {
        const int value = obfuscation_->itemData(index).toInt();
        auto& f = state_.hysteria2Fields.fields;
        if (value == quicNoObfuscation) {
            // Clears the choice and leaves the password and packet size texts alone, so they are
            // back when a kind is picked again.
            f.obfuscation.reset();
        } else {
            f.obfuscation = static_cast<Hysteria2Obfuscation::Kind>(value);
        }
        emit state_.changed();
    });
    // The inner lambda copies the target pointer, so it stays usable after bindFields() returns.
    // The pointer leads into state_.hysteria2Fields, which may be assigned to but must stay at the
    // same address.
    auto bind = [this](FormTextField* field, std::string* target) {
        QObject::connect(field, &FormTextField::textEdited, card_, [this, target](const QString& text) {
            *target = text.toStdString();
            emit state_.changed();
        });
    };
    auto& fields = state_.hysteria2Fields;
    bind(password_, &fields.fields.obfuscationPassword);
    // Sizes and bandwidth are held as typed text, so a half-typed "12" on the way to "1200" is
    // stored as it stands.
    bind(minimum_, &fields.minimumPacketText);
    bind(maximum_, &fields.maximumPacketText);
    bind(download_, &fields.downloadText);
}

bool Hysteria2FormSection::appliesTo(const ProxyFormState& state) const { return quicShows(state, ProxyType::hysteria2); }

// The port hopping rows read the state given to the constructor, while the rest reads the
// argument, so both have to be the same object for the card to agree with itself.
void Hysteria2FormSection::show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) {
    const Hysteria2FormFields& f = state.hysteria2Fields;
    for (auto* l : labels_) l->retranslate();
    hopping_->showTexts();
    obfuscation_->setItemText(0, sectionkit::text("None"));
    obfuscation_->setAccessibleName(sectionkit::text("Obfuscation"));
    sectionkit::select(*obfuscation_, f.fields.obfuscation ? static_cast<int>(*f.fields.obfuscation) : quicNoObfuscation);
    // Another choice hides rows and clears nothing.
    sectionkit::setShown(passwordRow_, f.fields.obfuscation.has_value());
    // An empty optional compares unequal to gecko. None thus hides both rows, Salamander shows the
    // password alone, and Gecko shows the password and the packet sizes.
    sectionkit::setShown(packetRow_, f.fields.obfuscation == Hysteria2Obfuscation::Kind::gecko);
    sectionkit::showText(*password_, f.fields.obfuscationPassword);
    sectionkit::showText(*minimum_, f.minimumPacketText);
    sectionkit::showText(*maximum_, f.maximumPacketText);
    sectionkit::showText(*download_, f.downloadText);
    sectionkit::showProblem(*problem_, hysteria2SectionMessage(f, problem, AppLanguage::currentChoice()));
}

// ---- TUIC ----

TUICFormSection::TUICFormSection(ProxyFormState& state) : state_(state) {
    card_ = new sectionkit::SectionCard("TUIC", false);
    relayLabel_ = new sectionkit::KeyedLabel("UDP Relay Mode", card_);
    relay_ = sectionkit::picker(card_);
    // The relay mode is a plain value, not an optional, so this picker needs no "None" entry or
    // marker number.
    relay_->addItem("native", static_cast<int>(TUICOptions::UDPRelayMode::native));
    relay_->addItem("quic", static_cast<int>(TUICOptions::UDPRelayMode::quic));
    card_->add(sectionkit::row(card_, relayLabel_, relay_,
                               "How UDP travels to the server. Native: in QUIC datagrams, as UDP itself goes. QUIC: each "
                               "datagram on a stream of its own, so none is lost, at some extra cost. Use what the "
                               "server's provider says; native when unsure."));
    // Bound to TUIC's own pair of texts, so ports typed here do not appear on the Hysteria2 or
    // MASQUE card.
    hopping_ = new PortHoppingRows(state_, state_.tuicFields.ports, state_.tuicFields.hopInterval, card_);
    card_->add(hopping_);
    problem_ = new ProxyFormNote(card_);
    card_->add(problem_);
    QObject::connect(relay_, &QComboBox::activated, card_, [this](int index) {
        state_.tuicFields.udpRelayMode = static_cast<TUICOptions::UDPRelayMode>(relay_->itemData(index).toInt());
        emit state_.changed();
    });
}

bool TUICFormSection::appliesTo(const ProxyFormState& state) const { return quicShows(state, ProxyType::tuic); }

void TUICFormSection::show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) {
    relayLabel_->retranslate();
    relay_->setAccessibleName(sectionkit::text("UDP Relay Mode"));
    sectionkit::select(*relay_, static_cast<int>(state.tuicFields.udpRelayMode));
    hopping_->showTexts();
    sectionkit::showProblem(*problem_, portHoppingSectionMessage(problem, AppLanguage::currentChoice()));
}

// ---- MASQUE ----

MASQUEFormSection::MASQUEFormSection(ProxyFormState& state) {
    card_ = new sectionkit::SectionCard("MASQUE", false);
    hopping_ = new PortHoppingRows(state, state.masqueFields.ports, state.masqueFields.hopInterval, card_);
    card_->add(hopping_);
    problem_ = new ProxyFormNote(card_);
    card_->add(problem_);
}

bool MASQUEFormSection::appliesTo(const ProxyFormState& state) const { return quicShows(state, ProxyType::masque); }

// The state argument is unused because the rows read their texts through their own references.
void MASQUEFormSection::show(const ProxyFormState&, const std::optional<ProxyDraft::Problem>& problem) {
    hopping_->showTexts();
    sectionkit::showProblem(*problem_, portHoppingSectionMessage(problem, AppLanguage::currentChoice()));
}

} // namespace muvelo
