#include "app/proxies/ProtocolSectionKit.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/Style.h"

#include <QHBoxLayout>

namespace muvelo::sectionkit {

SectionCard::SectionCard(std::string title, bool translated, QWidget* parent)
    : ui::FormCard(parent), titleKey_(std::move(title)), translated_(translated) {
    setObjectName("protocolSection");
    rows_ = new QVBoxLayout(this);
    rows_->setContentsMargins(12, 10, 12, 10);
    rows_->setSpacing(8);
    title_ = new QLabel(this);
    title_->setFont(style::headline());
    title_->setTextFormat(Qt::PlainText);
    rows_->addWidget(title_);
    retranslate();
}

QWidget* SectionCard::add(QWidget* row) {
    rows_->addWidget(row);
    return row;
}

void SectionCard::retranslate() {
    const QString shown = translated_ ? sectionkit::text(titleKey_) : QString::fromStdString(titleKey_);
    if (title_->text() != shown) title_->setText(shown);
}

KeyedLabel::KeyedLabel(std::string key, QWidget* parent) : QLabel(parent), key_(std::move(key)) {
    setTextFormat(Qt::PlainText);
    retranslate();
}

void KeyedLabel::retranslate() {
    const QString shown = sectionkit::text(key_);
    if (QLabel::text() != shown) setText(shown);
}

QWidget* row(QWidget* parent, QWidget* label, QWidget* control, const char* help) {
    auto* line = new QWidget(parent);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (label) layout->addWidget(label, 0, Qt::AlignVCenter);
    HelpGlyph* glyph = help ? HelpGlyph::explaining(help, line) : nullptr;
    if (glyph) layout->addWidget(glyph, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    if (control) layout->addWidget(control, 0, Qt::AlignVCenter);
    // The control was made before its row: Tab reaches the glyph first, as it reads.
    if (glyph && control) {
        if (QWidget* stop = firstTabStop(*control)) placeBeforeInTabOrder(*glyph, *stop);
    }
    return line;
}

QComboBox* picker(QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return box;
}

void select(QComboBox& picker, int value) {
    const int index = picker.findData(value);
    if (index != picker.currentIndex()) picker.setCurrentIndex(index);
}

void showText(FormTextField& field, const std::string& value) {
    const QString shown = QString::fromStdString(value);
    if (field.text() != shown) field.setText(shown);
}

void setShown(QWidget* widget, bool shown) {
    if (widget->isHidden() == shown) widget->setVisible(shown);
}

void showProblem(ProxyFormNote& note, const std::optional<QString>& message) {
    if (message) note.showNote("exclamationmark.circle", *message, ProxyFormNote::Tone::orange);
    else note.clear();
}

QString text(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

} // namespace muvelo::sectionkit
