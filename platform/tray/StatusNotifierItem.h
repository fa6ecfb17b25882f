#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace muvelo::platform::tray {

// One entry of the tray's menu as the panel shows it. Labels are plain text (no mnemonic marks).
struct TrayMenuItem {
    enum class Toggle { none, checkmark, radio };

    // Above zero and unique within the menu; zero is the menu itself.
    std::int32_t id = 0;
    std::string label;
    bool enabled = true;
    bool visible = true;
    bool separator = false;
    Toggle toggle = Toggle::none;
    bool checked = false;
    // A submenu when not empty.
    std::vector<TrayMenuItem> children;
};

// An icon image: ARGB32 pixels, each as four bytes A, R, G, B (network order), row after row.
struct TrayPixmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> argb;
};

struct TrayAppearance {
    std::string title;
    // The tool tip's two lines.
    std::string toolTipTitle;
    std::string toolTipText;
    // A themed icon's name (may be empty) and the same icon drawn at a few sizes.
    std::string iconName;
    std::vector<TrayPixmap> pixmaps;
    // Asks the panel to draw the user's eye (a failure), else the icon is shown as usual.
    bool needsAttention = false;
};

// The app's icon in the panels that host status notifier items: the item and its menu exported on the
// session bus (org.kde.StatusNotifierItem, com.canonical.dbusmenu), registered with the panel's
// org.kde.StatusNotifierWatcher whenever one owns its name, also one that appears or is replaced later,
// and shown while that watcher has a host.
// The bus is served by a thread of the item's own; every handler runs on the executor given at
// construction.
class StatusNotifierItem {
public:
    struct Options {
        std::string id = "muvelo";
        std::string category = "ApplicationStatus";
        // How long a call to the watcher waits for its answer.
        std::chrono::milliseconds callTimeout{5000};
        // Bounds on the menu the item takes and on what a panel may ask in one call.
        std::size_t maximumMenuItems = 1000;
        std::size_t maximumMenuDepth = 8;
    };

    StatusNotifierItem(asio::any_io_executor executor, Options options);
    explicit StatusNotifierItem(asio::any_io_executor executor) : StatusNotifierItem(std::move(executor), Options()) {}
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // False when no session bus could be reached: the item then never shows.
    bool isConnected() const;
    // The bus name the item is exported under.
    std::string serviceName() const;

    // A click on the icon (the panel's Activate).
    void setActivateHandler(std::function<void()> handler);
    // A click on a menu entry, by its id.
    void setMenuItemHandler(std::function<void(std::int32_t id)> handler);
    // Whether a panel shows the item now (its watcher took it and has a host): the first answer (false when
    // no panel runs), then each change.
    void setRegistrationHandler(std::function<void(bool registered)> handler);

    void setAppearance(TrayAppearance appearance);
    // Replaces the menu; entries beyond the bounds in Options are left out.
    void setMenu(std::vector<TrayMenuItem> items);

private:
    struct Loop;
    std::shared_ptr<Loop> loop_;
};

} // namespace muvelo::platform::tray
