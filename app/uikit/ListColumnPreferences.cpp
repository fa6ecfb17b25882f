/*
 * Decides which columns of a list fit a given width and how wide each one is, and remembers the
 * user's choices. ListColumnFit::make is a plain calculation over the specs, the chosen ids and
 * the widths. ListColumnPreferences holds those two inputs, loads them from UserDefaults in its
 * constructor, and on each accepted change updates its memory, emits a signal and then writes the
 * value back.
 */
#include "app/uikit/ListColumnPreferences.h"

#include "platform/defaults/UserDefaults.h"

#include <algorithm>

namespace muvelo {

// With limits 40 and 200, 20 gives 40 and 300 gives 200. Should the minimum exceed the maximum,
// the maximum wins.
double ListColumnSpec::clamp(double width) const noexcept {
    return std::min(std::max(width, minimumWidth), maximumWidth);
}

double ListColumnSpec::effectiveWidth(const std::map<std::string, double>& widths) const {
    auto found = widths.find(id);
    return clamp(found == widths.end() ? defaultWidth : found->second);
}

// Required columns are taken first, whatever the space; chosen optional ones follow in the order
// of `specs` while they fit. If the required ones alone are too wide, they are narrowed towards
// their minimum widths.
ListColumnFit ListColumnFit::make(const std::vector<ListColumnSpec>& specs, const std::set<std::string>& chosen,
                                  const std::map<std::string, double>& widths, bool reordering, double available) {
    std::set<std::string> visible;
    double used = reordering ? reorderSlot : 0;
    int required = 0;
    for (const ListColumnSpec& spec : specs) {
        if (!spec.isRequired) continue;
        used += spec.effectiveWidth(widths);
        ++required;
        visible.insert(spec.id);
    }
    // Gaps lie between columns, so three required columns have two; each optional column below
    // brings its own.
    if (required >= 1) used += gap * (required - 1);
    for (const ListColumnSpec& spec : specs) {
        if (spec.isRequired || !chosen.contains(spec.id)) continue;
        used += spec.effectiveWidth(widths) + gap;
        // Stops at the first column that does not fit instead of trying narrower ones after it.
        // With a gap of 10, no reorder slot and 300 available, a required 100 and optional 80, 150
        // and 40 go 100, 190, 350: the 150 ends the loop, and the 40 is left out although it would
        // fit.
        if (used > available) break;
        visible.insert(spec.id);
    }

    ListColumnFit fit;
    // `visible` is sorted by id, so the specs are walked again to get the columns in display
    // order.
    for (const ListColumnSpec& spec : specs) {
        if (visible.contains(spec.id)) fit.columns.push_back(spec);
    }
    double total = reordering ? reorderSlot : 0;
    for (const ListColumnSpec& spec : fit.columns) {
        fit.widths[spec.id] = spec.effectiveWidth(widths);
        total += fit.widths[spec.id];
    }
    if (!fit.columns.empty()) total += gap * double(fit.columns.size() - 1);

    double slack = 0;
    for (const ListColumnSpec& spec : fit.columns) slack += std::max(0.0, fit.widths[spec.id] - spec.minimumWidth);
    if (total > available && slack > 0) {
        // Each column gives up width in proportion to what it has above its minimum. Take 150
        // (minimum 100) and 120 (minimum 20) with a gap of 10 and 250 available: the slack is 150
        // and the shortfall 30, so they lose 10 and 20 and end at 140 and 100. The shortfall is
        // capped at the slack, so no column goes below its minimum; the row may then still be too
        // wide.
        const double shortfall = std::min(slack, total - available);
        for (const ListColumnSpec& spec : fit.columns) {
            const double own = fit.widths[spec.id] - spec.minimumWidth;
            if (own > 0) fit.widths[spec.id] -= own * shortfall / slack;
        }
    }
    return fit;
}

// A column that is not shown has width 0.
double ListColumnFit::width(std::string_view id) const {
    auto found = widths.find(std::string(id));
    return found == widths.end() ? 0 : found->second;
}

// chosen_ starts from allOptional(), which reads specs_, so specs_ must be declared before chosen_
// in the class.
ListColumnPreferences::ListColumnPreferences(const std::string& listName, std::vector<ListColumnSpec> specs,
                                             platform::defaults::UserDefaults& defaults, QObject* parent)
    : QObject(parent), specs_(std::move(specs)), defaults_(defaults), chosenKey_("listColumns." + listName + ".chosen"),
      widthsKey_("listColumns." + listName + ".widths"), chosen_(allOptional()) {
    if (auto stored = defaults_.stringArray(chosenKey_)) {
        std::set<std::string> named(stored->begin(), stored->end());
        // The stored list can only narrow the full set: with optional columns a and b and a stored
        // list of b and c, just b stays chosen. Ids that are unknown or required are thereby
        // dropped.
        std::erase_if(chosen_, [&](const std::string& id) { return !named.contains(id); });
    }
    // Stored widths are kept as they are: the clamp applies wherever a width is used.
    for (const auto& [id, width] : defaults_.numberDictionary(widthsKey_).value_or(std::map<std::string, double>{})) {
        const ListColumnSpec* column = spec(id);
        if (column != nullptr && column->isResizable()) widths_[id] = width;
    }
}

std::vector<ListColumnSpec> ListColumnPreferences::optionalSpecs() const {
    std::vector<ListColumnSpec> optional;
    for (const ListColumnSpec& column : specs_) {
        if (!column.isRequired) optional.push_back(column);
    }
    return optional;
}

// The pointer leads into specs_ and holds only as long as that vector is not changed; an unknown
// id gives null.
const ListColumnSpec* ListColumnPreferences::spec(const std::string& id) const {
    for (const ListColumnSpec& column : specs_) {
        if (column.id == id) return &column;
    }
    return nullptr;
}

std::set<std::string> ListColumnPreferences::allOptional() const {
    std::set<std::string> ids;
    for (const ListColumnSpec& column : specs_) {
        if (!column.isRequired) ids.insert(column.id);
    }
    return ids;
}

// Required and unknown ids are ignored. For an optional one the signal and the write happen even
// if the choice was already so.
void ListColumnPreferences::setChosen(bool isOn, const std::string& id) {
    const ListColumnSpec* column = spec(id);
    if (column == nullptr || column->isRequired) return;
    if (isOn) {
        chosen_.insert(id);
    } else {
        chosen_.erase(id);
    }
    emit chosenChanged();
    writeChosen();
}

// No width means back to the column's default. Ids that are unknown or not resizable are ignored.
void ListColumnPreferences::setWidth(std::optional<double> width, const std::string& id) {
    const ListColumnSpec* column = spec(id);
    if (column == nullptr || !column->isResizable()) return;
    if (width) {
        widths_[id] = column->clamp(*width);
    } else {
        widths_.erase(id);
    }
    emit widthsChanged();
    writeWidths();
}

void ListColumnPreferences::restoreDefaults() {
    std::set<std::string> all = allOptional();
    if (all != chosen_) {
        chosen_ = std::move(all);
        emit chosenChanged();
    }
    if (!widths_.empty()) {
        widths_.clear();
        emit widthsChanged();
    }
    // The keys are removed rather than written with the default values: with nothing stored, the
    // constructor chooses every optional column, including one added to the specs later, which a
    // stored list would leave out.
    defaults_.removeObject(chosenKey_);
    defaults_.removeObject(widthsKey_);
}

void ListColumnPreferences::writeChosen() {
    // A set of texts is already in ascending order.
    defaults_.set(chosenKey_, std::vector<std::string>(chosen_.begin(), chosen_.end()));
}

void ListColumnPreferences::writeWidths() {
    defaults_.set(widthsKey_, widths_);
}

} // namespace muvelo
