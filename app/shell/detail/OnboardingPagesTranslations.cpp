#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The first-run wizard's pages and the extension approval guidance.
const TranslationTable& onboardingPagesChineseTexts() {
    static const TranslationTable table{
        // Welcome and the extension.
        {"Welcome to Muvelo", "欢迎使用 Muvelo"},
        {"Choose, app by app, whether its traffic goes directly, through a proxy, or nowhere. The next steps set up a first "
         "proxy and a first rule.",
         "逐个应用选择其流量直连、经由代理，或完全拦截。接下来的步骤将设置第一个代理和第一条规则。"},
        {"Get Started", "开始使用"},
        {"Install System Extension", "安装系统扩展"},
        {"Install Extension", "安装扩展"},
        {"Extension installed successfully", "扩展已成功安装"},
        {"Please wait\u2026", "请稍候\u2026"},
        {"Next", "下一步"},
        {"Try Again", "重试"},
        // The setup method.
        {"How Do You Want to Set Up Muvelo?", "你想如何设置 Muvelo？"},
        {"Set Up Manually", "手动设置"},
        {"Add a proxy and your first rule, step by step.", "逐步添加代理和第一条规则。"},
        {"Restore from Backup", "从备份恢复"},
        {"Use a backup exported in Settings \u2192 General.", "使用在“设置 \u2192 通用”中导出的备份。"},
        {"Choose Backup\u2026", "选择备份\u2026"},
        {"Restore", "恢复"},
        // The proxy.
        {"Add Your Proxy Server", "添加你的代理服务器"},
        {"Name", "名称"},
        {"Type", "类型"},
        {"Server", "服务器"},
        {"Port", "端口"},
        {"Private Networks", "私有网络"},
        {"Username", "用户名"},
        {"Password", "密码"},
        {"My Proxy", "我的代理"},
        {"Optional", "可选"},
        {"Only if your proxy can reach that network.", "仅当你的代理能访问该网络时开启。"},
        {"Save & Continue", "保存并继续"},
        {"Saving\u2026", "正在保存\u2026"},
        {"TLS Verification Failed", "TLS 验证失败"},
        {"Save Anyway", "仍然保存"},
        {"Cancel", "取消"},
        // The global behaviour.
        {"Set Global Behavior", "设置全局行为"},
        {"Apps without a rule use the option you pick below:", "没有规则的应用将使用你在下方选择的选项："},
        {"Direct", "直连"},
        {"Block", "拦截"},
        {"Add a proxy in the previous step first.", "请先在上一步添加代理。"},
        {"Proxy: ", "代理："},
        // The first rule.
        {"Add Your First Rule", "添加你的第一条规则"},
        {"Drop an app here", "将应用拖放到这里"},
        {"or", "或"},
        {"Choose from Applications\u2026", "从应用程序中选择\u2026"},
        {"Clear", "清除"},
        {"Kill Switch", "断网保护"},
        {"Traffic will go through the ", "流量将经由 "},
        {" proxy.", " 代理。"},
        {"Scanning app components\u2026", "正在扫描应用组件\u2026"},
        {"Applications", "应用程序"},
        {"All Files", "所有文件"},
        // Ready, notifications, done.
        {"Ready to Go", "准备就绪"},
        {"Start Proxy", "启动代理"},
        {"Proxy is running!", "代理正在运行！"},
        {"Configuration Restored", "配置已恢复"},
        {"Active configuration: ", "活动配置："},
        {"Some proxies have no password yet. Add it in Proxies after setup.", "部分代理还没有密码。请在设置完成后到“代理”中添加。"},
        {"Some subscriptions have no link yet. Add it in Subscriptions after setup.", "部分订阅还没有链接。请在设置完成后到“订阅”中添加。"},
        {"Get Notified", "接收通知"},
        {"You'll be notified immediately if the proxy or the extension runs into trouble.", "代理或扩展出现问题时，你会立即收到通知。"},
        {"Allow Notifications", "允许通知"},
        {"You're All Set!", "一切就绪！"},
        {"Muvelo is now routing your app's traffic through your proxy.", "Muvelo 正在通过你的代理转发应用的流量。"},
        {"Open Muvelo", "打开 Muvelo"},
        // The approval guidance.
        {"Waiting for your approval\u2026", "正在等待你的批准\u2026"},
        {"The system extension is turned off. Turn it back on to continue.", "系统扩展已关闭。请重新开启以继续。"},
        {"Look for the desktop's authentication dialog; it may be behind other windows.", "找到桌面的身份验证对话框，它可能在其他窗口后面。"},
        {"Check that it asks to install Muvelo's system extension.", "确认它请求安装 Muvelo 的系统扩展。"},
        {"Enter your password and confirm.", "输入你的密码并确认。"},
        {"Click \u201cI've Turned It On\u201d below.", "点击下方的“我已开启”。"},
        {"When the desktop's authentication dialog appears, enter your password and confirm.", "桌面的身份验证对话框出现后，输入你的密码并确认。"},
        {"Open Settings", "打开设置"},
        {"I've Turned It On", "我已开启"},
        {"I've Approved It", "我已批准"},
        {"Didn't see a dialog?", "没有看到对话框？"},
        {"Muvelo is already waiting for your answer, so no new dialog will appear. Follow the steps above to approve it.",
         "Muvelo 已在等待你的答复，因此不会再出现新的对话框。请按照上面的步骤批准。"},
        {"This computer has no record of the request. Send it again, and if no dialog appears, log out, log back in and try "
         "once more.",
         "这台电脑没有该请求的记录。请重新发送；如果仍未出现对话框，请注销并重新登录后再试一次。"},
        {"The desktop shows no dialog when no authentication agent runs in your session. Make sure one runs, then send the "
         "request again.",
         "会话中没有运行身份验证代理时，桌面不会显示对话框。请确保有一个正在运行，然后重新发送请求。"},
        {"Request Approval Again", "再次请求批准"},
        {"When the desktop asks for your password, enter it to let Muvelo install its system extension.",
         "当桌面要求输入密码时，请输入密码以允许 Muvelo 安装其系统扩展。"},
    };
    return table;
}

} // namespace muvelo::detail
