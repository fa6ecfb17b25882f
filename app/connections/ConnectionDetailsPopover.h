#pragma once

// The popover that explains one row of the connection log, drawn from its ConnectionDetails and the
// current data of the rule that decided it (when that rule still exists).

#include "app/connections/ConnectionDetails.h"
#include "shared/model/AppType.h"

#include <QFrame>

#include <optional>
#include <string>

namespace muvelo {

struct ConnectionMatchedRule {
    enum class Mode { proxy, direct, block };
    std::string name;
    AppType appType = AppType::app;
    Mode mode = Mode::proxy;
    std::optional<std::string> path;
};

class ConnectionDetailsView : public QFrame {
public:
    static constexpr int width = 300;

    ConnectionDetailsView(const ConnectionDetails& details, const std::optional<ConnectionMatchedRule>& rule,
                          QWidget* parent = nullptr);

    // The sections shown, in order: "process", "outcome", "route", "dns", "direct", "decision", "notes".
    QStringList sectionNames() const;
    // Every text the popover shows, in order.
    QStringList texts() const;
};

} // namespace muvelo
