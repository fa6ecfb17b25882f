#include "app/proxies/KeyMaterialField.h"

#include "app/proxies/ProxyFormView.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/uikit/ElidedLabel.h"
#include "app/uikit/FormTextField.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/Style.h"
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
    static OpenPanelChooser chooser;
    return chooser;
}

KeyMaterialField::KeyMaterialField(Setup setup, KeyFileChooser& files, std::unique_ptr<KeyMaterialImport> import, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)), files_(files), import_(std::move(import)) {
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
    for (QPushButton* button : {pasteButton_, chooseButton_, clear_}) button->setAutoDefault(false);
    titleLine->addWidget(title_);
    titleLine->addWidget(help_);
    titleLine->addStretch(1);
    titleLine->addWidget(progress_);
    titleLine->addWidget(pasteButton_);
    titleLine->addWidget(chooseButton_);
    titleLine->addWidget(clear_);
    layout->addLayout(titleLine);
    // The summary never widens the sheet: kind and detail are cut in the middle to the room there is,
    // their whole text in the tooltip.
    summaryRow_ = new QWidget(this);
    auto* summaryLine = new QHBoxLayout(summaryRow_);
    summaryLine->setContentsMargins(0, 0, 0, 0);
    summaryLine->setSpacing(6);
    summaryKind_ = new ElidedLabel(summaryRow_);
    summaryDetail_ = new ElidedLabel(summaryRow_);
    summaryExpiry_ = new QLabel(summaryRow_);
    QFont detailFont = style::monospacedBody();
    detailFont.setPointSizeF(style::callout().pointSizeF());
    for (QLabel* part : {static_cast<QLabel*>(summaryKind_), static_cast<QLabel*>(summaryDetail_), summaryExpiry_}) {
        part->setTextFormat(Qt::PlainText);
        part->setFont(style::callout());
        style::followTextColor(*part, style::secondaryText);
    }
    summaryKind_->setElideMode(Qt::ElideMiddle);
    summaryDetail_->setElideMode(Qt::ElideMiddle);
    summaryDetail_->setFont(detailFont);
    summaryDetail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    summaryLine->addWidget(summaryKind_, 1);
    summaryLine->addWidget(summaryDetail_, 2);
    summaryLine->addWidget(summaryExpiry_);
    layout->addWidget(summaryRow_);
    message_ = new ProxyFormNote(this);
    layout->addWidget(message_);

    passphraseRow_ = new QWidget(this);
    auto* passphraseLine = new QHBoxLayout(passphraseRow_);
    passphraseLine->setContentsMargins(0, 0, 0, 0);
    passphraseLine->setSpacing(6);
    passphraseTitle_ = new QLabel(passphraseRow_);
    // Typed hidden, with the field's control that shows it; never marked malformed.
    passphrase_ = new FormTextField(setup_.passphraseTitle, kmText("Required"), FormTextField::Shape::trailingWidth(160), false, true,
                                    {}, passphraseRow_);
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
    connect(passphrase_, &FormTextField::submitted, this, &KeyMaterialField::unlock);
    connect(passphrase_, &FormTextField::textEdited, this, [this] { render(); });
    // A read that starts takes the passphrase typed for it, if any, out of the field.
    connect(import_.get(), &KeyMaterialImport::changed, this, [this] {
        if (import_->isReading()) passphrase_->setText({});
        render();
    });
    render();
}

KeyMaterialField::~KeyMaterialField() = default;

void KeyMaterialField::showHeld(const std::optional<KeyMaterialSummary>& summary, const std::optional<KeyImportProblem>& problem,
                                const std::optional<QString>& notice) {
    summary_ = summary;
    problem_ = problem;
    notice_ = notice;
    render();
}

QString KeyMaterialField::summaryText() const {
    if (summaryRow_->isHidden()) return {};
    QStringList parts{summaryKind_->text()};
    for (QLabel* part : {static_cast<QLabel*>(summaryDetail_), summaryExpiry_})
        if (!part->isHidden()) parts << part->text();
    return parts.join(QStringLiteral("  "));
}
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
    passphrase_->setPrompt(kmText("Required"));
    unlock_->setText(kmText("Unlock"));
    const bool reading = import_->isReading();
    for (QWidget* part : std::initializer_list<QWidget*>{title_, help_, pasteButton_, chooseButton_, clear_}) {
        part->setEnabled(!reading);
    }
    progress_->setVisible(reading);
    clear_->setVisible(summary_.has_value() || import_->awaitsPassphrase() || problem_.has_value());

    if (summary_) {
        const QString kind = QString::fromStdString(summary_->kind);
        summaryKind_->setText(kind);
        summaryKind_->setToolTip(kind);
        const QString detail = summary_->detail ? QString::fromStdString(*summary_->detail) : QString();
        summaryDetail_->setText(detail);
        summaryDetail_->setToolTip(detail);
        summaryDetail_->setVisible(summary_->detail.has_value());
        if (summary_->expires) {
            const QDate day = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(summary_->expires->timeIntervalSince1970())).date();
            // The interface language's date, as every other text of the sheet.
            const QString date = AppLanguage::interfaceLocale().toString(day, QLocale::ShortFormat);
            const bool expired = summary_->expires->timeIntervalSince1970() < MainActor::current().clock().wallNow().timeIntervalSince1970();
            summaryExpiry_->setText((expired ? kmText("Expired %1") : kmText("Expires %1")).arg(date));
            style::setTextColor(*summaryExpiry_, expired ? QColor(0xFF, 0x9F, 0x0A) : style::secondaryText(palette()));
            summaryExpiry_->show();
        } else {
            summaryExpiry_->hide();
        }
        summaryRow_->show();
    } else {
        summaryRow_->hide();
    }
    std::optional<QString> message;
    if (problem_ && setup_.describe) message = setup_.describe(*problem_);
    if (!message) message = notice_;
    if (message) {
        message_->showNote("exclamationmark.circle", *message, ProxyFormNote::Tone::orange);
    } else {
        message_->clear();
    }
    passphraseRow_->setVisible(import_->awaitsPassphrase());
    unlock_->setEnabled(!passphrase_->text().isEmpty() && !reading);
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
    if (sheet.exec() == QDialog::Accepted) import_->importPasted(editor->toPlainText());
}

void KeyMaterialField::chooseFiles() { import_->importFiles(files_.choose(this, setup_.takesSeveralFiles, setup_.folder)); }

void KeyMaterialField::unlock() { import_->unlock(passphrase_->text().toStdString()); }

void KeyMaterialField::clearMaterial() {
    passphrase_->setText({});
    import_->clear();
}

} // namespace muvelo
