#pragma once

// The dashboard's statistics card: a column per count, each opening its page when clicked and, when it
// has an add, carrying a round plus button at its top-right corner that opens the add sheet instead. The
// columns share one row; four or more that do not fit it go in two rows, the first three above the
// rest. Main actor only.

#include "app/dashboard/DashboardStats.h"

#include <QAbstractButton>
#include <QLayout>
#include <QToolButton>
#include <QWidget>

#include <vector>

class QLabel;

namespace muvelo {

class AppNavigation;
class HoverFade;

// Places its columns side by side at the widths `dashboardStatColumnWidths` gives them, full height.
class DashboardStatsRowLayout final : public QLayout {
public:
    explicit DashboardStatsRowLayout(QWidget* parent = nullptr);
    ~DashboardStatsRowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

    std::vector<double> naturalWidths() const;

private:
    std::vector<QLayoutItem*> items_;
};

// The plus button: a 24-point circle, fainter at rest than under the pointer or pressed.
class DashboardAddButton final : public QToolButton {
    Q_OBJECT
public:
    explicit DashboardAddButton(QWidget* parent = nullptr);
    HoverFade& hover() noexcept { return *hover_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    HoverFade* hover_;
};

class DashboardStatColumn final : public QAbstractButton {
    Q_OBJECT
public:
    explicit DashboardStatColumn(DashboardStat stat, QWidget* parent = nullptr);

    const DashboardStat& stat() const noexcept { return stat_; }
    // None without an add.
    DashboardAddButton* addButton() const noexcept { return add_; }
    QString countText() const;
    QString titleText() const;
    void setCount(std::int64_t count);
    void setLeadingDivider(bool shown);
    bool hasLeadingDivider() const noexcept { return leadingDivider_; }
    void retranslate();
    HoverFade& hover() noexcept { return *hover_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    DashboardStat stat_;
    QWidget* body_;
    QLabel* count_;
    QLabel* title_;
    DashboardAddButton* add_ = nullptr;
    HoverFade* hover_;
    bool leadingDivider_ = false;
};

class DashboardStatsCard final : public QWidget {
    Q_OBJECT
public:
    // The navigation outlives the card; `library` too, when given (without it no column has a plus).
    DashboardStatsCard(AppNavigation& navigation, DashboardLibrary* library, QWidget* parent = nullptr);

    void setStats(std::vector<DashboardStat> stats);
    // The columns in display order; the rows they are in: one, or two.
    std::vector<DashboardStatColumn*> columns() const { return columns_; }
    int rowCount() const noexcept { return rowCount_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void arrange();
    void open(NavigationItem page);
    void add(DashboardStatAdd add);

    AppNavigation& navigation_;
    DashboardLibrary* library_;
    std::vector<DashboardStat> stats_;
    std::vector<DashboardStatColumn*> columns_;
    int rowCount_ = 0;
};

} // namespace muvelo
