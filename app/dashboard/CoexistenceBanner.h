#pragma once

// The dashboard's banner of coexistence conflicts: one row per conflict the monitor shows (its title,
// its detail and "Don't remind again"), in the monitor's order. Hidden while there is none. The
// banner knows the conflicts only through the source handed to it.

#include <QWidget>

#include <string>
#include <vector>

class QVBoxLayout;

namespace muvelo {

class CoexistenceBannerSource {
public:
    // The title and the detail are interface texts in English; the signature names the row.
    struct Row {
        std::string signature;
        std::string title;
        std::string detail;
        friend bool operator==(const Row&, const Row&) = default;
    };
    virtual ~CoexistenceBannerSource() = default;
    virtual std::vector<Row> visibleConflicts() = 0;
    // "Don't remind again" for the row's conflict.
    virtual void dismiss(const std::string& signature) = 0;
};

class CoexistenceBanner : public QWidget {
    Q_OBJECT
public:
    // The source outlives the banner.
    explicit CoexistenceBanner(CoexistenceBannerSource& source, QWidget* parent = nullptr);

    const std::vector<CoexistenceBannerSource::Row>& rows() const noexcept { return rows_; }

public slots:
    // The source's conflicts changed.
    void refresh();

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void render();
    // The rows' holders, top to bottom.
    std::vector<QWidget*> rowHolders() const;

    CoexistenceBannerSource& source_;
    std::vector<CoexistenceBannerSource::Row> rows_;
    QVBoxLayout* column_ = nullptr;
};

} // namespace muvelo
