/*
 * Sends settings over the push client and keeps two flags across the awaits: pending_ remembers a
 * failed send, and resending_ keeps a second resend from starting while one is suspended.
 */
#include "app/settings/SettingsPush.h"

#include "app/configuration/ExtensionPushClient.h"
#include "app/shell/AppLog.h"

#include <exception>

namespace muvelo {

asio::awaitable<void> SettingsPush::push(ProxySettings settings) {
    if (!client_.acceptsPushes()) co_return;
    try {
        co_await client_.syncProxySettings(std::move(settings));
        // A push that succeeds also settles an earlier failed one, since it carries the whole
        // settings value.
        pending_ = false;
    } catch (const std::exception& error) {
        pending_ = true;
        AppLog::extension().error(std::string("Proxy settings not applied to the running proxy; sent again when it "
                                              "next accepts settings: ") + error.what());
        throw;
    }
}

asio::awaitable<void> SettingsPush::resendPending(ProxySettings current) {
    if (!pending_ || resending_ || !client_.acceptsPushes()) co_return;
    // Set before the await, because another state change can call this again while the send is
    // suspended.
    resending_ = true;
    try {
        co_await client_.syncProxySettings(std::move(current));
        pending_ = false;
        AppLog::extension().info("Proxy settings sent again to the running proxy");
    } catch (const std::exception& error) {
        AppLog::extension().error(std::string("Proxy settings still not applied to the running proxy: ") + error.what());
    }
    // Reached after a logged failure too, so the next state change can try again.
    resending_ = false;
}

} // namespace muvelo
