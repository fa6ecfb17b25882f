#pragma once

// One child rule in the child-rules window: its kind's symbol, name, identifier, kind and last match,
// a button that shows its file, and either its switch, mode, outbound, edit and delete buttons, or,
// while the parent's children inherit, a locked pill naming what it inherits. The row changes nothing
// itself: the list it belongs to does the saving and asking.

// moc reads only the classes; the types behind them stay out of its way.
#ifndef Q_MOC_RUN
#include "app/entities/AppRule.h"
#include "app/entities/OutboundDirectory.h"
#endif

#include <QFrame>

#include <vector>

class QCheckBox;
class QLabel;
class QToolButton;

namespace muvelo {

class ChildRuleRow : public QFrame {
    Q_OBJECT
public:
    ChildRuleRow(AppRule rule, AppRule parentRule, std::vector<OutboundDirectory::Entry> proxies, bool isLocked, Date now,
                 QWidget* parent = nullptr);

    const AppRule& rule() const noexcept { return rule_; }
    bool isLocked() const noexcept { return locked_; }
    // The shown texts, for the window's tests.
    QString nameText() const;
    QString modeText() const;
    QString entryText() const;
    QString pillText() const;
    bool offersReveal() const;
    QCheckBox* enableSwitch() const noexcept { return switch_; }
    QToolButton* editButton() const noexcept { return edit_; }
    QToolButton* deleteButton() const noexcept { return delete_; }
    QLabel* lockSymbol() const noexcept { return lock_; }

    static QColor modeColor(const OutboundReference& outbound);
    static QString modeWord(const OutboundReference& outbound);
    // The first entry with the outbound's id; none for direct, block or a gone entry.
    static std::optional<std::string> entryName(const OutboundReference& outbound, const std::vector<OutboundDirectory::Entry>& proxies);
    static QColor tint(AppType type, const QPalette& palette);
    static bool appPathExists(const AppRule& rule);

signals:
    void editRequested();
    void deleteRequested();
    void toggled(bool on);

private:
    void joinActions();

    AppRule rule_;
    bool locked_ = false;
    QLabel* name_ = nullptr;
    QLabel* mode_ = nullptr;
    QLabel* entry_ = nullptr;
    QLabel* pill_ = nullptr;
    QLabel* lock_ = nullptr;
    QToolButton* reveal_ = nullptr;
    QCheckBox* switch_ = nullptr;
    QToolButton* edit_ = nullptr;
    QToolButton* delete_ = nullptr;
};

} // namespace muvelo
