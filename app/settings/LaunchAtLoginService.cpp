#include "app/settings/LaunchAtLoginService.h"

#include "app/settings/SettingsActivity.h"
#include "app/shell/AppLog.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"
#include "platform/system/FileWrite.h"
#include "platform/system/UserFolders.h"

#include <cerrno>

namespace muvelo {

LoginItemError LoginItemError::posix(int errorNumber) {
    return LoginItemError("NSPOSIXErrorDomain", errorNumber, platform::system::errorText(errorNumber));
}

namespace {

std::string autostartTrimmed(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(start, end - start + 1));
}

// The program as one quoted argument of Exec, then escaped as a desktop-entry string.
std::string autostartExecArgument(const std::string& program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

} // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::string configHome, std::string executable)
    : configHome_(std::move(configHome)), executable_(std::move(executable)) {}

std::string XdgAutostartLoginItem::configHomeFromEnvironment() { return platform::system::userConfigFolder(); }

std::string XdgAutostartLoginItem::entryPath() const { return configHome_ + "/autostart/" + fileName; }

std::string XdgAutostartLoginItem::entryText() const {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Muvelo\n"
           "Exec=" + autostartExecArgument(executable_) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

LoginItemStatus XdgAutostartLoginItem::status() {
    if (executable_.empty()) return LoginItemStatus::notFound;
    platform::system::ProcessResult<std::string> read = platform::system::readFile(entryPath(), maximumEntryBytes + 1);
    if (!read) return LoginItemStatus::notRegistered;
    const std::string& text = *read.value;
    if (text.size() > maximumEntryBytes) return LoginItemStatus::notRegistered;

    bool inMainGroup = false;
    bool off = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = autostartTrimmed(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!line.empty() && line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
        } else if (inMainGroup) {
            std::size_t equals = line.find('=');
            if (equals != std::string::npos) {
                std::string key = autostartTrimmed(std::string_view(line).substr(0, equals));
                std::string value = autostartTrimmed(std::string_view(line).substr(equals + 1));
                if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
                    off = true;
                }
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return off ? LoginItemStatus::notRegistered : LoginItemStatus::enabled;
}

void XdgAutostartLoginItem::registerItem() {
    if (executable_.empty()) throw LoginItemError::posix(ENOENT);
    if (executable_.find_first_of("\n\r") != std::string::npos) throw LoginItemError::posix(EINVAL);
    // The user's own autostart folder keeps its mode; one made here is private.
    const std::string folder = configHome_ + "/autostart";
    const int failure = platform::system::isFolder(folder)
                            ? platform::system::replaceFileAtomically(entryPath(), entryText(), 0600)
                            : platform::system::writeFileAtomically(entryPath(), entryText(), 0600, 0700);
    if (failure != 0) throw LoginItemError::posix(failure);
}

void XdgAutostartLoginItem::unregisterItem() {
    const int failure = platform::system::removeItem(entryPath());
    if (failure != 0 && failure != ENOENT) throw LoginItemError::posix(failure);
}

LaunchAtLoginService::LaunchAtLoginService(LoginItem& loginItem, SettingsActivity& activity, QObject* parent)
    : QObject(parent), loginItem_(loginItem), activity_(activity) {}

// The autostart entry is a small local file, so its calls are made here rather than on a worker.
void LaunchAtLoginService::refreshNow() {
    status_ = loginItem_.status();
    isEnabled_ = status_ == LoginItemStatus::enabled;
    if (lastFailure_ && ((*lastFailure_ == LaunchAtLoginFailure::turningOn && isEnabled_) ||
                         (*lastFailure_ == LaunchAtLoginFailure::turningOff && !isEnabled_))) {
        lastFailure_.reset();
    }
    emit changed();
}

asio::awaitable<void> LaunchAtLoginService::refresh() {
    refreshNow();
    co_return;
}

asio::awaitable<void> LaunchAtLoginService::setEnabled(bool wanted) {
    refreshNow();
    if (wanted == isEnabled_) co_return;
    lastFailure_.reset();
    std::optional<LoginItemError> refused;
    try {
        if (wanted) {
            loginItem_.registerItem();
        } else {
            loginItem_.unregisterItem();
        }
    } catch (const LoginItemError& error) {
        refused = error;
    }
    if (!refused) {
        refreshNow();
        activity_.record(ActivityLogLevel::info, ActivityLogCategory::settings,
                         std::string("Launch at Login ") + (wanted ? "Enabled" : "Disabled"), std::nullopt);
        co_return;
    }
    AppLog::extension().error("Failed to toggle launch at login: " + refused->description());
    refreshNow();
    if (status_ == LoginItemStatus::requiresApproval) co_return;
    lastFailure_ = wanted ? LaunchAtLoginFailure::turningOn : LaunchAtLoginFailure::turningOff;
    lastFailureReason_ = refused->description();
    emit changed();
    activity_.record(ActivityLogLevel::error, ActivityLogCategory::settings, "Launch at Login Failed",
                     std::string(wanted ? "register" : "unregister") + ": " + refused->domain + " " +
                         std::to_string(refused->code) + " \u2014 " + refused->description());
}

} // namespace muvelo
