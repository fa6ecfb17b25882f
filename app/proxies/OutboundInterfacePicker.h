#pragma once

// The network interface picker of the forms: an empty choice ("Automatic" or a prompt), then one item
// per interface choice, each item holding the interface's system name; and where its choices come
// from, read when a form loads.

#include "app/proxies/OutboundInterfaceChoices.h"

#include <QString>

#include <optional>
#include <vector>

class QComboBox;

namespace muvelo {

class OutboundInterfaceChoiceSource {
public:
    virtual ~OutboundInterfaceChoiceSource() = default;
    // The connected ports, then `current` when they do not list it.
    virtual std::vector<OutboundInterfaceChoice> choices(const std::optional<OutboundInterface>& current) = 0;
};

// This computer's interfaces now.
class SystemOutboundInterfaceChoices final : public OutboundInterfaceChoiceSource {
public:
    std::vector<OutboundInterfaceChoice> choices(const std::optional<OutboundInterface>& current) override {
        return OutboundInterfaceChoices::current(current);
    }
};

namespace OutboundInterfacePicker {

// Replaces the items: `emptyChoice` first (no data), then each choice's item text with its name as data.
void fill(QComboBox& picker, const QString& emptyChoice, const std::vector<OutboundInterfaceChoice>& choices);
// Selects the item of `interface`, or the empty choice for none or a name the picker does not hold.
void select(QComboBox& picker, const std::optional<OutboundInterface>& interface);
// The name of the selected item; none for the empty choice.
std::optional<std::string> selectedName(const QComboBox& picker);

} // namespace OutboundInterfacePicker

} // namespace muvelo
