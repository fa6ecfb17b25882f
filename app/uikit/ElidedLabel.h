#pragma once

#include <QLabel>

namespace muvelo {

// A one-line label that ends in "…" when it is drawn narrower than its text. Its size hint is the whole
// text; it may be given less.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    // Where the "…" goes: at the end unless set.
    void setElideMode(Qt::TextElideMode mode);

signals:
    // The width the label is drawn at changed (after a layout).
    void drawnWidthChanged(int width);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Qt::TextElideMode mode_ = Qt::ElideRight;
};

} // namespace muvelo
