/*
 * Runs the periodic re-scan as one batch: it checks the stored date, fetches the rules once, picks
 * the top-level ones that can be scanned, and lets the re-scan service change the context for each
 * in turn. One save then covers all the changes, and only after it come the new date, the activity
 * entry and the push. A failed fetch or save ends the run before the date is written.
 */
#include "app/rules/RuleRescanSchedule.h"

#include "app/shell/AppLog.h"
#include "app/shell/AppLogMessages.h"
#include "platform/foundation/InternetDate.h"
#include "platform/system/FileRead.h"

#include <exception>
#include <string>
#include <vector>

namespace muvelo {

bool RuleRescanSchedule::isRescanDue(Date now) const {
    const auto text = defaults_.string(lastRescanKey);
    if (!text) return true;
    const auto last = internetdate::parse(*text, internetdate::Zone::anyOffset);
    if (!last) return true;
    // The comparison is in seconds: exactly 604800 is due, and a date in the future gives a
    // negative interval, which is not.
    return now.timeIntervalSince(*last) >= interval;
}

bool RuleRescanSchedule::isRescannable(const AppRule& rule) {
    // The path is dereferenced in the next statement, so findsComponents has to be false for a
    // rule without one.
    if (rule.parentRuleID() || !ComponentScanner::findsComponents(rule.appType(), rule.appPath())) return false;
    return platform::system::pathExists(*rule.appPath());
}

asio::awaitable<void> RuleRescanSchedule::rescanIfDue(platform::store::ModelContext& context) {
    if (!isRescanDue(environment_.now())) {
        AppLogMessages::ruleRescanSkipped();
        co_return;
    }
    std::vector<AppRule> all;
    try {
        all = AppRule::fetchAll(context);
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to fetch rules for rescan: ") + error.what());
        co_return;
    }
    // all stays complete beside this list, because the service looks up each parent's existing
    // children in it.
    std::vector<AppRule> kept;
    for (const AppRule& rule : all) {
        if (!rule.isDeleted() && isRescannable(rule)) kept.push_back(rule);
    }
    // Reads the clock again when called, so the stored date is when the run finished, not when it
    // began.
    const auto markDone = [this] { defaults_.set(lastRescanKey, internetdate::format(environment_.now())); };
    if (kept.empty()) {
        markDone();
        co_return;
    }
    RuleRescanCounts total;
    // One bundle after another: each walk runs off the main actor while it stays free.
    for (const AppRule& rule : kept) {
        // Nothing is saved here: additions and removals gather in the context until the single
        // save below. Both kept and all live in the coroutine's frame, so the references to them
        // hold while a scan is awaited.
        const RuleRescanCounts counts = co_await rescan_.rescanUnsaved(rule, all, context, environment_.now());
        total.added += counts.added;
        total.removed += counts.removed;
    }
    const auto scanned = static_cast<std::int64_t>(kept.size());
    if (total.added == 0 && total.removed == 0) {
        markDone();
        AppLogMessages::ruleRescanNoChanges(scanned);
        co_return;
    }
    try {
        environment_.save(context);
    } catch (const std::exception& error) {
        // Drops the pending changes of the whole batch, so a later save of this context does not
        // write them.
        context.rollback();
        AppLog::data().error(std::string("Failed to save rescan results: ") + error.what());
        co_return;
    }
    // The date is written before the push, so a failed push does not make the re-scan due again.
    markDone();
    const std::string summary = std::to_string(scanned) + " apps scanned, " + std::to_string(total.added) + " added, " +
                                std::to_string(total.removed) + " removed";
    AppLogMessages::ruleRescanCompleted(summary);
    environment_.recordActivity(ActivityLogCategory::rule, "Rules Auto-Updated", summary);
    // The push sends the routing on and has the kill switch rewrite its copy of it.
    try {
        co_await environment_.startPush(ExtensionPush::rules(), context).value();
    } catch (const std::exception& error) {
        // The push logs its own failures; the re-scan is saved either way.
        AppLog::data().error(std::string("Rule rescan push failed: ") + error.what());
    }
}

} // namespace muvelo
