#pragma once

// Parts of the rule editor sheet made apart from its layout: the drop zone, the row of one child
// component, and the looks the sheet's rows share (the rounded card, the caption, the named colours).

#include "app/rules/ComponentScanner.h"

#include <QFrame>
#include <QPixmap>

#include <functional>
#include <string>
#include <string_view>

class QLabel;

namespace muvelo {

// Takes a dragged local file or folder: the first one of a drag, nothing else.
class RuleDropZone : public QFrame {
    Q_OBJECT
public:
    explicit RuleDropZone(QWidget* parent = nullptr);
    bool isDropTargeted() const { return targeted_; }
    QLabel* label() const { return label_; }

signals:
    void pathDropped(const QString& path);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool targeted_ = false;
    QLabel* symbol_ = nullptr;
    QLabel* label_ = nullptr;
};

namespace ruleform {

// The colour the model names (a badge's, a component kind's); the placeholder colour for any other.
QColor namedColor(const std::string& name, const QPalette& palette);
// A frame in the base colour with 8-point corners, named `name` for its style sheet.
QFrame* roundedCard(QWidget* parent, const char* name);
// A plain-text label a little smaller than the body, in the placeholder colour.
QLabel* caption(QWidget* parent, bool wrap = true);
// One child component: its kind's symbol, its name over its identifier, its kind and the button that
// shows it in the file manager (`reveal`, run in `context`). `palette`: the sheet's.
QWidget* componentRow(const ComponentScanner::ScannedComponent& component, const QPalette& palette, QWidget* parent,
                      QObject* context, std::function<void(const std::string&)> reveal);

} // namespace ruleform

} // namespace muvelo
