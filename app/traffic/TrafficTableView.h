#pragma once

// The Traffic page's table: a flat item model over the lines shown (each open row followed by its
// children) and the view that draws them. A reload that brings other counts for the same lines
// only rewrites their texts; the lines themselves are remade only when the set of lines changes.

// moc reads only the classes; the types behind them stay out of its way.
#ifndef Q_MOC_RUN
#include "app/traffic/TrafficTableRows.h"
#endif

#include <QAbstractTableModel>
#include <QIcon>
#include <QObject>
#include <QString>
#include <QTableView>

#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace muvelo {

class TrafficPageSources;

// One line as drawn: its texts made once per change, not at every paint.
struct TrafficTableLine {
    std::string id;
    int depth = 0;
    bool opens = false;   // has children
    bool isOpen = false;
    QString title;
    bool secondaryTitle = false;
    // Said after the title, in the secondary colour: what tells the line from another of its name (a
    // deleted rule or outbound, a process of an app), empty for most.
    QString detail;
    std::optional<QIcon> icon;  // process rows: the app's icon or the placeholder
    QString titleTip;
    bool counted = true;
    QString up;
    QString down;
    QString connections;
};

class TrafficTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { name = 0, upload, download, connectionCount, columnCount_ };
    enum Role { depthRole = Qt::UserRole + 1, opensRole, openRole, idRole, countedRole, secondaryRole, detailRole };

    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Whether the lines changed as a set (a reset) or only their texts (a change of data).
    enum class Change { none, texts, lines };
    Change setLines(std::vector<TrafficTableLine> lines);
    const std::vector<TrafficTableLine>& lines() const noexcept { return lines_; }

private:
    std::vector<TrafficTableLine> lines_;
};

class TrafficTableView : public QTableView {
    Q_OBJECT
public:
    static constexpr int lineHeight = 28;
    static constexpr int uploadWidth = 96;
    static constexpr int downloadWidth = 96;
    static constexpr int connectionsWidth = 84;

    explicit TrafficTableView(TrafficPageSources& sources, QWidget* parent = nullptr);
    void setRows(std::vector<TrafficTableRow> rows, const std::string& locale);
    void toggle(const std::string& id);
    const std::unordered_set<std::string>& open() const noexcept { return open_; }
    const std::vector<TrafficTableRow>& rows() const noexcept { return rows_; }
    // The lines drawn, as their row ids.
    std::vector<std::string> shownIDs() const;
    TrafficTableModel& lineModel() noexcept { return model_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    TrafficTableLine lineOf(const TrafficTableRow& row, int depth, const std::optional<std::set<UUID>>& existing) const;
    void placeUncountedNotes();

    TrafficPageSources& sources_;
    TrafficTableModel model_;
    std::vector<TrafficTableRow> rows_;
    std::unordered_set<std::string> open_;
    // The rules and outbounds there now, as the last rows were drawn.
    std::optional<std::set<UUID>> existing_;
    std::string locale_ = "en_US";
    bool built_ = false;
};

} // namespace muvelo
