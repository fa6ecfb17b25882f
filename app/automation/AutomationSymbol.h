#pragma once

// A symbol drawn in one colour at a fixed size: the page's and the form's row icons.

#include <QColor>
#include <QWidget>

#include <string>

namespace muvelo {

class AutomationSymbol : public QWidget {
    Q_OBJECT
public:
    AutomationSymbol(std::string name, QColor color, int size, QWidget* parent = nullptr);
    const std::string& name() const noexcept { return name_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name_;
    QColor color_;
};

} // namespace muvelo
