#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The proxy sheet's own texts.
const TranslationTable& proxyEditorChineseTexts() {
    static const TranslationTable table{
        {"Add Proxy", "添加代理"},
        {"Add Direct Entry", "添加直连出口"},
        {"Edit Proxy", "编辑代理"},
        {"Edit Direct Entry", "编辑直连出口"},
        {"Server Address", "服务器地址"},
        {"Use the cipher the server is set to. A 2022 cipher takes a Base64 key as its password, such as the output of "
         "openssl rand -base64 32 (16 for AES-128); a server key and a user key are joined by a colon.",
         "请使用服务器所设置的加密方式。2022 加密方式以 Base64 密钥作为密码，例如 openssl rand -base64 32 的输出"
         "（AES-128 为 16）；服务器密钥与用户密钥以冒号连接。"},
        {"Use the cipher the server is set to; auto uses AES-128-GCM. Xray servers don't accept none or zero.",
         "请使用服务器所设置的加密方式；auto 使用 AES-128-GCM。Xray 服务器不接受 none 或 zero。"},
        {"TLS Options", "TLS 选项"},
        {"These change how Muvelo speaks TLS to this server. Leave them empty unless the server's provider gives you "
         "values for them.",
         "这些选项会改变 Muvelo 与此服务器进行 TLS 通信的方式。除非服务器提供方给了你相应的值，否则请留空。"},
        {"Muvelo accepts only a certificate whose SHA-256 fingerprint matches: the server's own, or a CA in the chain it "
         "sends. A public-key fingerprint keeps matching after the certificate is renewed with the same key.",
         "Muvelo 只接受 SHA-256 指纹相符的证书：服务器自身的证书，或其发送的证书链中的某个 CA。公钥指纹在证书以同一密钥续期后仍然相符。"},
        {"Certificate SHA-256", "证书 SHA-256"},
        {"Public Key SHA-256", "公钥 SHA-256"},
        {"Plain: one connection per destination; every server takes it.\nXUDP: one connection carries every destination, "
         "and replies can come from any address \u2014 for calls and games. It needs an Xray or sing-box server; a "
         "sing-box server ends it when one connection reaches a second domain.",
         "Plain：每个目标一个连接；所有服务器都支持。\nXUDP：一个连接承载所有目标，回复可来自任意地址——适用于通话和游戏。"
         "它需要 Xray 或 sing-box 服务器；当一个连接访问第二个域名时，sing-box 服务器会将其结束。"},
        {"On: if the connection can't be made through the proxy, it goes out directly \u2014 traffic you meant to proxy "
         "leaves unproxied.\nOff: the connection fails, and nothing bypasses the proxy.",
         "开：如果无法通过代理建立连接，则直接连出——本应经过代理的流量将不经代理发出。\n关：连接失败，不会有流量绕过代理。"},
        {"Enable only if the proxy can reach the private network you need, such as an office jump host. Your own local "
         "network stays direct either way.",
         "仅当代理能够访问你需要的私有网络（例如办公室跳板机）时才启用。无论如何，你自己的本地网络都保持直连。"},
        {"Connections to this proxy leave through the interface chosen here, such as a second network adapter or a phone "
         "shared over USB. Automatic lets the system choose.",
         "到此代理的连接经由此处选择的接口发出，例如第二块网卡或通过 USB 共享网络的手机。“自动”由系统选择。"},
        {"On: while the chosen interface isn't connected, connections to this proxy go through the system's default "
         "interface, and the network on it can see which proxy you use.\nOff: the connection fails.",
         "开：所选接口未连接时，到此代理的连接经由系统的默认接口，该网络可以看到你使用的是哪个代理。\n关：连接失败。"},
        {"Apps sent to this entry leave directly through the interface chosen here, such as a second network adapter or a "
         "phone shared over USB.",
         "发送到此出口的应用经由此处选择的接口直接连出，例如第二块网卡或通过 USB 共享网络的手机。"},
        {"On: while this interface isn't connected, connections through this entry go out through the system's default "
         "interface.\nOff: they fail.",
         "开：此接口未连接时，经过此出口的连接经由系统的默认接口发出。\n关：连接失败。"},
        {"On: the names apps sent here connect to are resolved by this interface's own DNS servers, through this "
         "interface.\nOff: they are resolved by the system's DNS, as for a Direct rule.",
         "开：发送到此处的应用所连接的域名，由此接口自己的 DNS 服务器经此接口解析。\n关：由系统的 DNS 解析，与直连规则相同。"},
        {"On: connections to private addresses, such as 192.168.x.x or 10.x.x.x, leave through this interface too \u2014 "
         "except to the networks this computer is on.\nOff: they go the system's way, so devices on your own network stay "
         "reachable.",
         "开：到私有地址（例如 192.168.x.x 或 10.x.x.x）的连接也经由此接口发出——这台电脑所在的网络除外。\n"
         "关：按系统的方式发出，因此你自己网络中的设备仍可访问。"},
        {"On: UDP \u2014 DNS, QUIC, voice and game traffic \u2014 goes through this proxy too.\nOff: apps fall back to TCP, "
         "and DNS goes over TCP. Turn it off if the server does not relay UDP.",
         "开：UDP——DNS、QUIC、语音和游戏流量——也经过此代理。\n关：应用回退到 TCP，DNS 也经由 TCP。如果服务器不转发 UDP，请关闭。"},
        {"On: UDP \u2014 DNS, QUIC, voice and game traffic \u2014 goes through this proxy too, as CONNECT-UDP on its HTTP/2 "
         "connection; the server must support it. Over HTTP/2 nothing is lost or reordered, which can slow apps that adapt "
         "to packet loss, such as calls.\nOff: apps fall back to TCP, and DNS goes over TCP.",
         "开：UDP——DNS、QUIC、语音和游戏流量——也经过此代理，以 CONNECT-UDP 的方式在其 HTTP/2 连接上传输；服务器必须支持。"
         "在 HTTP/2 上不会丢包或乱序，这可能拖慢会适应丢包的应用，例如通话。\n关：应用回退到 TCP，DNS 也经由 TCP。"},
        {"Apps sent here don't go through a proxy: they leave directly through the network interface chosen below.",
         "发送到此处的应用不经过代理：它们经由下方选择的网络接口直接连出。"},
        {"TCP only \u2014 UDP traffic (QUIC, WebRTC) will fall back to TCP. Use SOCKS5 for full UDP support.",
         "仅 TCP——UDP 流量（QUIC、WebRTC）将回退到 TCP。如需完整的 UDP 支持，请使用 SOCKS5。"},
        {"None", "无"},
        {"Cipher", "加密方式"},
        {"Traffic through this proxy is not encrypted.", "经过此代理的流量未加密。"},
        {"Data through this proxy is not encrypted: only the VMess header is.", "经过此代理的数据未加密：只有 VMess 头部是加密的。"},
        {"UUID", "UUID"},
        {"Username", "用户名"},
        {"Username (optional)", "用户名（可选）"},
        {"A %1 server requires a user name.", "%1 服务器需要用户名。"},
        {"Password (optional)", "密码（可选）"},
        {"The saved password could not be read, so saving leaves it unchanged. Type a new one to replace it.",
         "无法读取已保存的密码，因此保存时会保持不变。输入新密码即可替换。"},
        {"Locked in the secret store: the saved password or key cannot be read now, and saving leaves it unchanged. Unlock "
         "the secret store, then open the proxy again.",
         "在密钥存储中锁定：已保存的密码或密钥目前无法读取，保存时会保持不变。请解锁密钥存储，然后重新打开此代理。"},
        {"Server Name (SNI)", "服务器名称（SNI）"},
        {"Same as the server address", "与服务器地址相同"},
        {"Don't Send Server Name", "不发送服务器名称"},
        {"Verify Certificate For", "验证证书所属名称"},
        {"Same as the server name", "与服务器名称相同"},
        {"Certificate Fingerprints", "证书指纹"},
        {"Optional", "可选"},
        {"Skip Certificate Verification", "跳过证书验证"},
        {"A fingerprint is set, so it decides and this switch has no effect.", "已设置指纹，由指纹决定，此开关不起作用。"},
        {"With verification off, anyone on the network path can impersonate this server: they could read your credentials "
         "and see which sites you visit through it.",
         "关闭验证后，网络路径上的任何人都可以冒充此服务器：他们可能读取你的凭据，并看到你通过它访问了哪些网站。"},
        {"UDP Relay", "UDP 转发"},
        {"UDP Encoding", "UDP 编码"},
        {"Plain", "普通"},
        {"Direct on Failure", "失败时直连"},
        {"Can reach private networks", "可访问私有网络"},
        {"Custom networks (optional)", "自定义网络（可选）"},
        {"Leave blank to include every private network except this computer's own.", "留空则包含除这台电脑自身网络以外的所有私有网络。"},
        {"%1 is outside the private address space, so it will never take effect.", "%1 不在私有地址空间内，因此永远不会生效。"},
        {"This covers a network this computer is on. Those local devices will go through the proxy and stop being "
         "reachable directly.",
         "这包含了这台电脑所在的网络。这些本地设备将经过代理，不能再被直接访问。"},
        {"Network Interface", "网络接口"},
        {"This interface isn't connected. Connect it, or choose Automatic.", "此接口未连接。请连接它，或选择“自动”。"},
        {"Fall Back to Default Interface", "回退到默认接口"},
        {"Select Interface\u2026", "选择接口\u2026"},
        {"This interface isn't connected, so connections through this entry use the default interface for now.",
         "此接口未连接，因此经过此出口的连接暂时使用默认接口。"},
        {"This interface isn't connected, so connections through this entry fail. Connect it, or turn on Fall Back to "
         "Default Interface.",
         "此接口未连接，因此经过此出口的连接会失败。请连接它，或打开“回退到默认接口”。"},
        {"DNS Also Uses This Interface", "DNS 也使用此接口"},
        {"Private Addresses Also Use This Interface", "私有地址也使用此接口"},
        {"Save Anyway", "仍然保存"},
        {"TLS Verification Failed", "TLS 验证失败"},
        {"Host Key Mismatch", "主机密钥不匹配"},
        {"Couldn't Fetch the Host Key", "无法获取主机密钥"},
        {"Please fill in all required fields with valid values", "请为所有必填字段填写有效的值"},
        {"This change needs the saved password, which is locked in the secret store. Unlock the secret store, then try "
         "again.",
         "此更改需要已保存的密码，但它锁定在密钥存储中。请解锁密钥存储，然后重试。"},
        {"The secret store did not keep the password. Unlock the login keyring, then try again.",
         "密钥存储未能保存密码。请解锁登录密钥环，然后重试。"},
        {"A proxy named \"%1\" already exists. Choose another name.", "名为“%1”的代理已存在。请选择其他名称。"},
        {"The proxy server didn't accept this proxy's client certificate. Check that the certificate is the one the server "
         "expects and hasn't expired.",
         "代理服务器不接受此代理的客户端证书。请检查证书是否为服务器所期望的证书，以及是否已过期。"},
        {"The server presented the host key %1 %2, which is none of the host keys set for this proxy. If the server's host "
         "key was changed, set the new one.",
         "服务器出示的主机密钥为 %1 %2，不是为此代理设置的任何主机密钥。如果服务器的主机密钥已更改，请设置新的密钥。"},
        {"%1 (not connected)", "%1（未连接）"},
        {"Ethernet", "以太网"},
        {"Wi-Fi", "Wi-Fi"},
        {"Bluetooth PAN", "蓝牙 PAN"},
        {"Paste\u2026", "粘贴\u2026"},
        {"Choose File\u2026", "选择文件\u2026"},
        {"Required", "必填"},
        {"Unlock", "解锁"},
        {"Expires %1", "%1 到期"},
        {"Expired %1", "已于 %1 到期"},
        {"Client Certificate", "客户端证书"},
        {"The certificate and private key Muvelo presents to a server that asks for one: a PEM file holding both, or the "
         "certificate and key files chosen together, or a PKCS#12 file (.p12). Muvelo keeps the certificate and key; a "
         "PKCS#12 password is used once and not kept.",
         "Muvelo 向要求客户端证书的服务器出示的证书和私钥：包含两者的 PEM 文件，或一起选择的证书文件和密钥文件，或 PKCS#12 文件（.p12）。"
         "Muvelo 会保存证书和密钥；PKCS#12 密码只使用一次，不会保存。"},
    };
    return table;
}

} // namespace muvelo::detail
