#pragma once

// Header-only; include as "tests/support/LookAudit.h". Looks at open windows after the look or the
// language changed under them: every text a widget shows stands out from what the look now paints
// behind it, and none is still an English text the interface language has its own words for.

#include "app/shell/AppLanguage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace muvelo::testsupport {

// A dark look made from `light`, as the appearance setting makes one, for a test with no settings of its own.
inline QPalette darkLookOf(QPalette light) {
    for (const auto& [role, color] :
         {std::pair{QPalette::Window, QColor(45, 45, 48)}, std::pair{QPalette::WindowText, QColor(232, 232, 232)},
          std::pair{QPalette::Base, QColor(30, 30, 32)}, std::pair{QPalette::Text, QColor(232, 232, 232)},
          std::pair{QPalette::Button, QColor(45, 45, 48)}, std::pair{QPalette::ButtonText, QColor(232, 232, 232)},
          std::pair{QPalette::PlaceholderText, QColor(128, 128, 128)}})
        light.setColor(role, color);
    return light;
}

// The contrast of two opaque colours as the web's accessibility guidelines measure it: 1 (none) to 21.
inline double lookContrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// `over` painted with `color` on top, as a translucent text colour is seen.
inline QColor lookComposited(const QColor& color, const QColor& over) {
    const double alpha = color.alphaF();
    return QColor::fromRgbF(color.redF() * alpha + over.redF() * (1 - alpha), color.greenF() * alpha + over.greenF() * (1 - alpha),
                            color.blueF() * alpha + over.blueF() * (1 - alpha));
}

struct LookFinding {
    std::string place;
    std::string problem;
};

inline std::string lookPlace(const QWidget& widget, const QString& text) {
    QString place = QString::fromUtf8(widget.metaObject()->className());
    if (!widget.objectName().isEmpty()) place += "#" + widget.objectName();
    return (place + " \"" + text.left(40) + "\"").toStdString();
}

// Every shown, enabled widget of `root` whose text (or, in an empty field, its prompt) has less than
// `least` contrast with the application's current colour for what it stands on: the window for labels,
// boxes and tabs, the base for fields, the button colour for buttons. A widget whose style sheet paints
// a background of its own (not a transparent one) chose both colours and is left out.
inline std::vector<LookFinding> unreadableTexts(QWidget& root, double least = 1.6) {
    std::vector<LookFinding> found;
    const QPalette look = QApplication::palette();
    const auto check = [&](const QWidget& widget, const QString& text, const QColor& color, QPalette::ColorRole behind) {
        if (text.trimmed().isEmpty()) return;
        const QColor background = look.color(behind);
        const double contrast = lookContrast(lookComposited(color, background), background);
        if (contrast < least)
            found.push_back({lookPlace(widget, text), "contrast " + std::to_string(contrast) + ": " + color.name().toStdString() +
                                                          " on " + background.name().toStdString()});
    };
    QList<QWidget*> widgets = root.findChildren<QWidget*>();
    widgets.prepend(&root);
    for (QWidget* widget : widgets) {
        if (!widget->isVisibleTo(&root) || !widget->isEnabled()) continue;
        const QString sheet = widget->styleSheet();
        if (sheet.contains(QLatin1String("background")) && !sheet.contains(QLatin1String("transparent"))) continue;
        const QPalette& own = widget->palette();
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            check(*label, label->text(), own.color(label->foregroundRole()), QPalette::Window);
        } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
            if (line->text().isEmpty()) check(*line, line->placeholderText(), own.color(QPalette::PlaceholderText), QPalette::Base);
            else check(*line, line->text(), own.color(QPalette::Text), QPalette::Base);
        } else if (auto* lines = qobject_cast<QPlainTextEdit*>(widget)) {
            if (lines->toPlainText().isEmpty())
                check(*lines, lines->placeholderText(), own.color(QPalette::PlaceholderText), QPalette::Base);
            else check(*lines, lines->toPlainText(), own.color(QPalette::Text), QPalette::Base);
        } else if (auto* push = qobject_cast<QPushButton*>(widget)) {
            check(*push, push->text(), own.color(QPalette::ButtonText), QPalette::Button);
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            check(*button, button->text(), own.color(QPalette::WindowText), QPalette::Window);
        } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
            check(*box, box->title(), own.color(QPalette::WindowText), QPalette::Window);
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            check(*combo, combo->currentText(), own.color(QPalette::ButtonText), QPalette::Button);
        }
    }
    return found;
}

// Every shown text of `root` that is still an English text `language` has its own words for.
inline std::vector<LookFinding> untranslatedTexts(QWidget& root, AppLanguage::Case language) {
    std::vector<LookFinding> found;
    const auto check = [&](const QWidget& widget, QString text) {
        text.remove(QLatin1Char('&'));
        if (text.trimmed().isEmpty()) return;
        const std::string key = text.toStdString();
        if (AppLanguage::localized(key, language) != text) found.push_back({lookPlace(widget, text), "still in English"});
    };
    QList<QWidget*> widgets = root.findChildren<QWidget*>();
    widgets.prepend(&root);
    for (QWidget* widget : widgets) {
        if (!widget->isVisibleTo(&root)) continue;
        if (auto* label = qobject_cast<QLabel*>(widget)) check(*label, label->text());
        else if (auto* button = qobject_cast<QAbstractButton*>(widget)) check(*button, button->text());
        else if (auto* box = qobject_cast<QGroupBox*>(widget)) check(*box, box->title());
        else if (auto* line = qobject_cast<QLineEdit*>(widget)) check(*line, line->placeholderText());
        else if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
            for (int i = 0; i < tabs->count(); ++i) check(*tabs, tabs->tabText(i));
        }
    }
    return found;
}

inline std::string lookFindingsText(const std::vector<LookFinding>& findings) {
    std::string text;
    for (const LookFinding& finding : findings) text += "  " + finding.place + ": " + finding.problem + "\n";
    return text;
}

} // namespace muvelo::testsupport
