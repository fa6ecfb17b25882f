#include "app/rules/AppIconWatch.h"

#include "platform/runtime/SerialQueue.h"
#include "platform/system/FileWatch.h"

namespace muvelo {

AppIconWatch::AppIconWatch(std::function<void()> changed, MainActor actor)
    : actor_(std::move(actor)), changed_(std::make_shared<std::function<void()>>(std::move(changed))) {}

AppIconWatch::~AppIconWatch() {
    for (auto& [folder, watch] : watches_) {
        if (watch) watch->cancel();
    }
}

void AppIconWatch::follow(const std::vector<std::string>& folders) {
    using platform::system::FileWatch;
    for (const std::string& folder : folders) {
        if (folder.empty() || watches_.count(folder) != 0) continue;
        if (watches_.size() >= folderLimit) return;
        platform::runtime::SerialQueue queue("com.ravik.Muvelo.app-icons", actor_.executor(), actor_.clock());
        // The handler runs on the main actor, where the watch also goes: a weak hold is enough.
        std::weak_ptr<std::function<void()>> changed = changed_;
        auto watch = FileWatch::open(folder, FileWatch::write | FileWatch::remove | FileWatch::rename | FileWatch::revoke, queue,
                                     [changed](unsigned) {
                                         if (auto told = changed.lock()) (*told)();
                                     });
        // A folder that cannot be watched is remembered all the same, so it is not tried at every read.
        watches_.emplace(folder, std::move(watch));
    }
}

} // namespace muvelo
