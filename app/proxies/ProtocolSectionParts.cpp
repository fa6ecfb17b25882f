#include "app/proxies/ProtocolSectionParts.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/FormTextField.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/Style.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace muvelo {

PsfCard psfCard() {
    auto* card = new ui::FormCard(nullptr);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(12, 10, 12, 10);
    rows->setSpacing(8);
    return {card, rows};
}

QWidget* psfRow(QWidget* parent, QLabel* label, QWidget* control, const char* help, bool controlGrows) {
    return ui::field(parent, {label, control}, {help, controlGrows});
}

QWidget* psfColumn(QWidget* parent, QLabel* title, const char* help, QWidget* field) {
    auto* column = new QWidget(parent);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* line = new QHBoxLayout();
    line->setSpacing(6);
    line->addWidget(title);
    HelpGlyph* glyph = help ? HelpGlyph::explaining(help, column) : nullptr;
    if (glyph) line->addWidget(glyph);
    line->addStretch(1);
    layout->addLayout(line);
    layout->addWidget(field);
    if (glyph) {
        if (QWidget* stop = firstTabStop(*field)) placeBeforeInTabOrder(*glyph, *stop);
    }
    return column;
}

QWidget* psfSwitchRow(QWidget* parent, QCheckBox* box, const char* help) { return ui::switchRow(parent, box, help); }

QString psfText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

QFont psfHeaderFont() { return style::headline(); }

void psfFillPicker(QComboBox& picker, const std::vector<std::pair<QString, int>>& items, int current) {
    bool same = picker.count() == static_cast<int>(items.size());
    for (int i = 0; same && i < picker.count(); ++i) {
        same = picker.itemText(i) == items[i].first && picker.itemData(i).toInt() == items[i].second;
    }
    if (!same) {
        picker.clear();
        for (const auto& [title, tag] : items) picker.addItem(title, tag);
    }
    const int index = picker.findData(current);
    if (index >= 0 && picker.currentIndex() != index) picker.setCurrentIndex(index);
}

void psfShowText(QLineEdit& field, const std::string& text) {
    const QString value = QString::fromStdString(text);
    if (field.text() != value) field.setText(value);
}

void psfSetPrompt(FormTextField& field, const QString& prompt) {
    if (auto* lines = qobject_cast<LinesEditor*>(field.entry())) lines->setPrompt(prompt);
    else if (auto* line = qobject_cast<QLineEdit*>(field.entry())) line->setPlaceholderText(prompt);
}

} // namespace muvelo
