#include "app/proxies/OutboundInterfacePicker.h"

#include <QComboBox>

#include <algorithm>

namespace muvelo::OutboundInterfacePicker {

void fill(QComboBox& picker, const QString& emptyChoice, const std::vector<OutboundInterfaceChoice>& choices) {
    picker.clear();
    picker.addItem(emptyChoice);
    for (const auto& choice : choices) {
        picker.addItem(OutboundInterfaceChoices::itemText(choice, choices), QString::fromStdString(choice.name));
    }
}

void select(QComboBox& picker, const std::optional<OutboundInterface>& interface) {
    const int found = interface ? picker.findData(QString::fromStdString(interface->name)) : 0;
    const int index = std::max(0, found);
    if (picker.currentIndex() != index) picker.setCurrentIndex(index);
}

std::optional<std::string> selectedName(const QComboBox& picker) {
    const QVariant data = picker.currentData();
    if (picker.currentIndex() <= 0 || !data.isValid()) return std::nullopt;
    return data.toString().toStdString();
}

} // namespace muvelo::OutboundInterfacePicker
