#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// A latency test's failure: the cell's labels, the detail's sentences and the cell's hints.
const TranslationTable& latencyFailureChineseTexts() {
    static const TranslationTable table{
        {"Bad address", "地址无效"},
        {"Bad test URL", "测试网址无效"},
        {"TLS failed", "TLS 失败"},
        {"Wrong cert", "证书不符"},
        {"Cert refused", "证书被拒"},
        {"Cert or auth", "证书或认证"},
        {"Timed out", "超时"},
        {"Cancelled", "已取消"},
        {"Auth needed", "需要认证"},
        {"Auth failed", "认证失败"},
        {"Rejected", "被拒绝"},
        {"Bad reply", "应答无效"},
        {"Secret store", "密钥存储"},
        {"No interface", "无接口"},
        {"LAN denied", "局域网被拒"},
        {"Path refused", "路径被拒"},
        {"Bad host key", "主机密钥不符"},
        {"Incompatible", "不兼容"},
        {"Front failed", "前置失败"},
        {"Bad front", "前置不可用"},
        {"Start proxy", "请启动代理"},
        {"Outdated", "待更新"},
        {"Why the latency test failed", "延迟测试失败的原因"},
        {"Why this result may be out of date", "此结果可能已过时的原因"},
        {"Shows the time with the connection's handshake", "显示包括连接握手在内的时间"},
        {"Latency (incl. handshake)", "延迟（含握手）"},
        {"Measured on the network you were on before. Test again for a reading on this one.",
         "此结果是在之前的网络上测得的。请重新测试以获得当前网络的读数。"},
        {"Couldn't reach the internet through this entry's network interface. Check that the interface has internet access.",
         "无法通过此条目的网络接口访问互联网。请检查该接口能否访问互联网。"},
        {"No answer from the internet within %1 seconds through this entry's network interface.",
         "通过此条目的网络接口在 %1 秒内未收到互联网的应答。"},
        {"The reply through this entry's network interface wasn't a valid HTTP response.",
         "通过此条目的网络接口收到的应答不是有效的 HTTP 响应。"},
        {"Muvelo isn't allowed to reach the local network, so the latency test couldn't reach the internet through this "
         "entry's interface; traffic through this entry isn't affected.",
         "Muvelo 未获准访问局域网，因此延迟测试无法通过此条目的接口访问互联网；经过此条目的流量不受影响。"},
        {"The proxy address or port is invalid.", "代理地址或端口无效。"},
        {"The test URL is invalid.", "测试网址无效。"},
        {"The proxy server did not answer within %1 seconds.", "代理服务器在 %1 秒内未应答。"},
        {"The latency test was cancelled.", "延迟测试已取消。"},
        {"The proxy refused to open the test connection.", "代理拒绝打开测试连接。"},
        {"Muvelo couldn't read this proxy's password from the secret store. Enter the password again in the proxy's settings.",
         "Muvelo 无法从密钥存储中读取此代理的密码。请在代理设置中重新输入密码。"},
        {"Muvelo isn't allowed to reach the local network, so the latency test couldn't reach this proxy server; traffic "
         "through the proxy isn't affected.",
         "Muvelo 未获准访问局域网，因此延迟测试无法访问此代理服务器；经过此代理的流量不受影响。"},
        {"This proxy is reached through its front proxy and is tested by the system extension, which needs the proxy to be "
         "running. Start the proxy, then test again.",
         "此代理经由其前置代理访问，由系统扩展进行测试，这需要代理正在运行。请启动代理后再测试。"},
        {"This proxy is reached through its front proxy and is tested by the system extension, which is waiting to be "
         "updated. Test again once the update is complete.",
         "此代理经由其前置代理访问，由系统扩展进行测试，而系统扩展正在等待更新。请在更新完成后再测试。"},
        {"The latency test failed.", "延迟测试失败。"},
    };
    return table;
}

} // namespace muvelo::detail
