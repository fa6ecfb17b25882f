#include "app/dashboard/DashboardCardRow.h"

#include <QEvent>

#include <algorithm>

namespace muvelo {

namespace {

int idealHeight(const QWidget& card, int width) {
    return card.hasHeightForWidth() ? card.heightForWidth(width) : card.sizeHint().height();
}

} // namespace

DashboardCardRow::DashboardCardRow(std::array<QWidget*, 3> cards, QWidget* parent) : QWidget(parent), cards_(cards) {
    setObjectName("dashboardCardRow");
    for (QWidget* card : cards_) card->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

DashboardCardRow::Arrangement DashboardCardRow::arrangementFor(const std::array<int, 3>& ideal, int width) {
    if (ideal[0] + ideal[1] + ideal[2] + 2 * spacing <= width) return Arrangement::sideBySide;
    if (std::max(ideal[0], ideal[1] + ideal[2] + spacing) <= width) return Arrangement::firstAboveTwo;
    return Arrangement::stacked;
}

std::array<int, 3> DashboardCardRow::idealWidths() const {
    return {cards_[0]->sizeHint().width(), cards_[1]->sizeHint().width(), cards_[2]->sizeHint().width()};
}

std::vector<QRect> DashboardCardRow::placesAt(int width, Arrangement arrangement) const {
    std::vector<QRect> places;
    const std::array<int, 3> ideal = idealWidths();
    // Cards of one row start at its top, each at least as wide as it would be (the arrangement was
    // chosen so that they fit), sharing what is left equally; too narrow for that, they share it all.
    auto row = [&](int top, std::vector<int> indices) {
        const int count = static_cast<int>(indices.size());
        int wanted = spacing * (count - 1);
        for (int index : indices) wanted += ideal[static_cast<std::size_t>(index)];
        const int left = width - wanted;
        const int share = std::max(0, (width - spacing * (count - 1)) / count);
        int x = 0;
        int tallest = 0;
        for (int i = 0; i < count; ++i) {
            const int own = ideal[static_cast<std::size_t>(indices[static_cast<std::size_t>(i)])];
            // The last card takes what rounding left over.
            const int w = i == count - 1 ? std::max(0, width - x) : left >= 0 ? own + left / count : share;
            const int h = idealHeight(*cards_[static_cast<std::size_t>(indices[static_cast<std::size_t>(i)])], w);
            places.emplace_back(x, top, w, h);
            tallest = std::max(tallest, h);
            x += w + spacing;
        }
        return top + tallest;
    };
    switch (arrangement) {
    case Arrangement::sideBySide: row(0, {0, 1, 2}); break;
    case Arrangement::firstAboveTwo: row(row(0, {0}) + spacing, {1, 2}); break;
    case Arrangement::stacked: row(row(row(0, {0}) + spacing, {1}) + spacing, {2}); break;
    }
    return places;
}

int DashboardCardRow::heightForWidth(int width) const {
    int bottom = 0;
    for (const QRect& place : placesAt(width, arrangementFor(idealWidths(), width))) bottom = std::max(bottom, place.bottom() + 1);
    return bottom;
}

QSize DashboardCardRow::sizeHint() const {
    const std::array<int, 3> ideal = idealWidths();
    const int sideBySide = ideal[0] + ideal[1] + ideal[2] + 2 * spacing;
    // As tall as the arrangement at the width it has: a page column of fixed-height sections asks the
    // hint, not the height for its width.
    return {sideBySide, heightForWidth(width() > 0 ? width() : sideBySide)};
}

QSize DashboardCardRow::minimumSizeHint() const {
    int narrowest = 0;
    for (QWidget* card : cards_) narrowest = std::max(narrowest, card->minimumSizeHint().width());
    return {narrowest, 0};
}

bool DashboardCardRow::event(QEvent* event) {
    // A card whose text changed asks for room again.
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        place();
    }
    return QWidget::event(event);
}

void DashboardCardRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

void DashboardCardRow::place() {
    const Arrangement next = arrangementFor(idealWidths(), width());
    const int height = heightForWidth(width());
    if (next != arrangement_ || height != this->height()) {
        arrangement_ = next;
        updateGeometry();
    }
    const std::vector<QRect> places = placesAt(width(), arrangement_);
    for (std::size_t i = 0; i < cards_.size(); ++i) cards_[i]->setGeometry(places[i]);
}

} // namespace muvelo
