#pragma once

// The live log's rows as the connections page's list shows them.

#include "app/connections/ConnectionRowPresentation.h"

#include <QAbstractListModel>
#include <QIcon>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ConnectionsViewModel;
struct ConnectionDisplayEntry;

// The rows the list shows, brought to the model's entries by changes of the rows that differ only
// (inserted, removed, moved, changed), at most `rowsPerTurn` of them in one turn of the event loop: a
// selection stays on its entry, and a large poll never holds the GUI thread for long.
class ConnectionEntriesModel : public QAbstractListModel {
public:
    static constexpr int rowsPerTurn = 100;
    explicit ConnectionEntriesModel(ConnectionsViewModel& model, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    const ConnectionRowPresentation& presentation(int row) const;
    const ConnectionDisplayEntry& entry(int row) const;
    // The app's icon: the owner's, else the process's; null when neither resolves to one.
    QIcon icon(int row) const;
    // One turn's changes towards the model's entries now, the rest on later turns.
    void follow();
    // Whether the shown rows are the model's entries.
    bool isCurrent() const noexcept;
    // The rows' texts are made again (the language or Discovery changed).
    void refreshPresentations();
    // Called after each turn's changes.
    void setAfterChanges(std::function<void()> after) { afterChanges_ = std::move(after); }

private:
    struct Shown {
        // The list the entry is in, kept while it shows.
        std::shared_ptr<const std::vector<ConnectionDisplayEntry>> list;
        std::size_t index = 0;
        mutable std::optional<ConnectionRowPresentation> presentation;
        const ConnectionDisplayEntry& entry() const;
    };
    // False when the turn's budget ran out first.
    bool changeTowards(const std::shared_ptr<const std::vector<ConnectionDisplayEntry>>& target);
    void scheduleTurn();

    ConnectionsViewModel& model_;
    std::vector<Shown> shown_;
    // The model's list that the shown rows equal, once they do.
    std::shared_ptr<const std::vector<ConnectionDisplayEntry>> shownList_;
    bool scheduled_ = false;
    std::function<void()> afterChanges_;
    mutable std::map<std::string, QIcon> appIcons_;
    mutable std::map<std::string, QIcon> fileIcons_;
};

} // namespace muvelo
