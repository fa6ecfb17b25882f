#pragma once

#include <QWidget>

#include <string>

class QLabel;

namespace muvelo {

// A page whose own content is not built yet: its title as a heading, in the interface language, and
// nothing else. The pages of later parts of the app start from it.
class TitledEmptyPage : public QWidget {
    Q_OBJECT
public:
    // `title` is a localisation key.
    explicit TitledEmptyPage(std::string title, QWidget* parent = nullptr);
    const std::string& titleKey() const noexcept { return title_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    std::string title_;
    QLabel* heading_;
};

} // namespace muvelo
