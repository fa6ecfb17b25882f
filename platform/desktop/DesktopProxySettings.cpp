/*
 * Builds a dictionary of proxy settings from the desktop's configuration, and connects to its
 * change sources. A KDE session is read from kioslaverc and other sessions from GSettings; where
 * that source gives none, the environment variables decide. None and an empty dictionary differ
 * throughout: none passes the question on to the environment, while an empty dictionary is a final
 * answer without proxies. DesktopProxyWatch keeps its state in a shared State, so that file
 * handlers still queued can find out through a weak pointer and the stopped flag that the watch
 * has ended.
 */
#include "platform/desktop/DesktopProxySettings.h"

#include "platform/system/FileRead.h"
#include "platform/system/FileWatch.h"
#include "platform/provider/SessionProxyEnvironment.h"

#include <gio/gio.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace muvelo::platform::desktop {

namespace {

constexpr const char* gnomeProxySchema = "org.gnome.system.proxy";
constexpr std::size_t kioslavercLineLimit = 4096;

// Returns a view into the caller's text, which must outlive it. Removing '\r' as well lets lines
// with CRLF endings parse like others.
std::string_view trimmedSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

struct DesktopEndpoint {
    std::string host;
    std::int64_t port = 0;
};

std::optional<std::int64_t> portNumber(std::string_view text) {
    std::int64_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be digits: "80x" stops early and empty text is an error, so both give
    // none. from_chars accepts a minus sign, hence the lower bound.
    if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
    return port;
}

// "scheme://host port", "scheme://host:port", "host:port" or "[v6]:port"; a path and credentials are
// dropped. None without a host.
std::optional<DesktopEndpoint> kdeEndpoint(std::string_view value, std::int64_t defaultPort) {
    value = trimmedSpaces(value);
    if (value.empty() || value.size() > 2048) return std::nullopt;
    std::optional<std::int64_t> spacedPort;
    // A port after a space wins over one after a colon: "proxy:8080 3128" gives host proxy and
    // port 3128. If the last word is not a port the whole value is refused.
    if (const auto space = value.find_last_of(" \t"); space != std::string_view::npos) {
        spacedPort = portNumber(trimmedSpaces(value.substr(space + 1)));
        if (!spacedPort) return std::nullopt;
        value = trimmedSpaces(value.substr(0, space));
    }
    // The scheme goes before the path is cut, since the slashes of "://" would otherwise end the
    // text right after the scheme's colon.
    if (const auto scheme = value.find("://"); scheme != std::string_view::npos) value.remove_prefix(scheme + 3);
    value = value.substr(0, value.find_first_of("/?#"));
    // The last '@' is used, so a password may contain one: "a:b@c@proxy" leaves proxy.
    if (const auto at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
    DesktopEndpoint endpoint;
    std::string_view portText;
    if (!value.empty() && value.front() == '[') {
        // Brackets separate the colons of an IPv6 address from the port's colon. A missing ']' or
        // anything but ':' after it makes the value invalid; the host is stored without the
        // brackets.
        const auto close = value.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        endpoint.host = std::string(value.substr(1, close - 1));
        if (close + 1 < value.size()) {
            if (value[close + 1] != ':') return std::nullopt;
            portText = value.substr(close + 2);
        }
    } else if (const auto colon = value.rfind(':'); colon != std::string_view::npos && value.find(':') == colon) {
        endpoint.host = std::string(value.substr(0, colon));
        portText = value.substr(colon + 1);
    } else {
        endpoint.host = std::string(value); // a bare address, IPv6 ones included
    }
    // Catches values such as ":8080" or "[]:80", which have a port but no host.
    if (endpoint.host.empty()) return std::nullopt;
    if (spacedPort) {
        endpoint.port = *spacedPort;
    } else if (!portText.empty()) {
        // A port that is present but invalid refuses the endpoint instead of falling back to the
        // default. An empty one, as in "proxy:", does use the default.
        const auto port = portNumber(portText);
        if (!port) return std::nullopt;
        endpoint.port = *port;
    } else {
        endpoint.port = defaultPort;
    }
    return endpoint;
}

// The kind is the key prefix: HTTP fills HTTPEnable, HTTPProxy and HTTPPort.
void putEndpoint(provider::PlistDictionary& dictionary, const char* kind, const DesktopEndpoint& endpoint) {
    dictionary[std::string(kind) + "Enable"] = provider::PlistValue(1);
    dictionary[std::string(kind) + "Proxy"] = provider::PlistValue(endpoint.host);
    dictionary[std::string(kind) + "Port"] = provider::PlistValue(endpoint.port);
}

void putAutoConfiguration(provider::PlistDictionary& dictionary, const std::string& url) {
    dictionary["ProxyAutoConfigEnable"] = provider::PlistValue(1);
    // Without a URL only the enable flag is set, which is how kioslaverc's type 3 and an empty
    // script setting are passed on.
    if (!url.empty()) dictionary["ProxyAutoConfigURLString"] = provider::PlistValue(url);
}

bool isKDESession(const EnvironmentLookup& environment) {
    const char* desktop = environment("XDG_CURRENT_DESKTOP");
    if (!desktop) return false;
    std::string_view names(desktop);
    while (!names.empty()) {
        const auto colon = names.find(':');
        // Compares whole names in the colon-separated list: "X:KDE" matches and "KDE2" does not.
        // For the last name colon is npos, and substr then takes the rest.
        if (names.substr(0, colon) == "KDE") return true;
        // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and loop
        // forever.
        if (colon == std::string_view::npos) break;
        names.remove_prefix(colon + 1);
    }
    return false;
}

std::string settingsText(GSettings* settings, const char* key) {
    // The key must exist in the schema, as GSettings treats an unknown one as a fatal programming
    // error. The returned string is the caller's to free, so it is copied first.
    gchar* value = g_settings_get_string(settings, key);
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

// A child schema of the proxy settings (http, https, socks): its host and port when both are set.
std::optional<DesktopEndpoint> gnomeEndpoint(GSettings* proxy, const char* child) {
    GSettings* settings = g_settings_get_child(proxy, child);
    if (!settings) return std::nullopt;
    DesktopEndpoint endpoint{settingsText(settings, "host"), g_settings_get_int(settings, "port")};
    g_object_unref(settings);
    // An empty host or a port of 0 counts as not set, so the caller leaves this kind out of the
    // dictionary.
    if (endpoint.host.empty() || endpoint.port <= 0) return std::nullopt;
    return endpoint;
}

} // namespace

// Reads the text line by line, keeps the last value of each known key, and decides only after the
// end, because ProxyType may come before or after the addresses it applies to.
std::optional<provider::PlistDictionary> proxiesFromKioslaverc(std::string_view text, const EnvironmentLookup& environment) {
    bool inGroup = false;
    std::optional<int> type;
    std::string http, https, socks, script;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trimmedSpaces(text.substr(0, end));
        // At the last line, which may lack a newline, the whole rest is removed so that the loop
        // ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.size() > kioslavercLineLimit || line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Each header decides anew, so keys of other groups are ignored and a second [Proxy
            // Settings] group adds to the first.
            inGroup = line == "[Proxy Settings]";
            continue;
        }
        if (!inGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = trimmedSpaces(line.substr(0, equals));
        // Drops option marks that KConfig appends to a key, so "httpProxy[$e]" is read as
        // httpProxy.
        if (const auto marks = key.find('['); marks != std::string_view::npos) key = trimmedSpaces(key.substr(0, marks));
        const std::string value(trimmedSpaces(line.substr(equals + 1)));
        if (key == "ProxyType") {
            int number = 0;
            const auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), number);
            // A number with trailing text clears the type, even one set by an earlier line, and so
            // ends in the default case below.
            type = (error == std::errc() && at == value.data() + value.size()) ? std::optional<int>(number) : std::nullopt;
        } else if (key == "httpProxy") {
            http = value;
        } else if (key == "httpsProxy") {
            https = value;
        } else if (key == "socksProxy") {
            socks = value;
        } else if (key == "Proxy Config Script") {
            script = value;
        }
    }
    provider::PlistDictionary dictionary;
    // A missing or unreadable type counts as 0 and takes the default case, which gives none.
    switch (type.value_or(0)) {
    case 1:
        // Endpoints that do not parse are left out one by one. If none parses, the result is an
        // empty dictionary, not none, so the environment is not consulted.
        if (auto e = kdeEndpoint(http, 80)) putEndpoint(dictionary, "HTTP", *e);
        if (auto e = kdeEndpoint(https, 443)) putEndpoint(dictionary, "HTTPS", *e);
        if (auto e = kdeEndpoint(socks, 1080)) putEndpoint(dictionary, "SOCKS", *e);
        return dictionary;
    case 2:
        putAutoConfiguration(dictionary, script);
        return dictionary;
    case 3:
        putAutoConfiguration(dictionary, "");
        return dictionary;
    case 4: {
        // The values name the variables to read.
        const auto variable = [&](const std::string& name, const char* fallback) -> const char* {
            // An empty setting falls back to the usual variable name. A variable that is unset or
            // empty gives null, so both look the same to the lookup below.
            const char* value = environment(name.empty() ? fallback : name.c_str());
            return value && *value ? value : nullptr;
        };
        const char* h = variable(http, "http_proxy");
        const char* s = variable(https, "https_proxy");
        const char* k = variable(socks, "all_proxy");
        // Presents the chosen variables under the standard names: if httpProxy holds MY_PROXY, a
        // query for http_proxy returns the value of MY_PROXY. Other names give null, so further
        // variables from the real environment do not take part.
        return provider::proxiesFromEnvironment([&](const char* name) -> const char* {
            const std::string_view n(name);
            if (n == "http_proxy") return h;
            if (n == "https_proxy") return s;
            if (n == "all_proxy") return k;
            return nullptr;
        });
    }
    default:
        return std::nullopt;
    }
}

bool gnomeProxySchemaInstalled() {
    // The source is borrowed and must not be released, unlike the schema found in it. TRUE extends
    // the search to the parent sources.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, gnomeProxySchema, TRUE);
    if (!schema) return false;
    g_settings_schema_unref(schema);
    return true;
}

std::optional<provider::PlistDictionary> proxiesFromGSettings() {
    // g_settings_new ends the process when the schema is not installed, so this test has to come
    // first.
    if (!gnomeProxySchemaInstalled()) return std::nullopt;
    GSettings* proxy = g_settings_new(gnomeProxySchema);
    const std::string mode = settingsText(proxy, "mode");
    // Stays none for modes other than manual and auto, which sends the caller to the environment.
    // Manual mode without a usable host still gives an empty dictionary.
    std::optional<provider::PlistDictionary> out;
    if (mode == "manual") {
        provider::PlistDictionary dictionary;
        if (auto e = gnomeEndpoint(proxy, "http")) putEndpoint(dictionary, "HTTP", *e);
        if (auto e = gnomeEndpoint(proxy, "https")) putEndpoint(dictionary, "HTTPS", *e);
        if (auto e = gnomeEndpoint(proxy, "socks")) putEndpoint(dictionary, "SOCKS", *e);
        out = std::move(dictionary);
    } else if (mode == "auto") {
        provider::PlistDictionary dictionary;
        putAutoConfiguration(dictionary, settingsText(proxy, "autoconfig-url"));
        out = std::move(dictionary);
    }
    g_object_unref(proxy);
    return out;
}

provider::PlistDictionary desktopProxySettings(const EnvironmentLookup& environment, const std::string& configFolder) {
    // The session alone picks the source: a KDE session with a missing or too long kioslaverc goes
    // straight to the environment and does not ask GSettings.
    if (isKDESession(environment)) {
        // One byte past the limit tells a file that is too long from one that just fits.
        auto text = system::readFile(configFolder + "/kioslaverc", kioslavercLimit + 1);
        if (text && text.value->size() <= kioslavercLimit) {
            if (auto proxies = proxiesFromKioslaverc(*text.value, environment)) return *proxies;
        }
    } else if (auto proxies = proxiesFromGSettings()) {
        return *proxies;
    }
    return provider::proxiesFromEnvironment(environment);
}

EnvironmentLookup processEnvironment() {
    // The returned pointer belongs to the process environment, so it should be used or copied
    // before a variable is changed.
    return [](const char* name) -> const char* { return std::getenv(name); };
}

// Must be owned by a shared_ptr before watchFile is called, since weak_from_this gives an empty
// pointer otherwise.
struct DesktopProxyWatch::State : std::enable_shared_from_this<DesktopProxyWatch::State> {
    explicit State(runtime::SerialQueue q) : queue(std::move(q)) {}

    std::function<void()> changed;
    std::vector<GSettings*> settings;
    // Runs parallel to settings: handlers[i] is the connection made on settings[i], and the
    // destructor relies on that.
    std::vector<gulong> handlers;
    // The kioslaverc watch, opened again after each delivery: the file is replaced when it is saved.
    std::mutex mutex;
    std::unique_ptr<system::FileWatch> file;
    std::string filePath;
    runtime::SerialQueue queue;
    bool stopped = false;

    static void settingsChanged(GSettings*, gchar*, gpointer self) { static_cast<State*>(self)->changed(); }

    void watchFile() {
        // The handler holds a weak pointer because the State owns the watch that holds the
        // handler; a shared pointer would keep both alive forever.
        std::weak_ptr<State> weak = weak_from_this();
        auto opened = system::FileWatch::open(filePath, system::FileWatch::allEvents, queue, [weak](unsigned) {
            const auto state = weak.lock();
            if (!state) return;
            {
                std::lock_guard lock(state->mutex);
                if (state->stopped) return;
            }
            // Called after the mutex is released: a callback that destroys the watch enters the
            // destructor, which locks the same mutex. The local shared pointer keeps the State
            // alive meanwhile.
            state->changed();
            // Re-armed off this delivery: the watch being replaced is the one running this handler.
            state->queue.async([weak] {
                if (const auto again = weak.lock()) again->watchFile();
            });
        });
        std::unique_ptr<system::FileWatch> old;
        {
            std::lock_guard lock(mutex);
            // The watch may have been stopped while the file was being opened. The new file watch
            // is then cancelled instead of stored, since the destructor has already taken its turn
            // and would not cancel it.
            if (stopped) {
                old = std::move(opened);
            } else {
                old = std::move(file);
                file = std::move(opened);
            }
        }
        // Cancelled once the lock is gone, so cancel does not run with the mutex held.
        if (old) old->cancel();
    }
};

DesktopProxyWatch::DesktopProxyWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<DesktopProxyWatch> DesktopProxyWatch::start(const std::string& configFolder, runtime::SerialQueue queue,
                                                            std::function<void()> changed) {
    auto state = std::make_shared<State>(std::move(queue));
    // Callback and path are set before a signal is connected or the file watch opened, as either
    // may use them from then on.
    state->changed = std::move(changed);
    state->filePath = configFolder + "/kioslaverc";
    if (gnomeProxySchemaInstalled()) {
        GSettings* proxy = g_settings_new(gnomeProxySchema);
        // The vector keeps the reference that g_settings_new gives, as it does for each child
        // below; the destructor releases them.
        state->settings.push_back(proxy);
        for (const char* child : {"http", "https", "socks"}) {
            if (GSettings* settings = g_settings_get_child(proxy, child)) state->settings.push_back(settings);
        }
        for (GSettings* settings : state->settings) {
            // The signal gets a plain pointer that does not keep the State alive, so each handler
            // has to be disconnected before the State can go.
            state->handlers.push_back(g_signal_connect(settings, "changed", G_CALLBACK(&State::settingsChanged), state.get()));
        }
    }
    state->watchFile();
    return std::unique_ptr<DesktopProxyWatch>(new DesktopProxyWatch(std::move(state)));
}

DesktopProxyWatch::~DesktopProxyWatch() {
    for (std::size_t i = 0; i < state_->settings.size(); ++i) {
        // Disconnected before the reference is dropped: something else may still hold the object,
        // which would then keep a handler pointing at a destroyed State.
        g_signal_handler_disconnect(state_->settings[i], state_->handlers[i]);
        g_object_unref(state_->settings[i]);
    }
    std::unique_ptr<system::FileWatch> file;
    {
        std::lock_guard lock(state_->mutex);
        // Setting the flag and taking the file watch under one lock leaves a concurrent watchFile
        // two outcomes: it stored its watch earlier and that one is cancelled here, or it sees
        // stopped and cancels its own.
        state_->stopped = true;
        file = std::move(state_->file);
    }
    if (file) file->cancel();
}

} // namespace muvelo::platform::desktop
