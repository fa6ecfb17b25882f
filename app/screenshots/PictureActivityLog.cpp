/*
 * Fills the activity log with sample entries for the pictures and later cuts it back to them. The
 * constructor records the sample and then remembers the id of every entry in the log; restore()
 * fetches the log again and removes each entry whose id is not in that set. Both go through the
 * logger's main context, and the logger is held by reference, so it must outlive this object.
 */
#include "app/screenshots/PictureActivityLog.h"

#include "app/activity/ActivityLog.h"
#include "app/activity/ActivityLogger.h"
#include "app/shell/AppLog.h"
#include "app/store/PersistenceStack.h"
#include "platform/store/ModelContext.h"

#include <exception>
#include <string>

namespace muvelo {

PictureActivityLog::PictureActivityLog(ActivityLogger& activity, Date now) : activity_(activity) {
    const Date logged = now.addingTimeInterval(1);
    activity.record(ActivityLogLevel::info, ActivityLogCategory::app, "Configuration Deleted", std::string("\"Work\" with 5 rules"), logged);
    activity.record(ActivityLogLevel::warning, ActivityLogCategory::proxy, "Proxy Start Notice Dismissed Until the Next Launch of the App",
                    std::nullopt, logged);
    activity.record(ActivityLogLevel::error, ActivityLogCategory::extension, "Extension Start Failed",
                    std::string("the system ended the session 0.40 s after the start was issued; last disconnect error: "
                                "NEVPNErrorDomain code 1 (the proxy configuration could not be read)"),
                    logged);
    for (int i = 0; i < 3; ++i) {
        activity.record(ActivityLogLevel::warning, ActivityLogCategory::ipc, "Extension Did Not Answer", std::nullopt, logged);
    }
    // The ids are read after the sample is recorded, so the sample counts as kept; read earlier,
    // restore() would remove it too.
    if (platform::store::ModelContext* context = activity.mainContext()) {
        for (const auto& object : context->fetch(platform::store::FetchDescriptor(LogSchemaV1::activityLog))) kept_.insert(object->id());
    }
}

void PictureActivityLog::restore() {
    platform::store::ModelContext* context = activity_.mainContext();
    if (context == nullptr) return;
    try {
        bool removed = false;
        for (const auto& object : context->fetch(platform::store::FetchDescriptor(LogSchemaV1::activityLog))) {
            if (kept_.count(object->id()) != 0) continue;
            context->remove(object);
            removed = true;
        }
        // An unchanged log is not saved. A throw from the fetch, a removal or the save drops the
        // pending removals and is only logged, so the pictures go on.
        if (removed) context->save();
    } catch (const std::exception& error) {
        context->rollback();
        AppLog::general().error(std::string("Pictures: the activity log was not put back: ") + error.what());
    }
}

} // namespace muvelo
