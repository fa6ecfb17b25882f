#pragma once

// Header-only; include as "tests/support/AccessibilityAudit.h". Looks at windows as a screen reader and a
// keyboard user meet them: every control the keyboard reaches has a name (and an icon-only button a
// description too), and Tab visits the visible controls in reading order, top to bottom and left to right.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QLineEdit>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace muvelo::testsupport {

// Where a widget is, for a finding: its window's class and name, then its own class, name and text.
inline std::string accessibilityPlace(const QWidget& widget) {
    auto describe = [](const QWidget& w) {
        QString text = QString::fromUtf8(w.metaObject()->className());
        if (!w.objectName().isEmpty()) text += "#" + w.objectName();
        return text;
    };
    QString place = describe(*widget.window()) + " > " + describe(widget);
    if (auto* button = qobject_cast<const QAbstractButton*>(&widget); button != nullptr && !button->text().isEmpty()) {
        place += " \"" + button->text() + "\"";
    }
    return place.toStdString();
}

inline bool isAuditedControl(const QWidget& widget) {
    return qobject_cast<const QAbstractButton*>(&widget) || qobject_cast<const QLineEdit*>(&widget) ||
           qobject_cast<const QComboBox*>(&widget) || qobject_cast<const QAbstractSpinBox*>(&widget) ||
           qobject_cast<const QAbstractItemView*>(&widget) || qobject_cast<const QAbstractSlider*>(&widget) ||
           qobject_cast<const QTextEdit*>(&widget) || qobject_cast<const QPlainTextEdit*>(&widget);
}

// Reached by Tab now: shown in `window`, enabled, taking Tab focus itself.
inline bool isTabStop(const QWidget& widget, const QWidget& window) {
    return widget.window() == &window && widget.isVisibleTo(&window) && widget.isEnabled() &&
           (widget.focusPolicy() & Qt::TabFocus) != 0 && widget.focusProxy() == nullptr;
}

// Where a reader meets `widget` in `window`: its top left, kept inside the visible part of every scroll area
// around it, so that a control scrolled out of sight stands at that area's edge, not beyond a footer.
inline QPoint readingPlace(const QWidget& widget, const QWidget& window) {
    QPoint place = widget.mapTo(&window, QPoint(0, 0));
    for (const QWidget* up = widget.parentWidget(); up != nullptr && up != &window; up = up->parentWidget()) {
        const auto* area = qobject_cast<const QAbstractScrollArea*>(up);
        if (area == nullptr || !area->viewport()->isAncestorOf(&widget)) continue;
        const QRect seen(area->viewport()->mapTo(&window, QPoint(0, 0)), area->viewport()->size());
        place.setX(std::clamp(place.x(), seen.left(), std::max(seen.left(), seen.right())));
        place.setY(std::clamp(place.y(), seen.top(), std::max(seen.top(), seen.bottom())));
    }
    return place;
}

inline const QAbstractScrollArea* innermostScrollArea(const QWidget& widget) {
    for (const QWidget* up = widget.parentWidget(); up != nullptr; up = up->parentWidget()) {
        const auto* area = qobject_cast<const QAbstractScrollArea*>(up);
        if (area != nullptr && area->viewport()->isAncestorOf(&widget)) return area;
    }
    return nullptr;
}

// The findings for one window, each a line naming the widget and what it lacks. `tolerance` is how far
// (in pixels) a control may sit above or left of the one before it and still count as following it.
inline std::vector<std::string> accessibilityFindings(QWidget& window, int tolerance = 8) {
    std::vector<std::string> findings;
    const QList<QWidget*> all = window.findChildren<QWidget*>();
    for (QWidget* widget : all) {
        if (!isAuditedControl(*widget) || !isTabStop(*widget, window)) continue;
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        if (face == nullptr) {
            findings.push_back(accessibilityPlace(*widget) + ": no accessible interface");
            continue;
        }
        if (face->text(QAccessible::Name).trimmed().isEmpty()) {
            findings.push_back(accessibilityPlace(*widget) + ": no accessible name");
        }
        auto* button = qobject_cast<QAbstractButton*>(widget);
        // A toggle or check box says its meaning by its name and state; a plain button without text needs more.
        if (button != nullptr && !button->isCheckable() && button->text().trimmed().isEmpty() &&
            face->text(QAccessible::Description).trimmed().isEmpty()) {
            findings.push_back(accessibilityPlace(*widget) + ": an icon-only button without a description");
        }
    }

    // A sheet with buttons answers Return with its default one (Escape is the dialog's own reject).
    if (qobject_cast<QDialog*>(&window) != nullptr) {
        bool anyButton = false;
        bool anyDefault = false;
        for (QPushButton* button : window.findChildren<QPushButton*>()) {
            if (!button->isVisibleTo(&window)) continue;
            anyButton = true;
            anyDefault = anyDefault || button->isDefault();
        }
        if (anyButton && !anyDefault) findings.push_back(accessibilityPlace(window) + ": a sheet without a default button");
    }

    // The focus chain from the window, the visible tab stops only.
    std::vector<QWidget*> chain;
    QWidget* at = window.nextInFocusChain();
    for (int guard = 0; at != nullptr && at != &window && guard < 20000; ++guard, at = at->nextInFocusChain()) {
        if (isTabStop(*at, window)) chain.push_back(at);
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
        // Within one scroll area the content's own places count; across areas, the places a reader sees.
        const bool sameArea = innermostScrollArea(*chain[i - 1]) == innermostScrollArea(*chain[i]);
        const QPoint before = sameArea ? chain[i - 1]->mapTo(&window, QPoint(0, 0)) : readingPlace(*chain[i - 1], window);
        const QPoint next = sameArea ? chain[i]->mapTo(&window, QPoint(0, 0)) : readingPlace(*chain[i], window);
        // Up into a column further right (the sidebar's end to the page's top) starts that column.
        const bool nextColumn = next.x() >= before.x() + chain[i - 1]->width() - tolerance;
        const bool above = next.y() < before.y() - tolerance && !nextColumn;
        const bool sameLine = std::abs(next.y() - before.y()) <= tolerance;
        // A control below the previous one's top but beside it (a later column of the same band) follows it.
        const bool leftOnSameLine = sameLine && next.x() < before.x() - tolerance;
        if (above || leftOnSameLine) {
            findings.push_back(accessibilityPlace(*chain[i]) + ": Tab reaches it after " + accessibilityPlace(*chain[i - 1]) +
                               (above ? ", which is below it" : ", which is right of it on its line"));
        }
    }
    return findings;
}

// While it lives, audits every window each time it is painted (a shown window, or one whose picture is
// taken) and collects the findings, each once.
class AccessibilityAudit final : public QObject {
public:
    AccessibilityAudit() { QApplication::instance()->installEventFilter(this); }
    ~AccessibilityAudit() override { QApplication::instance()->removeEventFilter(this); }
    AccessibilityAudit(const AccessibilityAudit&) = delete;
    AccessibilityAudit& operator=(const AccessibilityAudit&) = delete;

    const std::set<std::string>& findings() const noexcept { return findings_; }
    // The window classes looked at.
    const std::set<std::string>& windows() const noexcept { return windows_; }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || !watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (!widget->isWindow() || inside_) return false;
        inside_ = true;
        windows_.insert(widget->metaObject()->className());
        for (std::string& finding : accessibilityFindings(*widget)) findings_.insert(std::move(finding));
        inside_ = false;
        return false;
    }

private:
    std::set<std::string> findings_;
    std::set<std::string> windows_;
    bool inside_ = false;
};

} // namespace muvelo::testsupport
