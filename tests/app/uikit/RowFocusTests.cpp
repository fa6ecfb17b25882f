#include "app/uikit/RowFocus.h"
#include "tests/support/QtWaits.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>
#include <vector>

namespace muvelo {
namespace {

// Rows of "open", "edit" and "delete", drawn anew from their keys as a page draws them after a change.
class Rows {
public:
    explicit Rows(QWidget& window) : layout_(new QVBoxLayout(&window)) {}

    void draw(const std::vector<std::string>& keys) {
        for (QWidget* row : rows_) {
            row->hide();
            row->deleteLater();
        }
        rows_.clear();
        for (const std::string& key : keys) {
            auto* row = new QWidget();
            row->setObjectName(QString::fromStdString(key));
            auto* line = new QHBoxLayout(row);
            for (const char* name : {"open", "edit", "delete"}) {
                auto* button = new QPushButton(QString::fromLatin1(name), row);
                button->setObjectName(name);
                line->addWidget(button);
            }
            layout_->addWidget(row);
            rows_.push_back(row);
        }
        keys_ = keys;
    }

    const std::vector<std::string>& keys() const { return keys_; }
    RowWidgets widgets() const {
        return [this](std::size_t row) { return std::vector<QWidget*>{rows_[row]}; };
    }
    QWidget* row(std::size_t at) const { return rows_[at]; }

    // "B edit": the focused button and its row; "elsewhere" outside the rows.
    std::string focused() const {
        QWidget* focus = QApplication::focusWidget();
        for (QWidget* row : rows_) {
            if (focus != nullptr && row->isAncestorOf(focus)) return row->objectName().toStdString() + " " + focus->objectName().toStdString();
        }
        return "elsewhere";
    }

private:
    QVBoxLayout* layout_;
    std::vector<QWidget*> rows_;
    std::vector<std::string> keys_;
};

// The focus follows its row's key to wherever the row now stands; a row gone takes it nowhere the page
// did not choose.
TEST(RowFocus, TheFocusFollowsItsRowsKeyAndIsNotPlacedForARowGone) {
    testsupport::qtApplication();
    const struct {
        const char* change;
        std::vector<std::string> after;
        std::string focused; // "" for none placed
    } cases[] = {
        {"B moved to the top", {"B", "A", "C"}, "B edit"},
        {"B deleted", {"A", "C"}, ""},
    };
    for (const auto& step : cases) {
        QWidget window;
        Rows rows(window);
        rows.draw({"A", "B", "C"});
        window.show();
        window.activateWindow();
        ASSERT_TRUE(testsupport::windowActive(window));
        rows.row(1)->findChild<QPushButton*>("edit")->setFocus();
        ASSERT_EQ(rows.focused(), "B edit");

        const RowFocus<std::string> focus(rows.keys(), rows.widgets());
        ASSERT_TRUE(focus);
        rows.draw(step.after);
        const std::optional<RowFocusPlace> place = focus.in(rows.keys());
        if (step.focused.empty()) {
            EXPECT_FALSE(place) << step.change;
            continue;
        }
        ASSERT_TRUE(place) << step.change;
        EXPECT_TRUE(place->restore({rows.row(place->row)})) << step.change;
        EXPECT_EQ(rows.focused(), step.focused) << step.change;
    }
}

} // namespace
} // namespace muvelo
