#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The Automation page's, the Wi-Fi rule form's and the coexistence alerts' own texts.
const TranslationTable& automationChineseTexts() {
    static const TranslationTable table{
        {"Switch Configurations Automatically", "自动切换配置"},
        {"Switch to a configuration when connected to a selected Wi-Fi network", "连接到所选 Wi-Fi 网络时切换到对应配置"},
        {"Location permission required", "需要位置权限"},
        {"Muvelo needs location permission to detect your Wi-Fi network. This is required by the system \u2014 Muvelo does "
         "not collect any location data.",
         "Muvelo 需要位置权限才能识别你的 Wi-Fi 网络。这是系统的要求 \u2014 Muvelo 不会收集任何位置数据。"},
        {"No Wi-Fi rules configured", "尚未设置 Wi-Fi 规则"},
        {"Failed to remove Wi-Fi rule: ", "无法移除 Wi-Fi 规则："},
        {"Failed to set the configuration for other Wi-Fi networks: ", "无法设置其他 Wi-Fi 网络的配置："},
        {"Add Wi-Fi Network", "添加 Wi-Fi 网络"},
        {"Already assigned to \"%1\"", "已分配给“%1”"},
        {"Wi-Fi names with a comma are not supported.", "不支持包含逗号的 Wi-Fi 名称。"},
        {"Failed to save Wi-Fi rule: %1", "无法保存 Wi-Fi 规则：%1"},
        {"Use Current Network", "使用当前网络"},
        {"Enter Wi-Fi name", "输入 Wi-Fi 名称"},
        {"Configuration to Activate", "要启用的配置"},
        {"Add", "添加"},
        {"Wi-Fi Auto-Detection", "Wi-Fi 自动识别"},
        {"What Muvelo needs", "Muvelo 需要什么"},
        {"Read the name of your current Wi-Fi network (SSID only)", "读取当前 Wi-Fi 网络的名称（仅 SSID）"},
        {"What it's used for", "用途"},
        {"Automatically switch configurations when you connect to a known Wi-Fi network", "连接到已知 Wi-Fi 网络时自动切换配置"},
        {"Your privacy", "你的隐私"},
        {"Muvelo does NOT collect, store, or transmit any location data. The system requires location permission to read "
         "Wi-Fi names \u2014 this is an OS-level restriction.",
         "Muvelo 不会收集、存储或传输任何位置数据。系统要求取得位置权限才能读取 Wi-Fi 名称 \u2014 这是操作系统层面的限制。"},
        {"What happens next", "接下来"},
        {"The system will show a dialog asking to use your location. This is the standard prompt \u2014 please choose Allow.",
         "系统会弹出对话框请求使用你的位置。这是标准提示 \u2014 请选择“允许”。"},
        {"Don't remind again", "不再提醒"},
        {"Muvelo may not work as expected", "Muvelo 可能无法正常工作"},
        {"System proxy is on", "系统代理已开启"},
        {"Automatic Proxy Configuration is on", "自动代理配置已开启"},
        {"A VPN or TUN app is on", "VPN 或 TUN 应用已开启"},
        {"Connections that apps using the system proxy, such as browsers, make through it are not subject to Muvelo's rules.",
         "使用系统代理的应用（例如浏览器）经由它建立的连接不受 Muvelo 规则的约束。"},
        {"Connections that apps using the system proxy, such as browsers, send to a proxy as the configuration directs are not "
         "subject to Muvelo's rules.",
         "使用系统代理的应用（例如浏览器）按照该配置发往代理的连接不受 Muvelo 规则的约束。"},
        {"Another app's VPN/TUN is routing all traffic. If something isn't working, turn off the VPN/TUN and retry.",
         "另一个应用的 VPN/TUN 正在接管所有流量。如果有功能无法正常使用，请关闭该 VPN/TUN 后重试。"},
    };
    return table;
}

} // namespace muvelo::detail
