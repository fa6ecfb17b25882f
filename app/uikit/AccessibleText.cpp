/*
 * Keeps a widget's accessible name and description in the current language through a small child
 * object that filters the widget's events. The first call for a widget creates that child; later
 * calls find it and change its keys, so a widget has one follower however often its texts are set.
 */
#include "app/uikit/AccessibleText.h"

#include "app/shell/AppLanguage.h"

#include <QEvent>
#include <QObject>
#include <QWidget>

namespace muvelo {

namespace {

// Lives as the widget's child and follows its language changes.
class AccessibleTextFollower final : public QObject {
public:
    AccessibleTextFollower(QWidget& widget, std::string nameKey, std::string descriptionKey)
        : QObject(&widget), widget_(widget), nameKey_(std::move(nameKey)), descriptionKey_(std::move(descriptionKey)) {
        widget_.installEventFilter(this);
        apply();
    }
    void setKeys(std::string nameKey, std::string descriptionKey) {
        if (!nameKey.empty()) nameKey_ = std::move(nameKey);
        if (!descriptionKey.empty()) descriptionKey_ = std::move(descriptionKey);
        apply();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &widget_ && event->type() == QEvent::LanguageChange) apply();
        // The event is only watched: returning false lets the widget handle its own language
        // change.
        return false;
    }

private:
    void apply() {
        if (!nameKey_.empty()) widget_.setAccessibleName(AppLanguage::localizedForCurrentChoice(nameKey_));
        if (!descriptionKey_.empty()) widget_.setAccessibleDescription(AppLanguage::localizedForCurrentChoice(descriptionKey_));
    }

    QWidget& widget_;
    std::string nameKey_;
    std::string descriptionKey_;
};

} // namespace

void setAccessibleTexts(QWidget& widget, std::string_view nameKey, std::string_view descriptionKey) {
    for (QObject* child : widget.children()) {
        // The class has no Q_OBJECT, so qobject_cast could not be used for it; dynamic_cast picks
        // it out among the other children.
        if (auto* follower = dynamic_cast<AccessibleTextFollower*>(child)) {
            follower->setKeys(std::string(nameKey), std::string(descriptionKey));
            return;
        }
    }
    // Not leaked: the constructor makes the widget its parent, which deletes it.
    new AccessibleTextFollower(widget, std::string(nameKey), std::string(descriptionKey));
}

} // namespace muvelo
