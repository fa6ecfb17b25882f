#pragma once

// The desktop session's proxy settings in the system proxy settings' dictionary shape (HTTP, HTTPS
// and SOCKS enable, host and port; the automatic configuration's enable and address): KDE's
// kioslaverc in a KDE session, GNOME's org.gnome.system.proxy settings where their schema is
// installed, else (and where either says to) the session's *_proxy variables. Main thread only: the
// GNOME settings and their change signal belong to the thread's main context.

#include "platform/provider/PlistValue.h"
#include "platform/runtime/SerialQueue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo::platform::desktop {

using EnvironmentLookup = std::function<const char*(const char*)>;

// The longest kioslaverc read; a longer file is not read at all.
inline constexpr std::size_t kioslavercLimit = 64 * 1024;

// The "[Proxy Settings]" group of a kioslaverc text: manual endpoints, a script address, the
// detection (an automatic configuration without an address); none for "no proxy" and for the
// variables mode, which the caller reads from the environment.
std::optional<provider::PlistDictionary> proxiesFromKioslaverc(std::string_view text, const EnvironmentLookup& environment);

// GNOME's settings: "manual" gives the set endpoints, "auto" the automatic configuration; none when the
// schema is not installed or the mode is "none" (the variables apply then).
std::optional<provider::PlistDictionary> proxiesFromGSettings();
// Whether GNOME's proxy schema is installed (reading settings of a missing schema aborts the process).
bool gnomeProxySchemaInstalled();

// The session's settings, chosen as above: `environment` answers XDG_CURRENT_DESKTOP and the proxy
// variables, `configFolder` holds kioslaverc.
provider::PlistDictionary desktopProxySettings(const EnvironmentLookup& environment, const std::string& configFolder);
// This process's environment.
EnvironmentLookup processEnvironment();

// Tells of changes of the settings above: GNOME's settings' change signal (delivered by the main
// context of the thread that made the watch) and writes of kioslaverc in the configuration folder
// (on `queue`; a kioslaverc made later is not noticed). One call per delivery; the receiver debounces.
// Stops when released, on the thread that made it.
class DesktopProxyWatch {
public:
    static std::unique_ptr<DesktopProxyWatch> start(const std::string& configFolder, runtime::SerialQueue queue,
                                                    std::function<void()> changed);
    ~DesktopProxyWatch();
    DesktopProxyWatch(const DesktopProxyWatch&) = delete;
    DesktopProxyWatch& operator=(const DesktopProxyWatch&) = delete;

private:
    struct State;
    explicit DesktopProxyWatch(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace muvelo::platform::desktop
