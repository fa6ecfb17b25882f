#pragma once

// The app's one source of notices, which the launch makes and hands to its services. They call it with an occasion; it checks that the
// app may notify, builds the notice in the interface language chosen at that moment and hands it to its
// poster. It also registers the notice categories with their action buttons. Main actor only.

#include "app/extension/StartFailureNotice.h"
#include "app/shell/MainActor.h"
#include "app/window/UserNotificationPoster.h"
#include "platform/foundation/UUID.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class DesktopNotificationCenter;

class UserNotifier {
public:
    enum class Authorization { notDetermined, denied, authorized, provisional, other };

    // A category: the one action button its notices offer.
    struct Category {
        std::string identifier;
        std::string actionIdentifier;
        std::string actionTitle; // translated when registered
        friend bool operator==(const Category&, const Category&) = default;
    };

    // What the notification server says about permission; the answers may come on any thread. The app's
    // is the desktop notification centre's (DesktopNotificationCenter::permission()).
    class Permission {
    public:
        virtual ~Permission() = default;
        virtual void settings(std::function<void(Authorization)> answer) = 0;
        virtual void requestAlert(std::function<void(bool granted)> answer) = 0;
    };

    UserNotifier(std::shared_ptr<UserNotificationPoster> poster, std::shared_ptr<Permission> permission,
                 std::function<void(std::vector<Category>)> setCategories, MainActor actor = MainActor::current());
    ~UserNotifier();
    UserNotifier(const UserNotifier&) = delete;
    UserNotifier& operator=(const UserNotifier&) = delete;

    // A notifier over `center` (which outlives it), its repeats timed on `actor`'s clock.
    static std::unique_ptr<UserNotifier> desktop(DesktopNotificationCenter& center, MainActor actor);
    UserNotificationPoster& poster() noexcept { return *poster_; }
    // What the server says about permission, as the notifier asks it.
    const std::shared_ptr<Permission>& permission() const noexcept { return permission_; }

    // `recoveries`: the automatic recoveries tried before the notice; one is told as having not helped,
    // more as having failed repeatedly.
    void notifyProxyDown(bool autoStartFailed, int recoveries = 2);
    void notifyProxyRecovered();
    void notifyDataPlaneStuck(int recoveries = 2);
    void notifyNetworkUnreachable();
    void notifyStartFailure(const StartFailureNotice& notice);
    void notifyExtensionTurnedOff();
    void notifyExtensionRemoved();
    void notifyExtensionNeedsApproval();
    void notifyUpgradeRequired();
    void notifyConfigurationRecovery();
    // Title and body already translated.
    void notifyCoexistence(std::string title, std::string body);
    void notifyUpdateAvailable(std::string version);
    // The kill switch holds apps while the proxy is not running: one app by name, or the first of several.
    void notifyKillSwitchHolding(std::string firstApp, bool severalApps, bool startNeedsUpdate);
    void notifyKillSwitchNotInEffect();
    void notifyProxyDelivery(UUID entryID, std::string name, long long silentCloses, long long recentConnections);
    // A group that announces changes moved from one member to another.
    void notifyProxyGroupChanged(UUID groupID, bool previousFailed, std::string groupName, std::string toName,
                                 std::string fromName);
    void withdraw(UserNotificationKind kind);

    // The nine categories with their action titles in the interface language chosen now.
    static std::vector<Category> categories();
    void registerCategories();
    // Asks for permission when it was never decided and logs the outcome; `completion` runs on the
    // server's answer thread.
    void requestAuthorization(std::function<void(bool)> completion = {});
    // Calls `continuation` with whether the app may notify now (asking when it was never decided).
    void whenAllowed(std::function<void(bool)> continuation);

private:
    void notice(UserNotificationKind kind, std::function<UserNotificationContent()> build);

    std::shared_ptr<UserNotificationPoster> poster_;
    std::shared_ptr<Permission> permission_;
    std::function<void(std::vector<Category>)> setCategories_;
    MainActor actor_;
    // The notifier as its pending permission answers see it: empty once it is gone.
    std::shared_ptr<UserNotifier*> self_;
};

} // namespace muvelo
