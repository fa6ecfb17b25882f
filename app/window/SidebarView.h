#pragma once

// The main window's left column: the app's icon and name, the pages in five sections with the selection
// kept equal to the page shown, and the Feedback button. A title or the name drawn narrower than its
// measured text asks the sidebar state to grow.

#include "app/window/SidebarState.h"

#include <QKeySequence>
#include <QPointer>
#include <QShortcut>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <map>

class QLabel;
class QVBoxLayout;

namespace muvelo {

class AppNavigation;
class ElidedLabel;

// One page of the sidebar: its symbol and its title on one line; clicking it selects the page.
class SidebarRow : public QWidget {
    Q_OBJECT
public:
    // The room the row takes beside its title: 8 points of the list's inset on each side, 10 of padding on
    // each side, the 18-point symbol and 8 between symbol and title (one point under the allowance, left
    // for the column's separator).
    static constexpr int listInset = 8;
    static constexpr int padding = 10;
    static constexpr int symbolSide = 18;
    static constexpr int spacing = 8;

    SidebarRow(NavigationItem item, QWidget* parent = nullptr);
    NavigationItem item() const noexcept { return item_; }
    void setSelected(bool selected);
    bool isSelected() const noexcept { return selected_; }
    ElidedLabel& titleLabel() noexcept { return *title_; }
    void retranslate();
    // The key that opens the row's page, named in its tool tip ("Dashboard (Ctrl+1)"); empty for none.
    void setShortcut(const QKeySequence& keys);
    const QKeySequence& shortcut() const noexcept { return shortcut_; }

signals:
    void clicked(NavigationItem item);
    void titleWidthChanged(NavigationItem item, int width);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The title's and the symbol's colours, from the palette of now.
    void recolour();
    void refreshSymbol();
    NavigationItem item_;
    bool selected_ = false;
    QLabel* symbol_;
    ElidedLabel* title_;
    QKeySequence shortcut_;
};

class SidebarHeader : public QWidget {
    Q_OBJECT
public:
    explicit SidebarHeader(QWidget* parent = nullptr);
    ElidedLabel& nameLabel() noexcept { return *name_; }

signals:
    void nameWidthChanged(int width);

private:
    ElidedLabel* name_;
};

class SidebarFooter : public QWidget {
    Q_OBJECT
public:
    explicit SidebarFooter(std::function<void()> feedback, QWidget* parent = nullptr);
    void retranslate();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void recolour();
    std::function<void()> feedback_;
    class QPushButton* button_;
};

class SidebarView : public QWidget {
    Q_OBJECT
public:
    // `feedback` runs when the Feedback button is pressed.
    SidebarView(AppNavigation& navigation, SidebarState& state, SidebarPages pages, std::function<void()> feedback,
                QWidget* parent = nullptr);
    ~SidebarView() override;

    void setPages(SidebarPages pages);
    // Ctrl+1 to Ctrl+9, then Ctrl+0, for the rows in sidebar order; none past the tenth.
    static QKeySequence shortcutForRow(std::size_t index);
    const SidebarPages& pages() const noexcept { return pages_; }
    // The listed rows in order.
    std::vector<SidebarRow*> rows() const;
    SidebarRow* row(NavigationItem item) const;
    SidebarHeader& header() noexcept { return *header_; }
    // The section headers in order ("Configuration", "Automation", "Monitoring").
    std::vector<QLabel*> sectionHeaders() const;
    // Looks again at every title and the name: one drawn narrower than it needs asks to grow.
    void recheckTruncation();

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void rebuild();
    void applyWidth();
    void syncSelection();
    void checkRow(NavigationItem item, int width);
    void checkHeader(int width);
    void growLater();

    AppNavigation& navigation_;
    SidebarState& state_;
    SidebarPages pages_;
    SidebarHeader* header_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    SidebarFooter* footer_;
    std::map<NavigationItem, SidebarRow*> rows_;
    std::vector<std::pair<QLabel*, const char*>> sections_;
    // Parented to the sidebar's parent where it has one, so they still work while the sidebar is hidden.
    std::vector<QPointer<QShortcut>> shortcuts_;
    bool growthQueued_ = false;
};

} // namespace muvelo
