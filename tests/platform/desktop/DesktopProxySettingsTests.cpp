// The desktop session's proxy settings: kioslaverc texts, the choice between KDE, GNOME and the
// session's variables, and GNOME's settings over the in-memory settings backend.
#include "platform/desktop/DesktopProxySettings.h"

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

namespace muvelo::platform::desktop {
namespace {

using provider::PlistDictionary;
using provider::PlistValue;

EnvironmentLookup lookupOf(std::map<std::string, std::string> values) {
    auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(values));
    return [shared](const char* name) -> const char* {
        const auto it = shared->find(name);
        return it == shared->end() ? nullptr : it->second.c_str();
    };
}

PlistDictionary endpoints(std::initializer_list<std::tuple<const char*, const char*, std::int64_t>> rows) {
    PlistDictionary d;
    for (const auto& [kind, host, port] : rows) {
        d[std::string(kind) + "Enable"] = PlistValue(1);
        d[std::string(kind) + "Proxy"] = PlistValue(std::string(host));
        d[std::string(kind) + "Port"] = PlistValue(port);
    }
    return d;
}

PlistDictionary autoConfiguration(std::optional<std::string> url) {
    PlistDictionary d;
    d["ProxyAutoConfigEnable"] = PlistValue(1);
    if (url) d["ProxyAutoConfigURLString"] = PlistValue(*url);
    return d;
}

TEST(DesktopProxySettings, KioslavercTexts) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<PlistDictionary> expected;
    } cases[] = {
        {"manual, spaced ports", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://10.0.0.2 3128\nsocksProxy=socks://10.0.0.2 1080\n",
         endpoints({{"HTTP", "10.0.0.2", 3128}, {"SOCKS", "10.0.0.2", 1080}})},
        {"manual, colon port, v6 and default port", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://[::1]:7890\nhttpsProxy=proxy.example\n",
         endpoints({{"HTTP", "::1", 7890}, {"HTTPS", "proxy.example", 443}})},
        {"script", "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad.example/proxy.pac\n",
         autoConfiguration("http://wpad.example/proxy.pac")},
        {"detection", "[Proxy Settings]\nProxyType=3\n", autoConfiguration(std::nullopt)},
        {"none", "[Proxy Settings]\nProxyType=0\nhttpProxy=http://10.0.0.2 3128\n", std::nullopt},
        {"other group only", "[Other]\nProxyType=1\nhttpProxy=http://10.0.0.2 3128\n", std::nullopt},
        {"bad port dropped", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://10.0.0.2 99999\n", PlistDictionary{}},
        {"variables", "[Proxy Settings]\nProxyType=4\nhttpProxy=MY_HTTP\n", endpoints({{"HTTP", "10.1.1.1", 8080}})},
        {"locale marks", "[Proxy Settings]\nProxyType[$e]=1\nhttpProxy[$e]=http://h 1\n", endpoints({{"HTTP", "h", 1}})},
    };
    const auto environment = lookupOf({{"MY_HTTP", "http://10.1.1.1:8080"}, {"http_proxy", "http://wrong:1"}});
    for (const auto& c : cases) {
        EXPECT_EQ(proxiesFromKioslaverc(c.text, environment), c.expected) << c.name;
    }
}

TEST(DesktopProxySettings, AKDESessionReadsKioslavercWithASizeLimit) {
    testsupport::TempDir dir;
    const auto kde = lookupOf({{"XDG_CURRENT_DESKTOP", "KDE"}, {"http_proxy", "http://10.9.9.9:3128"}});
    // No file: the variables.
    EXPECT_EQ(desktopProxySettings(kde, dir.path()), endpoints({{"HTTP", "10.9.9.9", 3128}}));
    {
        std::ofstream out(dir.file("kioslaverc"));
        out << "[Proxy Settings]\nProxyType=1\nhttpProxy=http://10.0.0.2 3128\n";
    }
    EXPECT_EQ(desktopProxySettings(kde, dir.path()), endpoints({{"HTTP", "10.0.0.2", 3128}}));
    {
        std::ofstream out(dir.file("kioslaverc"));
        out << "[Proxy Settings]\nProxyType=1\nhttpProxy=http://10.0.0.2 3128\n" << std::string(kioslavercLimit, '#');
    }
    EXPECT_EQ(desktopProxySettings(kde, dir.path()), endpoints({{"HTTP", "10.9.9.9", 3128}})) << "too long: not read";
}

TEST(DesktopProxySettings, GNOMESettingsOverTheMemoryBackend) {
    // This test program's own process: the in-memory backend is chosen before GIO first looks.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!gnomeProxySchemaInstalled()) GTEST_SKIP() << "org.gnome.system.proxy is not installed";
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_get_child(proxy, "http");
    GSettings* socks = g_settings_get_child(proxy, "socks");
    const auto notKDE = lookupOf({{"XDG_CURRENT_DESKTOP", "GNOME"}, {"http_proxy", "http://10.9.9.9:3128"}});
    testsupport::TempDir dir;

    g_settings_set_string(proxy, "mode", "none");
    EXPECT_EQ(proxiesFromGSettings(), std::nullopt);
    EXPECT_EQ(desktopProxySettings(notKDE, dir.path()), endpoints({{"HTTP", "10.9.9.9", 3128}})) << "none: the variables";

    g_settings_set_string(proxy, "mode", "manual");
    g_settings_set_string(http, "host", "10.0.0.2");
    g_settings_set_int(http, "port", 3128);
    g_settings_set_string(socks, "host", "10.0.0.3");
    g_settings_set_int(socks, "port", 0); // a host without a port is not used
    EXPECT_EQ(desktopProxySettings(notKDE, dir.path()), endpoints({{"HTTP", "10.0.0.2", 3128}}));

    g_settings_set_string(proxy, "mode", "auto");
    g_settings_set_string(proxy, "autoconfig-url", "http://wpad.example/proxy.pac");
    EXPECT_EQ(desktopProxySettings(notKDE, dir.path()), autoConfiguration("http://wpad.example/proxy.pac"));

    // A change is told through the thread's main context.
    int changes = 0;
    auto watch = DesktopProxyWatch::start(dir.path(), runtime::SerialQueue("test.desktopProxyWatch"), [&changes] { ++changes; });
    g_settings_set_string(proxy, "mode", "none");
    for (int i = 0; i < 100 && changes == 0; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_GE(changes, 1);
    watch.reset();
    const int before = changes;
    g_settings_set_string(proxy, "mode", "manual");
    for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(changes, before) << "nothing after the watch is gone";

    g_object_unref(socks);
    g_object_unref(http);
    g_object_unref(proxy);
}

// KDE saves its file by writing a new one over it: the watch follows each save, the second too.
TEST(DesktopProxySettings, TheWatchFollowsKioslavercAcrossReplacements) {
    testsupport::TempDir dir;
    dir.write("kioslaverc", "[Proxy Settings]\nProxyType=0\n");
    std::atomic<int> changes{0};
    auto watch = DesktopProxyWatch::start(dir.path(), runtime::SerialQueue("test.kioslavercWatch"), [&changes] { ++changes; });
    const auto save = [&](const std::string& text) {
        dir.write("kioslaverc.new", text);
        std::rename(dir.file("kioslaverc.new").c_str(), dir.file("kioslaverc").c_str());
    };
    save("[Proxy Settings]\nProxyType=1\n");
    EXPECT_TRUE(testsupport::eventually([&] { return changes.load() >= 1; }));
    const int first = changes.load();
    // Told again until heard: the watch is armed anew on its queue after each delivery.
    EXPECT_TRUE(testsupport::eventually([&] {
        save("[Proxy Settings]\nProxyType=2\n");
        return changes.load() > first;
    }));
    watch.reset();
}

} // namespace
} // namespace muvelo::platform::desktop
