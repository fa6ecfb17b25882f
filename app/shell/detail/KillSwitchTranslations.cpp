#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

const TranslationTable& killSwitchChineseTexts() {
    static const TranslationTable table{
        // The install sheet and its failure note.
        {"Re-enable Content Filter", "重新启用内容过滤器"},
        {"Install Content Filter", "安装内容过滤器"},
        {"The system content filter blocks network access for apps with this feature enabled while the Muvelo proxy is "
         "not running. Kill Switch remains active after you quit Muvelo or restart this computer.",
         "Muvelo 代理未运行时，系统内容过滤器会阻止启用此功能的应用访问网络。退出 Muvelo 或重启这台电脑后，断网保护仍然有效。"},
        {"Enable", "启用"},
        {"Install", "安装"},
        {"Install System Host", "安装系统主机"},
        {"Enable the network extension before enabling Kill Switch.", "请先启用网络扩展，再启用断网保护。"},
        {"Update", "更新"},
        {"Please wait\u2026", "请稍候\u2026"},
        {"Install System Extension", "安装系统扩展"},
        {"Open Settings", "打开设置"},
        {"The content filter could not be installed.", "无法安装内容过滤器。"},
        {"The content filter could not be enabled.", "无法启用内容过滤器。"},
        {"The content filter was installed, but it is turned off in the desktop's settings.", "内容过滤器已安装，但在桌面设置中处于关闭状态。"},
        {"Enabling the content filter was not allowed.", "不允许启用内容过滤器。"},
        {"Kill Switch needs MuveloCore with transparent capture, which runs as root, as the system host (it needs "
         "CAP_NET_ADMIN and CAP_NET_RAW). Press Install System Host: the desktop asks for your password, then Muvelo "
         "drives the system host and Kill Switch can be turned on.",
         "断网保护需要以透明捕获方式运行的 MuveloCore，它作为系统主机以 root 身份运行（需要 CAP_NET_ADMIN 和 "
         "CAP_NET_RAW）。请按“安装系统主机”：桌面会要求输入你的密码，之后 Muvelo 会驱动系统主机，即可启用断网保护。"},
        // The shortfall warnings.
        {"The content filter is turned off: while the proxy is not running, this app can still connect.",
         "内容过滤器已关闭：代理未运行时，此应用仍可联网。"},
        {"The content filter is not installed: while the proxy is not running, this app can still connect.",
         "内容过滤器未安装：代理未运行时，此应用仍可联网。"},
        {"Re-enable", "重新启用"},
        // MuveloCore not answering for the filter.
        {"Kill Switch Not Confirmed", "断网保护未确认"},
        {"MuveloCore is not answering: nothing confirms that the content filter holds this app while the proxy is "
         "not running.",
         "MuveloCore 无响应：无法确认代理未运行时内容过滤器会拦住此应用。"},
        {"MuveloCore is not answering, so nothing confirms that the content filter holds apps with Kill Switch on.",
         "MuveloCore 无响应，因此无法确认内容过滤器会拦住启用了断网保护的应用。"},
        // The extension approval guidance.
        {"The Muvelo extension is turned off.", "Muvelo 扩展已关闭。"},
        {"The Muvelo extension is waiting for your approval.", "Muvelo 扩展正在等待你的批准。"},
        {"No prompt appeared? Try the installation again.", "没有出现提示？请再次尝试安装。"},
        {"Try Again", "重试"},
        {"Installing the system extension asks for an administrator's password.", "安装系统扩展需要输入管理员密码。"},
    };
    return table;
}

} // namespace muvelo::detail
