/*
 * Builds the sheet that shows one host key, and the texts and alert used when a key does not match
 * or could not be fetched. The constructor fixes the whole layout from `alreadyPinned` and
 * `purpose`; afterwards only the fingerprint's font changes, through fitFingerprint, which runs at
 * the end of construction and after every resize. The sheet's answer is the `trusted` signal, sent
 * by trust(); Cancel and Done close it through reject() without that signal. The HostKeyAlerts
 * functions keep no state: the titles and messages they return are meant to be handed to make().
 */
#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"

#include "app/entities/ProxyDraft.h"
#include "app/entities/SSHHostKeyText.h"
#include "app/uikit/Alert.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace muvelo {

namespace {

// QLabel guesses the format of its text by default and would render anything that looks like
// markup. Forcing plain text keeps text derived from the server's key literal.
QLabel* plainHostKeyLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

SSHHostKeyConfirmation::SSHHostKeyConfirmation(const SSHPublicKey& key, Purpose purpose, bool alreadyPinned,
                                               AppLanguage::Case language, QWidget* parent)
    : QDialog(parent) {
    const auto text = [language](const char* k) { return AppLanguage::localized(k, language); };
    setWindowModality(Qt::WindowModal);
    // fitFingerprint repeats this width and the margins of both layouts as numbers, so a change to
    // any of them has to be made there too.
    setFixedWidth(440);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    column->setContentsMargins(20, 20, 20, 20);

    auto* title = plainHostKeyLabel(text("Trust This Host Key?"), this);
    title->setFont(style::headline());
    column->addWidget(title);
    auto* explanation = plainHostKeyLabel(text("Check that this is the server's host key: its administrator can read it with "
                                               "ssh-keygen -lf. Muvelo then connects only to a server that presents it."),
                                          this);
    explanation->setWordWrap(true);
    column->addWidget(explanation);

    auto* box = new QFrame(this);
    box->setObjectName(QStringLiteral("hostKeyBox"));
    const QPalette palette = box->palette();
    // The rule names the frame by its object name because QLabel is itself a QFrame: a bare QFrame
    // selector would draw a border and background around the labels inside as well.
    box->setStyleSheet(QStringLiteral("QFrame#hostKeyBox { background: %1; border: 1px solid %2; border-radius: 6px; }")
                           .arg(style::controlBackground(palette).name(), style::separator(palette).name()));
    auto* keyColumn = new QVBoxLayout(box);
    keyColumn->setSpacing(4);
    keyColumn->setContentsMargins(10, 10, 10, 10);
    QFont mono = style::monospacedBody();
    mono.setPointSizeF(style::callout().pointSizeF());
    // The type label keeps its full font for good; fitFingerprint reads it as the unshrunk size
    // for the fingerprint.
    type_ = plainHostKeyLabel(QString::fromStdString(SSHHostKeyText::typeName(key)), box);
    type_->setFont(mono);
    fingerprint_ = plainHostKeyLabel(QString::fromStdString(SSHHostKeyText::fingerprintText(key)), box);
    fingerprint_->setFont(mono);
    // Wrapping stays off because fitFingerprint measures the text as a single line. Mouse
    // selection lets the user copy the fingerprint to compare it with the administrator's.
    fingerprint_->setWordWrap(false);
    fingerprint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    keyColumn->addWidget(type_);
    keyColumn->addWidget(fingerprint_);
    column->addWidget(box);

    if (alreadyPinned) {
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        // The icon is optional: without the symbol the row still shows its note.
        if (hasSymbol("checkmark.circle")) {
            auto* icon = new QLabel(this);
            icon->setPixmap(symbolIcon("checkmark.circle").pixmap(12, 12));
            row->addWidget(icon);
        }
        alreadyTrusted_ = plainHostKeyLabel(AppLanguage::localized(ProxyDraftTexts::hostKeyAlreadyTrustedNote(), language), this);
        alreadyTrusted_->setFont(style::caption());
        style::setTextColor(*alreadyTrusted_, style::secondaryText(palette));
        row->addWidget(alreadyTrusted_);
        row->addStretch();
        column->addLayout(row);
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    // With the key already pinned there is nothing to decide, so only Done exists and the trust
    // and cancel pointers stay null; otherwise it is the other way round. Code using the button
    // accessors has to allow for that.
    if (alreadyPinned) {
        doneButton_ = new QPushButton(text("Done"), this);
        doneButton_->setDefault(true);
        connect(doneButton_, &QPushButton::clicked, this, &QDialog::reject);
        buttons->addWidget(doneButton_);
    } else {
        cancelButton_ = new QPushButton(text("Cancel"), this);
        // Return trusts wherever the focus starts; Escape and a click on Cancel cancel.
        cancelButton_->setAutoDefault(false);
        connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
        trustButton_ = new QPushButton(purpose == Purpose::pin ? text("Trust") : text("Trust and Save"), this);
        trustButton_->setDefault(true);
        connect(trustButton_, &QPushButton::clicked, this, &SSHHostKeyConfirmation::trust);
        buttons->addWidget(cancelButton_);
        buttons->addWidget(trustButton_);
        trustButton_->setFocus();
    }
    column->addLayout(buttons);
    fitFingerprint();
}

// Closing comes first so that a receiver of `trusted` that opens another window does not do so
// while this sheet is still up.
void SSHHostKeyConfirmation::trust() {
    accept();
    emit trusted();
}

void SSHHostKeyConfirmation::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    fitFingerprint();
}

// One line, shrunk down to 0.8 of its size when it does not fit.
void SSHHostKeyConfirmation::fitFingerprint() {
    // Starting from the type label's font rather than the fingerprint's own keeps repeated calls
    // from shrinking an already shrunk font, and lets the text return to full size.
    QFont font = type_->font();
    const double full = font.pointSizeF();
    // The sheet's width less its side margins, the box's side margins and its two 1-pixel borders:
    // 440 - 40 - 20 - 2 = 378.
    const int room = 440 - 2 * 20 - 2 * 10 - 2;
    for (double scale = 1.0; scale >= 0.8; scale -= 0.05) {
        font.setPointSizeF(full * scale);
        if (QFontMetrics(font).horizontalAdvance(fingerprint_->text()) <= room) break;
    }
    // If no size tried was narrow enough, the last and smallest one is used.
    fingerprint_->setFont(font);
}

namespace HostKeyAlerts {

QString mismatchTitle(AppLanguage::Case language) { return AppLanguage::localized("Host Key Mismatch", language); }

QString unavailableTitle(AppLanguage::Case language) { return AppLanguage::localized("Couldn't Fetch the Host Key", language); }

// Both values go into one arg call, which replaces the markers in a single pass. With two chained
// calls, a "%2" inside the type sent by the server would be taken for the second marker.
QString mismatchMessage(const SSHHostKeyMismatch& mismatch, AppLanguage::Case language) {
    return AppLanguage::localized("The server presented the host key %1 %2, which is none of the host keys set for this proxy. "
                                  "If the server's host key was changed, set the new one.",
                                  language)
        .arg(QString::fromStdString(mismatch.type), QString::fromStdString(mismatch.fingerprint));
}

QString unavailableMessage(const QString& failureText, AppLanguage::Case language) {
    return failureText + QLatin1Char('\n') + AppLanguage::localized(ProxyDraftTexts::savedWithoutHostKeyNote(), language);
}

// The trailing 1 is the position of Cancel in the button list, counted from 0, so reordering the
// buttons means changing it too.
QMessageBox* make(const QString& title, const QString& message, AppLanguage::Case language, QWidget* parent) {
    // Saving with a key that does not match, or none, is the risky answer: Return cancels.
    return makeAlert({QMessageBox::Warning, title, message,
                      {{AppLanguage::localized("Save Anyway", language)},
                       {AppLanguage::localized("Cancel", language), AlertButtonKind::cancel}},
                      1},
                     parent);
}

} // namespace HostKeyAlerts

} // namespace muvelo
