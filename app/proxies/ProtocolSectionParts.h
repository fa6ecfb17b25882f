#pragma once

// The pieces the protocol sections of the proxy sheet are made of, so that they look like the
// sheet's own sections: a card of rows, a row of a label, its help glyph, a flexible space and the
// control, a column of a title line over a tall field, and a switch labelled by its text and glyph.

#include <QFont>
#include <QString>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class QWidget;

namespace muvelo {

class FormTextField;

struct PsfCard {
    QWidget* card;
    QVBoxLayout* rows;
};

// A card without a parent; the sheet takes it into its form.
PsfCard psfCard();
// `controlGrows` false: the control keeps its natural width behind a flexible space.
QWidget* psfRow(QWidget* parent, QLabel* label, QWidget* control, const char* help = nullptr, bool controlGrows = true);
QWidget* psfColumn(QWidget* parent, QLabel* title, const char* help, QWidget* field);
QWidget* psfSwitchRow(QWidget* parent, QCheckBox* box, const char* help);
QString psfText(std::string_view key);
QFont psfHeaderFont();
// Refills the picker only when its choices changed, then selects `current`.
void psfFillPicker(QComboBox& picker, const std::vector<std::pair<QString, int>>& items, int current);
// Sets the text only when it differs, so the cursor stays where the user types.
void psfShowText(QLineEdit& field, const std::string& text);
// A prompt in the interface language, shown again after a language change.
void psfSetPrompt(FormTextField& field, const QString& prompt);

} // namespace muvelo
