#pragma once

// The dashboard's three page cards (configuration, automation, live) side by side when their ideal
// widths fit, else the first above the other two, else one below the other. Each card keeps its own
// height; a row is as tall as its tallest card.

#include <QWidget>

#include <array>
#include <vector>

namespace muvelo {

class DashboardCardRow final : public QWidget {
    Q_OBJECT
public:
    enum class Arrangement { sideBySide, firstAboveTwo, stacked };
    static constexpr int spacing = 12;

    // The row takes the three cards as its children.
    DashboardCardRow(std::array<QWidget*, 3> cards, QWidget* parent = nullptr);

    // The first arrangement whose ideal width fits `width`, for cards of these ideal widths.
    static Arrangement arrangementFor(const std::array<int, 3>& idealWidths, int width);
    Arrangement arrangement() const noexcept { return arrangement_; }
    std::array<int, 3> idealWidths() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Where each card goes at `width`; the last entry's bottom is the row's height.
    std::vector<QRect> placesAt(int width, Arrangement arrangement) const;
    void place();

    std::array<QWidget*, 3> cards_;
    Arrangement arrangement_ = Arrangement::sideBySide;
};

} // namespace muvelo
