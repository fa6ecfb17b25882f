#pragma once

// The full re-scan of every top-level app rule: at launch, at most once every 7 days. It adds child
// rules for components that appeared and deletes those whose file is gone, saves once, records what
// changed and sends the rules on. Main actor.

#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppRule.h"
#include "app/rules/RuleRescanService.h"
#include "platform/defaults/UserDefaults.h"

#include <asio/awaitable.hpp>

#include <optional>

namespace muvelo {

class RuleRescanSchedule {
public:
    // The date the last full re-scan completed, in the internet date-time form.
    static constexpr const char* lastRescanKey = "lastRuleRescanDate";
    static constexpr double interval = 604800;

    RuleRescanSchedule(RuleRescanService& rescan, EditingEnvironment& environment, platform::defaults::UserDefaults& defaults)
        : rescan_(rescan), environment_(environment), defaults_(defaults) {}

    // Due with no readable date, or at least 7 days after it; a date in the future is not due.
    bool isRescanDue(Date now) const;
    // A top-level app rule whose bundle or desktop entry still exists.
    static bool isRescannable(const AppRule& rule);

    // Never throws: every failure is logged and leaves the date alone, so the next launch tries again.
    // Ends once the push it starts has ended.
    asio::awaitable<void> rescanIfDue(platform::store::ModelContext& context);

private:
    RuleRescanService& rescan_;
    EditingEnvironment& environment_;
    platform::defaults::UserDefaults& defaults_;
};

} // namespace muvelo
