#pragma once

// The folders a page's app icons come from, watched while the page lives: when a desktop entry there is
// replaced, or an app is installed, updated or removed there, the page is told, on the main actor, so
// that it reads its icons again. Main actor only.

#include "app/shell/MainActor.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace muvelo::platform::system {
class FileWatch;
}

namespace muvelo {

class AppIconWatch {
public:
    // At most this many folders are watched; the rest are read again when the page is shown again.
    static constexpr std::size_t folderLimit = 32;

    explicit AppIconWatch(std::function<void()> changed, MainActor actor = MainActor::current());
    ~AppIconWatch();
    AppIconWatch(const AppIconWatch&) = delete;
    AppIconWatch& operator=(const AppIconWatch&) = delete;

    // Watches each of `folders` not watched yet; one that cannot be watched is not tried again.
    void follow(const std::vector<std::string>& folders);
    std::size_t watchedFolders() const noexcept { return watches_.size(); }

private:
    MainActor actor_;
    std::shared_ptr<std::function<void()>> changed_;
    std::map<std::string, std::unique_ptr<platform::system::FileWatch>> watches_;
};

} // namespace muvelo
