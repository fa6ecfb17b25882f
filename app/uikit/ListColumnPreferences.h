#pragma once

// The columns of the app's table-like lists: each list declares its columns once; the user's choice of
// optional columns and the widths dragged to are kept per list in the user defaults; a fit decides, at
// every layout, which chosen columns fit and how wide each is drawn.
//
// A column is named by its identifier's raw value (the text that is stored). A list page brings an
// enumeration with a rawValue() of its own and makes its specifications with ListColumnSpec::of.

#include <QObject>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

namespace platform::defaults {
class UserDefaults;
}

enum class ListColumnAlignment { leading, center };

struct ListColumnSpec {
    std::string id;    // the identifier's raw value
    std::string title; // localisation key: header title and columns-menu entry
    double defaultWidth = 100;
    double minimumWidth = 40;
    double maximumWidth = 400;
    bool isRequired = false;
    int titleLineLimit = 1;
    ListColumnAlignment alignment = ListColumnAlignment::leading;

    template <class Id>
    static ListColumnSpec of(Id id, std::string title, double defaultWidth, double minimumWidth, double maximumWidth,
                             bool isRequired = false, int titleLineLimit = 1,
                             ListColumnAlignment alignment = ListColumnAlignment::leading) {
        return {std::string(rawValue(id)), std::move(title), defaultWidth, minimumWidth, maximumWidth, isRequired,
                titleLineLimit, alignment};
    }

    // Fixed-width columns (equal bounds) get no handle and no stored width.
    bool isResizable() const noexcept { return maximumWidth > minimumWidth; }
    // Raised to the minimum, then lowered to the maximum (so the maximum wins when they cross).
    double clamp(double width) const noexcept;
    // The clamped user width, or the clamped default without one.
    double effectiveWidth(const std::map<std::string, double>& widths) const;

    friend bool operator==(const ListColumnSpec&, const ListColumnSpec&) = default;
};

// Which of a list's columns are shown and how wide each is drawn, for one layout.
struct ListColumnFit {
    // Between neighbouring columns, and the reorder slot (18 points and one gap) in reorder mode.
    static constexpr double gap = 12;
    static constexpr double reorderSlot = 30;

    std::vector<ListColumnSpec> columns;
    std::map<std::string, double> widths;

    // Required columns always show; chosen optional ones in order while the running width stays
    // within `available` (the first that does not fit hides every later one); then, when the required
    // columns alone overflow, every column gives up width in proportion to its slack above its minimum.
    static ListColumnFit make(const std::vector<ListColumnSpec>& specs, const std::set<std::string>& chosen,
                              const std::map<std::string, double>& widths, bool reordering, double available);
    // 0 for a column that is not visible.
    double width(std::string_view id) const;
    // The width a list passes: its measured width less the header's 16-point padding on each side.
    static double availableWidth(double listWidth) noexcept { return listWidth - 32 > 0 ? listWidth - 32 : 0; }
};

// The user's column choices of one list, kept under "listColumns.<list>.chosen" (sorted raw values)
// and "listColumns.<list>.widths" (raw value -> points). Nothing is written at creation. Main actor only.
class ListColumnPreferences : public QObject {
    Q_OBJECT
public:
    ListColumnPreferences(const std::string& listName, std::vector<ListColumnSpec> specs,
                          platform::defaults::UserDefaults& defaults, QObject* parent = nullptr);

    const std::vector<ListColumnSpec>& specs() const noexcept { return specs_; }
    std::vector<ListColumnSpec> optionalSpecs() const;
    const std::set<std::string>& chosen() const noexcept { return chosen_; }
    const std::map<std::string, double>& widths() const noexcept { return widths_; }
    const std::string& chosenKey() const noexcept { return chosenKey_; }
    const std::string& widthsKey() const noexcept { return widthsKey_; }

    // Shows or hides an optional column and stores the choice; a required or unknown column changes
    // nothing. Announced even when the column already was in that state.
    void setChosen(bool isOn, const std::string& id);
    // Stores a resizable column's width, clamped, or with none removes it; an unknown or fixed-width
    // column changes nothing. The whole dictionary is written, an empty one included.
    void setWidth(std::optional<double> width, const std::string& id);
    // All optional columns shown, no widths, both keys removed.
    void restoreDefaults();

    ListColumnFit fit(bool reordering, double available) const {
        return ListColumnFit::make(specs_, chosen_, widths_, reordering, available);
    }

signals:
    void chosenChanged();
    void widthsChanged();

private:
    const ListColumnSpec* spec(const std::string& id) const;
    std::set<std::string> allOptional() const;
    void writeChosen();
    void writeWidths();

    std::vector<ListColumnSpec> specs_;
    platform::defaults::UserDefaults& defaults_;
    std::string chosenKey_;
    std::string widthsKey_;
    std::set<std::string> chosen_;
    std::map<std::string, double> widths_;
};

} // namespace muvelo
