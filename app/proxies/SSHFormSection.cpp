/*
 * Builds the SSH card of the proxy form and keeps it in step with the form's state in both
 * directions. Edits are written to state_.sshFields and announced through changed(), while show()
 * copies the state back into the widgets with showing_ set, so that filling them announces
 * nothing. A host key can also come from the server: fetchHostKey() starts a task that ends in
 * fetched() or failed(), and a fetched key becomes a pin only once it is trusted in the sheet that
 * presentTrust() opens.
 */
#include "app/proxies/SSHFormSection.h"

#include "app/entities/SSHHostKeyText.h"
#include "app/proxies/KeyMaterialSummaries.h"
#include "app/proxies/LatencyFailureMessage.h"
#include "app/proxies/ProtocolSectionParts.h"
#include "app/proxies/ProxyFormView.h"
#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"
#include "app/proxies/keys/PrivateKeyReader.h"
#include "app/shell/MainActor.h"
#include "app/uikit/FormTextField.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/Style.h"
#include "shared/options/OptionText.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace muvelo {

namespace {

// Reads the language at each call, so a problem described after a language change comes out in the
// new language.
std::optional<QString> sshKeyProblemText(const KeyImportProblem& problem) {
    return describeSSHKeyProblem(problem, AppLanguage::currentChoice());
}

} // namespace

// Creates the widgets once, in the order they stand on the card. The host key title, the fetch
// button and the switch get no text here: show() sets it in the current language.
SSHFormSection::SSHFormSection(ProxyFormState& state, SSHHostKeyFetcher& fetcher, KeyFileChooser& files,
                               asio::any_io_executor background, std::optional<std::string> sshFolder)
    : state_(state), fetcher_(fetcher) {
    PsfCard section = psfCard();
    card_ = section.card;
    header_ = new QLabel(QStringLiteral("SSH"), card_);
    header_->setFont(psfHeaderFont());
    section.rows->addWidget(header_);

    KeyMaterialField::Setup setup;
    setup.title = "Private Key";
    setup.help = "The key Muvelo logs in with, instead of the password or besides it: an OpenSSH, PEM or PKCS#8 private key, "
                 "such as ~/.ssh/id_ed25519. A key under a passphrase is opened once with it; Muvelo keeps the opened key, not "
                 "the passphrase.";
    setup.passphraseTitle = "Passphrase";
    setup.describe = &sshKeyProblemText;
    setup.folder = std::move(sshFolder);
    setup.takesSeveralFiles = false;
    // Key changes come back through applyKeyChange(); the import itself then belongs to the field
    // it is moved into.
    auto import = std::make_unique<KeyMaterialImport>(sshPrivateKeyReader(), std::move(background),
                                                      [this](const KeyMaterialField::Change& change) { applyKeyChange(change); });
    privateKey_ = new KeyMaterialField(std::move(setup), files, std::move(import), card_);
    section.rows->addWidget(privateKey_);

    auto* block = new QWidget(card_);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* headerRow = new QHBoxLayout();
    headerRow->setSpacing(6);
    hostKeysTitle_ = new QLabel(block);
    headerRow->addWidget(hostKeysTitle_);
    headerRow->addWidget(HelpGlyph::explaining(
        "Muvelo connects only to a server that presents one of these host keys: a whole public key line, such as the "
        "server's /etc/ssh/ssh_host_ed25519_key.pub or a line of known_hosts, or a SHA256: fingerprint as ssh-keygen -l "
        "prints it. Fetch Host Key asks the server for its key, for you to check and trust.",
        block));
    headerRow->addSpacing(8);
    headerRow->addStretch(1);
    progress_ = new QLabel(QStringLiteral("\u2026"), block);
    headerRow->addWidget(progress_);
    fetch_ = new QPushButton(block);
    // In a dialog, Qt lets Return press an auto-default button, so without this Return in a text
    // field could start a fetch.
    fetch_->setAutoDefault(false);
    headerRow->addWidget(fetch_);
    column->addLayout(headerRow);
    // Malformed text is not held back: the handler below stores what is typed, and this predicate
    // merely tells the field that the text does not read.
    hostKeys_ = new FormTextField("Host Keys", {}, FormTextField::Shape::linesRange(2, 6), true, false,
                                  [](const QString& text) { return ProxyDraft::SSHFields::hasMalformedHostKeys(text.toStdString()); },
                                  block);
    column->addWidget(hostKeys_);
    status_ = new ProxyFormNote(block);
    column->addWidget(status_);
    section.rows->addWidget(block);

    dontVerify_ = new QCheckBox(card_);
    section.rows->addWidget(dontVerify_);
    switchNote_ = new ProxyFormNote(card_);
    switchNote_->setObjectName(QStringLiteral("ssh.hostKeySwitchNote"));
    section.rows->addWidget(switchNote_);

    QObject::connect(fetch_, &QPushButton::clicked, card_, [this] { fetchHostKey(); });
    QObject::connect(hostKeys_, &FormTextField::textEdited, card_, [this](const QString& text) {
        state_.sshFields.hostKeys = text.toStdString();
        changed();
    });
    // clicked comes from the user and not from setChecked(), so show() can set the switch without
    // running this handler.
    QObject::connect(dontVerify_, &QCheckBox::clicked, card_, [this](bool on) {
        state_.sshFields.acceptsAnyHostKey = on;
        changed();
        // show() gives the note its text, so the change is announced before the form scrolls to
        // it.
        if (on) revealSwitchNote();
    });
}

// The task holds its own reference to the flag, so it can still read it after the section is gone.
// It finds false there and returns before it touches a member.
SSHFormSection::~SSHFormSection() {
    *alive_ = false;
    // A fetch still running is cancelled, which closes its connection.
    if (fetchTask_) fetchTask_->cancel();
}

bool SSHFormSection::appliesTo(const ProxyFormState& state) const {
    return state.kind == ProxyDraft::Kind::proxy && state.type == ProxyType::ssh;
}

QWidget* SSHFormSection::widget() { return card_; }

std::optional<ProxyTransportEndpoint> SSHFormSection::server(const ProxyFormState& state) {
    const ProxyDraft draft = state.currentDraft();
    // A host of blanks and line breaks alone counts as no host. The port check lets 1 and 65535
    // through and stops 0 and 65536, so no endpoint is built from an unusable address.
    if (optiontext::trimmed(draft.host, optiontext::Blanks::whitespaceAndNewlines).empty()) return std::nullopt;
    if (draft.port < 1 || draft.port > 65535) return std::nullopt;
    return draft.transportEndpoint();
}

// Keeps the key and its problem exclusive: whichever case arrives, at most one of the two is set
// afterwards, which is what show() passes on to the key field.
void SSHFormSection::applyKeyChange(const KeyMaterialField::Change& change) {
    ProxyDraft::SSHFields& fields = state_.sshFields;
    switch (change.kind) {
    case KeyMaterialField::Change::Case::imported:
        fields.privateKey = change.material;
        fields.keyProblem.reset();
        break;
    // A refused import also drops a key held before, so the form never shows a problem while the
    // old key would still be saved.
    case KeyMaterialField::Change::Case::refused:
        fields.privateKey.reset();
        fields.keyProblem = change.problem;
        break;
    case KeyMaterialField::Change::Case::cleared:
        fields.privateKey.reset();
        fields.keyProblem.reset();
        break;
    }
    changed();
}

void SSHFormSection::fetchHostKey() {
    const std::optional<ProxyTransportEndpoint> endpoint = server(state_);
    if (!endpoint || fetching_) return;
    // Carries over just the address and the route. The login and the pins typed in the form are
    // not set on it, so the fetch asks for the key without them.
    ProxyTransportEndpoint dialled;
    dialled.type = ProxyType::ssh;
    dialled.host = endpoint->host;
    dialled.port = endpoint->port;
    dialled.outboundInterface = endpoint->outboundInterface;
    dialled.frontProxyID = endpoint->frontProxyID;
    // Set before changed(), so that the next show() already disables the button and shows the
    // progress label. Clearing the failure takes the previous attempt's message away at the same
    // time.
    fetching_ = true;
    fetchFailure_.reset();
    changed();
    // The task gets copies of the flag and of the fetcher's address, because reading either
    // through this would fail once the section is destroyed.
    std::shared_ptr<bool> alive = alive_;
    SSHHostKeyFetcher* fetcher = &fetcher_;
    fetchTask_ = platform::runtime::Task<void>::spawn(
        MainActor::current().executor(), [this, alive, fetcher, dialled]() -> asio::awaitable<void> {
            // The outcome is kept outside the try block, so an exception from fetched() or
            // failed() is not mistaken for a failed fetch.
            std::optional<SSHPublicKey> key;
            std::exception_ptr error;
            try {
                key = co_await fetcher->fetchSSHHostKey(dialled, sshHostKeyFetchTimeout);
            } catch (...) {
                error = std::current_exception();
            }
            // Must come before the first use of this: the section may have been destroyed while
            // the fetch was awaited.
            if (!*alive) co_return;
            if (key) fetched(std::move(*key));
            else failed(error);
        });
}

// Parks the key in fetchedKey_ while the trust sheet is open. Nothing is pinned yet; closing the
// sheet without trusting leaves the host keys as they were.
void SSHFormSection::fetched(SSHPublicKey key) {
    fetchedKey_ = FetchedHostKey{UUID::random(), std::move(key)};
    fetching_ = false;
    presentTrust(*fetchedKey_);
    changed();
}

void SSHFormSection::failed(const std::exception_ptr& error) {
    LatencyFailure failure = LatencyFailure::classify(error, "the proxy");
    // Names the proxy and its protocol on the classified failure, so that the message show()
    // builds from it is about this SSH server.
    failure.subject = LatencyFailure::Subject::proxy;
    failure.proxyType = ProxyType::ssh;
    fetchFailure_ = std::move(failure);
    fetching_ = false;
    changed();
}

void SSHFormSection::presentTrust(const FetchedHostKey& key) {
    // Worked out from the pins in the form at this moment, including ones typed but not saved, and
    // handed to the sheet.
    const bool alreadyPinned = SSHHostKeyText::isPinned(state_.sshFields.pins(), key.key);
    auto* sheet = new SSHHostKeyConfirmation(key.key, SSHHostKeyConfirmation::Purpose::pin, alreadyPinned,
                                             AppLanguage::currentChoice(), card_->window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    trustSheet_ = sheet;
    // A copy of its own, because finished resets fetchedKey_, which the parameter refers to, and
    // that may happen before trusted is handled.
    const SSHPublicKey trustedKey = key.key;
    QObject::connect(sheet, &SSHHostKeyConfirmation::trusted, card_, [this, trustedKey] {
        state_.sshFields.pin(trustedKey);
        changed();
    });
    // Runs however the sheet is closed, so the parked key does not outlive it.
    QObject::connect(sheet, &QDialog::finished, card_, [this] { fetchedKey_.reset(); });
    sheet->open();
}

// Climbs from the card to the nearest enclosing scroll area and scrolls that one. The request is
// counted even when the card sits in no scroll area and nothing moves.
void SSHFormSection::revealSwitchNote() {
    ++switchNoteRequests_;
    for (QWidget* parent = card_->parentWidget(); parent; parent = parent->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(parent)) {
            scroll->ensureWidgetVisible(switchNote_);
            return;
        }
    }
}

// Dropped while show() runs; otherwise filling a widget could announce a change that leads back
// into show().
void SSHFormSection::changed() {
    if (showing_) return;
    emit state_.changed();
}

void SSHFormSection::show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>&) {
    showing_ = true;
    const ProxyDraft::SSHFields& fields = state.sshFields;
    const bool behindFront = state.hasFrontProxy();
    // Counts the pins read from the text, not the text itself.
    const bool hasPins = !fields.pins().empty();
    const std::optional<KeyMaterialSummary> summary =
        fields.privateKey ? sshPrivateKeySummary(*fields.privateKey) : std::nullopt;
    privateKey_->showHeld(summary, fields.keyProblem, std::nullopt);

    hostKeysTitle_->setText(psfText("Host Keys"));
    // Behind a front proxy the button and the progress label are both hidden, and a failure left
    // from an earlier direct fetch is not shown either.
    progress_->setVisible(!behindFront && fetching_);
    fetch_->setVisible(!behindFront);
    fetch_->setText(psfText("Fetch Host Key"));
    fetch_->setEnabled(server(state).has_value() && !fetching_);
    hostKeys_->setText(QString::fromStdString(fields.hostKeys));
    psfSetPrompt(*hostKeys_, psfText("ssh-ed25519 AAAA\u2026 or SHA256:\u2026, one per line"));
    if (!behindFront && fetchFailure_) {
        status_->showNote("exclamationmark.circle", latencyFailureMessage(*fetchFailure_, AppLanguage::currentChoice()), ProxyFormNote::Tone::orange);
    } else if (behindFront && !hasPins && !fields.acceptsAnyHostKey) {
        status_->showNote("info.circle",
                          psfText("Through a front proxy, Muvelo doesn't fetch the host key. Enter the server's host key, or "
                                  "turn on Don't Verify Host Key."),
                          ProxyFormNote::Tone::secondary);
    } else {
        status_->clear();
    }

    dontVerify_->setText(psfText("Don't Verify Host Key"));
    dontVerify_->setChecked(fields.acceptsAnyHostKey);
    // Locked just when pins are set and the switch is off. With pins set and the switch on it
    // stays usable, so that it can still be turned off; without pins it is usable in either
    // position.
    dontVerify_->setEnabled(!(hasPins && !fields.acceptsAnyHostKey));
    // Three cases: switch off, no note; switch on with pins, a quiet note that the pins decide;
    // switch on without pins, the red warning.
    if (!fields.acceptsAnyHostKey) {
        switchNote_->clear();
    } else if (hasPins) {
        switchNote_->showNote("info.circle", psfText("A host key is set, so it decides and this switch has no effect."),
                              ProxyFormNote::Tone::secondary);
    } else {
        switchNote_->showNote("exclamationmark.triangle.fill",
                              psfText("With the host key not verified, anyone on the network path can impersonate this "
                                      "server: they could take your password and see which sites you visit through it."),
                              ProxyFormNote::Tone::red);
    }
    showing_ = false;
}

} // namespace muvelo
