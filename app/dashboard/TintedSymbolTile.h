#pragma once

// The tile beside a dashboard note's or the status card's text: a rounded square tinted with the tone
// at 12% opacity behind the tone's symbol.

#include <QColor>
#include <QWidget>

#include <string>

namespace muvelo {

class TintedSymbolTile : public QWidget {
public:
    // `side` points square with corners of `radius`; the symbol sits `inset` points in from each edge.
    TintedSymbolTile(int side, double radius, double inset, QWidget* parent);
    // The tint always shows; the symbol only while `symbolShown`.
    void showSymbol(std::string symbol, QColor tone, bool symbolShown = true);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    double inset_;
    std::string symbol_;
    QColor tone_;
    bool symbolShown_ = false;
};

} // namespace muvelo
