/*
 * Takes key material from chosen files or pasted text, runs a reader over the bytes away from the
 * GUI thread and reports the result to the owner through onChange_. Both ways in end in
 * beginImport, which first asks whether the bytes need a passphrase; if so they wait in pending_
 * until unlock starts the read. Background steps come back on the main executor, where alive_ is
 * checked before the row is touched. The row itself holds reading_ and pending_; summary, problem
 * and notice come from the owner through showHeld, and render redraws the row from all of these.
 */
#include "app/proxyeditor/KeyMaterialField.h"

#include "app/proxyeditor/ProxyFormView.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/Style.h"
#include "platform/runtime/Task.h"
#include "platform/system/FileRead.h"

#include <QDateTime>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString kmText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

class OpenPanelChooser final : public KeyFileChooser {
public:
    // An empty result means cancelled, and chooseFiles then leaves the row as it was. Hidden
    // entries are listed, so a folder such as .ssh can be opened, and a starting folder that does
    // not exist is passed over for the panel's default.
    std::vector<std::string> choose(QWidget* parent, bool several, const std::optional<std::string>& folder) override {
        QFileDialog panel(parent);
        panel.setFileMode(several ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        panel.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        panel.setOption(QFileDialog::DontUseNativeDialog, false);
        if (folder && platform::system::pathExists(*folder)) panel.setDirectory(QString::fromStdString(*folder));
        std::vector<std::string> paths;
        if (panel.exec() != QDialog::Accepted) return paths;
        for (const QString& file : panel.selectedFiles()) paths.push_back(file.toStdString());
        return paths;
    }
};

} // namespace

KeyFileChooser& KeyFileChooser::openPanel() {
    // One instance, made on the first call and kept until the program ends, so a row can hold the
    // returned reference for its whole life.
    static OpenPanelChooser chooser;
    return chooser;
}

KeyMaterialField::KeyMaterialField(Setup setup, KeyFileChooser& files, asio::any_io_executor background,
                                   std::function<void(const Change&)> onChange, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)), files_(files), background_(std::move(background)),
      onChange_(std::move(onChange)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* titleLine = new QHBoxLayout();
    titleLine->setSpacing(6);
    title_ = new QLabel(this);
    help_ = HelpGlyph::explaining(setup_.help, this);
    progress_ = new QLabel(QStringLiteral("\u2026"), this);
    pasteButton_ = new QPushButton(this);
    chooseButton_ = new QPushButton(this);
    clear_ = new QPushButton(this);
    // In a dialog an auto-default button becomes the default one when it has the focus. With this
    // off, the dialog's own default button keeps that role.
    for (QPushButton* button : {pasteButton_, chooseButton_, clear_}) button->setAutoDefault(false);
    titleLine->addWidget(title_);
    titleLine->addWidget(help_);
    titleLine->addStretch(1);
    titleLine->addWidget(progress_);
    titleLine->addWidget(pasteButton_);
    titleLine->addWidget(chooseButton_);
    titleLine->addWidget(clear_);
    layout->addLayout(titleLine);
    summary_Label_ = new QLabel(this);
    summary_Label_->setTextFormat(Qt::PlainText);
    summary_Label_->setFont(style::callout());
    summary_Label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(summary_Label_);
    message_ = new ProxyFormNote(this);
    layout->addWidget(message_);

    passphraseRow_ = new QWidget(this);
    auto* passphraseLine = new QHBoxLayout(passphraseRow_);
    passphraseLine->setContentsMargins(0, 0, 0, 0);
    passphraseLine->setSpacing(6);
    passphraseTitle_ = new QLabel(passphraseRow_);
    passphrase_ = new QLineEdit(passphraseRow_);
    passphrase_->setEchoMode(QLineEdit::Password);
    passphrase_->setFixedWidth(160);
    passphrase_->setAlignment(Qt::AlignRight);
    unlock_ = new QPushButton(passphraseRow_);
    unlock_->setAutoDefault(false);
    passphraseLine->addWidget(passphraseTitle_);
    passphraseLine->addStretch(1);
    passphraseLine->addWidget(passphrase_);
    passphraseLine->addWidget(unlock_);
    layout->addWidget(passphraseRow_);

    connect(pasteButton_, &QPushButton::clicked, this, &KeyMaterialField::paste);
    connect(chooseButton_, &QPushButton::clicked, this, &KeyMaterialField::chooseFiles);
    connect(clear_, &QPushButton::clicked, this, &KeyMaterialField::clearMaterial);
    connect(unlock_, &QPushButton::clicked, this, &KeyMaterialField::unlock);
    connect(passphrase_, &QLineEdit::returnPressed, this, &KeyMaterialField::unlock);
    connect(passphrase_, &QLineEdit::textChanged, this, [this] { render(); });
    render();
}

// Reads in flight hold their own share of the flag, so it outlives the row. One that ends later
// finds false and returns without using this.
KeyMaterialField::~KeyMaterialField() { *alive_ = false; }

void KeyMaterialField::showHeld(const std::optional<KeyMaterialSummary>& summary, const std::optional<KeyImportProblem>& problem,
                                const std::optional<QString>& notice) {
    // Only the owner's values change here. pending_ and reading_ stay, so an owner that answers a
    // needsPassphrase refusal with showHeld does not close the passphrase row.
    summary_ = summary;
    problem_ = problem;
    notice_ = notice;
    render();
}

QString KeyMaterialField::summaryText() const { return summary_Label_->isHidden() ? QString() : summary_Label_->text(); }
QString KeyMaterialField::messageText() const { return message_->text(); }

void KeyMaterialField::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) render();
    QWidget::changeEvent(event);
}

void KeyMaterialField::render() {
    title_->setText(kmText(setup_.title));
    pasteButton_->setText(kmText("Paste\u2026"));
    chooseButton_->setText(kmText("Choose File\u2026"));
    clear_->setText(kmText("Clear"));
    passphraseTitle_->setText(kmText(setup_.passphraseTitle));
    passphrase_->setAccessibleName(kmText(setup_.passphraseTitle));
    passphrase_->setPlaceholderText(kmText("Required"));
    unlock_->setText(kmText("Unlock"));
    for (QWidget* part : std::initializer_list<QWidget*>{title_, help_, pasteButton_, chooseButton_, clear_}) {
        part->setEnabled(!reading_);
    }
    progress_->setVisible(reading_);
    // A waiting file counts too, so one whose passphrase is not known can be dropped.
    clear_->setVisible(summary_.has_value() || pending_.has_value() || problem_.has_value());

    if (summary_) {
        QStringList parts{QString::fromStdString(summary_->kind)};
        if (summary_->detail) parts << QString::fromStdString(*summary_->detail);
        if (summary_->expires) {
            // The day is taken in local time: an expiry at 84600 seconds, 23:30 UTC on 1 January
            // 1970, reads as 2 January one hour east. Expired or not is decided on the exact
            // instants, so a certificate that ran out an hour ago says Expired with today's date.
            const QDate day = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(summary_->expires->timeIntervalSince1970())).date();
            const QString date = QLocale().toString(day, QLocale::ShortFormat);
            const bool expired = summary_->expires->timeIntervalSince1970() < MainActor::current().clock().wallNow().timeIntervalSince1970();
            parts << (expired ? kmText("Expired %1") : kmText("Expires %1")).arg(date);
        }
        summary_Label_->setText(parts.join(QStringLiteral("  ")));
        summary_Label_->show();
    } else {
        summary_Label_->hide();
    }
    std::optional<QString> message;
    // The problem's message goes first. The notice shows only when there is no problem, no
    // describe function or no message for that problem.
    if (problem_ && setup_.describe) message = setup_.describe(*problem_);
    if (!message) message = notice_;
    if (message) {
        message_->showNote("exclamationmark.circle", *message, ProxyFormNote::Tone::orange);
    } else {
        message_->clear();
    }
    passphraseRow_->setVisible(pending_.has_value());
    unlock_->setEnabled(!passphrase_->text().isEmpty() && !reading_);
}

void KeyMaterialField::paste() {
    QDialog sheet(this);
    sheet.setWindowTitle(kmText(setup_.title));
    auto* layout = new QVBoxLayout(&sheet);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    auto* heading = new QLabel(kmText(setup_.title), &sheet);
    heading->setFont(style::headline());
    auto* editor = new QPlainTextEdit(&sheet);
    editor->setFont(style::monospacedBody());
    editor->setAccessibleName(kmText(setup_.title));
    editor->setFixedSize(440, 220);
    auto* buttons = new QHBoxLayout();
    auto* cancel = new QPushButton(kmText("Cancel"), &sheet);
    auto* add = new QPushButton(kmText("Add"), &sheet);
    add->setDefault(true);
    add->setEnabled(false);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(add);
    layout->addWidget(heading);
    layout->addWidget(editor);
    layout->addLayout(buttons);
    connect(editor, &QPlainTextEdit::textChanged, &sheet, [editor, add] { add->setEnabled(!editor->toPlainText().trimmed().isEmpty()); });
    connect(cancel, &QPushButton::clicked, &sheet, &QDialog::reject);
    connect(add, &QPushButton::clicked, &sheet, &QDialog::accept);
    if (sheet.exec() == QDialog::Accepted) addPasted(editor->toPlainText());
}

void KeyMaterialField::addPasted(const QString& text) {
    // Trimming is only for this test. Text of nothing but blanks is dropped without a report,
    // while other text is passed on whole, with its line breaks.
    if (text.trimmed().isEmpty()) return;
    const QByteArray utf8 = text.toUtf8();
    beginImport(Bytes(utf8.begin(), utf8.end()));
}

void KeyMaterialField::chooseFiles() {
    const std::vector<std::string> paths = files_.choose(this, setup_.takesSeveralFiles, setup_.folder);
    if (paths.empty()) return;
    Bytes joined;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // One byte over the limit is enough to know the file is too large.
        auto contents = platform::system::readFile(paths[i], maximumFileBytes + 1);
        if (!contents || contents.value->size() > maximumFileBytes) {
            // One unreadable or oversized file refuses the whole choice. An earlier file waiting
            // for its passphrase is dropped too, so the passphrase row cannot unlock something
            // other than the last choice.
            pending_.reset();
            render();
            onChange_(Change{Change::Case::refused, std::nullopt, KeyImportProblem::of(KeyImportProblem::Case::unreadable)});
            return;
        }
        // A line break goes between files, as a PEM file may end without one and its END line
        // would run into the next BEGIN line. Files holding 41 and 42 become 41 0A 42. The size
        // limit applies to each file, not to the sum.
        if (i > 0) joined.push_back(0x0A);
        joined.insert(joined.end(), contents.value->begin(), contents.value->end());
    }
    beginImport(std::move(joined));
}

void KeyMaterialField::beginImport(Bytes bytes) {
    // A passphrase typed for an earlier file must not be used on this one. The task below works on
    // copies of the reader, the executor and the bytes, and goes back to members only after
    // checking alive again behind each co_await.
    passphrase_->clear();
    reading_ = true;
    render();
    // Whether a passphrase is needed can cost a whole import (a PKCS #12 file), so it is asked off the
    // GUI thread too.
    std::shared_ptr<bool> alive = alive_;
    KeyMaterialReader reader = setup_.reader;
    asio::any_io_executor background = background_;
    platform::runtime::Task<void>::spawn(
        MainActor::current().executor(), [this, alive, reader, background, bytes = std::move(bytes)]() -> asio::awaitable<void> {
            const bool needs = co_await needsPassphraseInBackground(reader, bytes, background);
            if (!*alive) co_return;
            if (needs) {
                reading_ = false;
                // Keeping the bytes is what opens the passphrase row in render. The state is
                // settled before onChange_ runs, because the owner may call showHeld from inside
                // it.
                pending_ = bytes;
                render();
                onChange_(Change{Change::Case::refused, std::nullopt, KeyImportProblem::of(KeyImportProblem::Case::needsPassphrase)});
                co_return;
            }
            pending_.reset();
            const KeyReadOutcome outcome = co_await readInBackground(reader, bytes, std::nullopt, background);
            if (*alive) finish(outcome);
        });
}

void KeyMaterialField::unlock() {
    // The button is disabled in these cases, but the Return key in the passphrase field still
    // arrives here. The read gets a copy of pending_, so the bytes are still there for another try
    // if the passphrase is wrong.
    if (!pending_ || passphrase_->text().isEmpty() || reading_) return;
    std::string passphrase = passphrase_->text().toStdString();
    passphrase_->clear();
    startRead(*pending_, std::move(passphrase));
}

void KeyMaterialField::startRead(Bytes bytes, std::optional<std::string> passphrase) {
    reading_ = true;
    render();
    std::shared_ptr<bool> alive = alive_;
    KeyMaterialReader reader = setup_.reader;
    asio::any_io_executor background = background_;
    platform::runtime::Task<void>::spawn(MainActor::current().executor(),
                                         [this, alive, reader, background, bytes = std::move(bytes),
                                          passphrase = std::move(passphrase)]() -> asio::awaitable<void> {
                                             const KeyReadOutcome outcome =
                                                 co_await readInBackground(reader, bytes, passphrase, background);
                                             if (*alive) finish(outcome);
                                         });
}

void KeyMaterialField::finish(const KeyReadOutcome& outcome) {
    reading_ = false;
    if (const auto* material = std::get_if<ProxyKeyMaterial>(&outcome)) {
        pending_.reset();
        render();
        onChange_(Change{Change::Case::imported, *material, std::nullopt});
        return;
    }
    const KeyImportProblem problem = std::get<KeyImportProblem>(outcome);
    // After a wrong passphrase the bytes stay in pending_ and the row keeps asking. After another
    // failure a new passphrase would not help, so they are dropped and the passphrase row closes.
    const bool retry = problem.problemCase == KeyImportProblem::Case::wrongPassphrase ||
                       problem.problemCase == KeyImportProblem::Case::pkcs12WrongPassword;
    if (!retry) pending_.reset();
    render();
    onChange_(Change{Change::Case::refused, std::nullopt, problem});
}

void KeyMaterialField::clearMaterial() {
    // summary_ and problem_ are left alone: they belong to the owner, who hears of the clearing
    // and hands back empty values through showHeld.
    pending_.reset();
    passphrase_->clear();
    render();
    onChange_(Change{Change::Case::cleared, std::nullopt, std::nullopt});
}

} // namespace muvelo
