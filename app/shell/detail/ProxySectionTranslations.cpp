#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The proxy sheet's QUIC, HTTP/2, AnyTLS and Shadowsocks companion sections.
const TranslationTable& proxySectionChineseTexts() {
    static const TranslationTable table{
        {"Use ShadowTLS", "使用 ShadowTLS"},
        {"ShadowTLS first makes a real TLS 1.3 handshake with a public site through the server, so the connection looks "
         "like a visit to that site; Shadowsocks then runs behind it. Turn it on only if the server runs ShadowTLS, and "
         "fill in what its provider gives you. It cannot be used together with simple-obfs.",
         "ShadowTLS 先经由服务器与一个公开网站完成真实的 TLS 1.3 握手，使连接看起来像是在访问该网站；Shadowsocks 随后在其后运行。"
         "仅当服务器运行 ShadowTLS 时才开启，并填写服务商提供的信息。它不能与 simple-obfs 同时使用。"},
        {"Version", "版本"},
        {"Handshake Server", "握手服务器"},
        {"The site the handshake is made with, as the server is set, such as %1. It must speak TLS 1.3; its certificate "
         "is checked against this name.",
         "与之握手的网站，按服务器的设置填写，例如 %1。它必须支持 TLS 1.3；其证书将按此名称校验。"},
        {"ShadowTLS Password", "ShadowTLS 密码"},
        {"UDP Port", "UDP 端口"},
        {"Same as Port", "与端口相同"},
        {"ShadowTLS carries TCP only, so UDP goes straight to the server's Shadowsocks UDP port. Leave it empty if that "
         "is the port above.",
         "ShadowTLS 只承载 TCP，因此 UDP 直接发往服务器的 Shadowsocks UDP 端口。如果它就是上面的端口，请留空。"},
        {"Use simple-obfs", "使用 simple-obfs"},
        {"simple-obfs makes the start of each connection look like a web request (HTTP) or a TLS handshake (TLS), as the "
         "server's obfs-server expects. Turn it on only if the server runs simple-obfs, and choose the mode it is set "
         "to. It cannot be used together with ShadowTLS.",
         "simple-obfs 让每个连接的开头看起来像网页请求（HTTP）或 TLS 握手（TLS），与服务器的 obfs-server 所期望的一致。"
         "仅当服务器运行 simple-obfs 时才开启，并选择它所设置的模式。它不能与 ShadowTLS 同时使用。"},
        {"Mode", "模式"},
        {"Host", "主机"},
        {"The name the disguise shows: the HTTP Host, or the server name in the TLS handshake. Leave it empty for "
         "simple-obfs's default.",
         "伪装所显示的名称：HTTP 的 Host，或 TLS 握手中的服务器名称。留空则使用 simple-obfs 的默认值。"},
        {"Path", "路径"},
        {"simple-obfs carries TCP only, so UDP goes straight to the server's Shadowsocks UDP port. Leave it empty if that "
         "is the port above.",
         "simple-obfs 只承载 TCP，因此 UDP 直接发往服务器的 Shadowsocks UDP 端口。如果它就是上面的端口，请留空。"},
        {"Client Name", "客户端名称"},
        {"The name and version this proxy's sessions tell the server, as a browser's User-Agent does, such as app/1.0. "
         "Leave it empty to send none, unless your provider asks for one.",
         "此代理的会话告知服务器的名称和版本，如同浏览器的 User-Agent，例如 app/1.0。留空则不发送，除非服务商要求。"},
        {"Not sent", "不发送"},
        {"Use HTTP/3", "使用 HTTP/3"},
        {"Reach the server over HTTP/3 (QUIC) instead of HTTP/2 over TLS. The server must accept HTTP/3 on this port over "
         "UDP.",
         "通过 HTTP/3（QUIC）而非基于 TLS 的 HTTP/2 连接服务器。服务器必须在此端口上通过 UDP 接受 HTTP/3。"},
        {"Max Streams", "最大流数"},
        {"How many connections share one HTTP/2 connection to the server at once. When all are in use, Muvelo opens "
         "another. Leave it empty for 3.",
         "同时共用一条到服务器的 HTTP/2 连接的连接数。全部占用时，Muvelo 会再打开一条。留空则为 3。"},
        {"Request Headers", "请求标头"},
        {"Headers added to every request to the server, such as a token your provider gives you. <random-string(n)> in a "
         "value becomes n random letters and digits each time. Connection headers, Host and Proxy-Authorization cannot "
         "be set here.",
         "添加到发往服务器的每个请求中的标头，例如服务商提供的令牌。值中的 <random-string(n)> 每次都会变为 n 个随机字母和数字。"
         "连接类标头、Host 和 Proxy-Authorization 不能在此设置。"},
        {"Name: value, one per line", "名称: 值，每行一个"},
        {"Port Hopping", "端口跳跃"},
        {"The server's ports to hop between, such as 443,20000-20100: the connection moves to another one every interval, "
         "which makes it harder to throttle. Leave it empty to use the port above. The server must be set up for it.",
         "在服务器的这些端口之间跳跃，例如 443,20000-20100：连接每隔一段时间换到另一个端口，更难被限速。留空则使用上面的端口。"
         "服务器必须为此做好设置。"},
        {"Hop Interval", "跳跃间隔"},
        {"Seconds between hops, at least 5. A range such as 15-30 waits a random time within it each hop.",
         "两次跳跃之间的秒数，至少为 5。若为范围（例如 15-30），每次跳跃会在其中随机等待。"},
        {"Obfuscation", "混淆"},
        {"Hides that the traffic is QUIC. Use what the server is set to, with its password: a wrong one looks just like a "
         "server that does not answer.",
         "隐藏流量是 QUIC 的事实。请使用服务器所设置的方式及其密码：错误的设置看起来就像服务器没有响应。"},
        {"Obfuscation Password", "混淆密码"},
        {"Packet Size", "数据包大小"},
        {"Gecko pads the handshake's pieces to a size between these two, in bytes. Leave them empty for 512 and 1200.",
         "Gecko 会把握手的各部分填充到这两个值之间的大小（字节）。留空则为 512 和 1200。"},
        {"Download Bandwidth", "下载带宽"},
        {"Your download speed in Mbps. The server then sends at that rate and keeps it up through losses (Hysteria's "
         "Brutal). Set it a little below your real speed, or leave it empty to let the server pace itself.",
         "你的下载速度（Mbps）。服务器随后按此速率发送，并在丢包时保持该速率（Hysteria 的 Brutal）。"
         "请设为略低于实际速度，或留空让服务器自行调节。"},
        {"Packet sizes and the bandwidth are whole numbers.", "数据包大小和带宽须为整数。"},
        {"UDP Relay Mode", "UDP 中继模式"},
        {"How UDP travels to the server. Native: in QUIC datagrams, as UDP itself goes. QUIC: each datagram on a stream of "
         "its own, so none is lost, at some extra cost. Use what the server's provider says; native when unsure.",
         "UDP 如何传到服务器。native：放在 QUIC 数据报中，如同 UDP 本身。quic：每个数据报各用一条流，不会丢失，但有额外开销。"
         "请按服务商的说明选择；不确定时选 native。"},
    };
    return table;
}

} // namespace muvelo::detail
