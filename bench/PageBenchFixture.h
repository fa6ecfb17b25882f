// What the page benchmarks share: Qt's offscreen application, the settling of its event loop, a page's
// first paint and search keystrokes, and the plain QTableView over the same rows' texts that they are
// measured against.
#pragma once

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QString>
#include <QTableView>

#include <memory>
#include <string>
#include <vector>

namespace muvelo::bench {

// Made once for the whole program, on the offscreen platform.
inline QApplication& offscreenApplication(const char* programName) {
    static std::string name = programName;
    static int argc = 3;
    static char option[] = "-platform", platform[] = "offscreen";
    static char* argv[] = {name.data(), option, platform, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

inline void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Each run times the widget `make` returns made, shown and drawn; `after` (given the widget) and taking
// it down are outside the time.
template <class Make, class After>
void timeFirstPaint(benchmark::State& state, int width, int height, Make make, After after) {
    for (auto _ : state) {
        auto widget = make();
        widget->resize(width, height);
        widget->show();
        settle();
        benchmark::DoNotOptimize(widget->grab());
        state.PauseTiming();
        after(*widget);
        widget.reset();
        state.ResumeTiming();
    }
}

// Each run types one of the two search texts in turn and times the frame after it.
template <class Type>
void timeKeystrokes(benchmark::State& state, QWidget& shown, const QString& shorter, const QString& longer, Type type) {
    bool flip = false;
    for (auto _ : state) {
        type(flip ? shorter : longer);
        flip = !flip;
        settle();
        benchmark::DoNotOptimize(shown.grab());
    }
}

using TextRows = std::vector<std::vector<QString>>;

inline std::unique_ptr<QStandardItemModel> plainTableModel(const TextRows& rows, int columns) {
    auto model = std::make_unique<QStandardItemModel>(int(rows.size()), columns);
    for (int r = 0; r < int(rows.size()); ++r) {
        for (int c = 0; c < columns; ++c) model->setItem(r, c, new QStandardItem(rows[std::size_t(r)][std::size_t(c)]));
    }
    return model;
}

// The reference first paint: a standard item model made from the rows' texts and its table's first frame.
inline void plainTableFirstPaint(benchmark::State& state, const TextRows& rows, int columns) {
    for (auto _ : state) {
        auto model = plainTableModel(rows, columns);
        auto view = std::make_unique<QTableView>();
        view->setModel(model.get());
        view->resize(1200, 700);
        view->show();
        settle();
        benchmark::DoNotOptimize(view->grab());
        state.PauseTiming();
        view.reset();
        model.reset();
        state.ResumeTiming();
    }
}

// The reference keystroke: a filter proxy's fixed string over every column, and its table's frame.
inline void plainTableSearchKeystroke(benchmark::State& state, const TextRows& rows, int columns,
                                      const QString& shorter, const QString& longer) {
    auto model = plainTableModel(rows, columns);
    QSortFilterProxyModel filter;
    filter.setSourceModel(model.get());
    filter.setFilterCaseSensitivity(Qt::CaseInsensitive);
    filter.setFilterKeyColumn(-1);
    QTableView view;
    view.setModel(&filter);
    view.resize(1200, 700);
    view.show();
    settle();
    timeKeystrokes(state, view, shorter, longer, [&](const QString& text) { filter.setFilterFixedString(text); });
}

} // namespace muvelo::bench
