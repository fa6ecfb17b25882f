#include "app/settings/LaunchAtLoginService.h"

#include "app/settings/SettingsActivity.h"
#include "app/shell/AppLog.h"


#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo {

LoginItemError LoginItemError::posix(int errorNumber) {
    return LoginItemError("NSPOSIXErrorDomain", errorNumber, std::strerror(errorNumber));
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

// Creates each missing folder of `path` with mode 0700.
void autostartMakeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) throw LoginItemError::posix(errno);
        if (slash == std::string::npos) break;
    }
}

} // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::string configHome, std::string executable)
    : configHome_(std::move(configHome)), executable_(std::move(executable)) {}

std::string XdgAutostartLoginItem::configHomeFromEnvironment() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') return config;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config";
}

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
    int fd = ::open(entryPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return LoginItemStatus::notRegistered;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > maximumEntryBytes) break;
    }
    ::close(fd);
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
    const std::string folder = configHome_ + "/autostart";
    autostartMakeFolders(folder);
    std::string temporary = folder + "/.com.ravik.Muvelo.desktop.XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) throw LoginItemError::posix(errno);
    auto fail = [&](int errorNumber) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return LoginItemError::posix(errorNumber);
    };
    if (::fchmod(fd, 0600) != 0) throw fail(errno);
    const std::string text = entryText();
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw fail(errno);
        written += static_cast<std::size_t>(put);
    }
    if (::fsync(fd) != 0) throw fail(errno);
    if (::close(fd) != 0) {
        int errorNumber = errno;
        ::unlink(temporary.c_str());
        throw LoginItemError::posix(errorNumber);
    }
    if (::rename(temporary.c_str(), entryPath().c_str()) != 0) {
        int errorNumber = errno;
        ::unlink(temporary.c_str());
        throw LoginItemError::posix(errorNumber);
    }
}

void XdgAutostartLoginItem::unregisterItem() {
    if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT) throw LoginItemError::posix(errno);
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
    emit changed();
    activity_.record(ActivityLogLevel::error, ActivityLogCategory::settings, "Launch at Login Failed",
                     std::string(wanted ? "register" : "unregister") + ": " + refused->domain + " " +
                         std::to_string(refused->code) + " \u2014 " + refused->description());
}

} // namespace muvelo
