#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The texts of the proxy sheet's stream, REALITY and SSH sections.
const TranslationTable& protocolSectionChineseTexts() {
    static const TranslationTable table{
        {"Transport Security", "传输安全"},
        {"Use what the server is set to. TLS: the server has its own certificate, as most behind a domain name do; the TLS "
         "options below then apply. REALITY: the server runs Xray's REALITY and takes the TLS of another site; enter its "
         "public key and short ID below.",
         "请使用服务器所设置的方式。TLS：服务器有自己的证书，大多数使用域名的服务器都是如此；此时下方的 TLS 选项生效。REALITY：服务器运行 Xray 的 "
         "REALITY，借用其他网站的 TLS；请在下方输入其公钥和短 ID。"},
        {"Transport", "传输方式"},
        {"How the connection reaches the server: directly over TCP; as a WebSocket or HTTP upgrade \u2014 the way servers "
         "behind a CDN or a web server such as Nginx are reached; for VMess and VLESS, over TCP made to look like HTTP (HTTP "
         "Obfuscation), whose browser-like headers are replaced by any you add; as gRPC calls sharing one HTTP/2 connection, "
         "over TLS or REALITY; or in XHTTP's HTTP requests. Use what the server is set to.",
         "连接到达服务器的方式：直接通过 TCP；作为 WebSocket 或 HTTP 升级\u2014\u2014位于 CDN 或 Nginx 等网页服务器之后的服务器就是这样访问的；"
         "对于 VMess 和 VLESS，可通过伪装成 HTTP 的 TCP（HTTP 混淆），其类似浏览器的请求头会被你添加的请求头替换；作为共享一个 HTTP/2 连接的 "
         "gRPC 调用，运行在 TLS 或 REALITY 之上；或放在 XHTTP 的 HTTP 请求中。请使用服务器所设置的方式。"},
        {"HTTP Upgrade", "HTTP 升级"},
        {"HTTP Obfuscation", "HTTP 混淆"},
        {"Path", "路径"},
        {"Host", "主机"},
        {"Headers", "请求头"},
        {"Name: value, one per line", "名称: 值，每行一个"},
        {"Early Data", "早期数据"},
        {"Up to this many bytes of the first data are sent in the WebSocket request itself, saving a round trip. Set it only "
         "if the server is set up for it (V2Ray's max early data, or ed=\u2026 in Xray's path); 0 turns it off.",
         "最多这么多字节的首批数据会随 WebSocket 请求本身发送，节省一次往返。仅当服务器为此做了设置时才设置（V2Ray 的最大早期数据，或 Xray "
         "路径中的 ed=\u2026）；0 表示关闭。"},
        {"Early Data Header", "早期数据请求头"},
        {"Fast Open", "快速打开"},
        {"Sends the first data right behind the upgrade request instead of waiting for the server's answer, saving a round "
         "trip. sing-box servers accept it; Xray servers don't.",
         "紧跟在升级请求之后发送首批数据，而不等待服务器的应答，节省一次往返。sing-box 服务器接受此方式；Xray 服务器不接受。"},
        {"Service Name", "服务名称"},
        {"The gRPC service the server is set to, such as GunService. A path of your own starts with / and ends with the "
         "method, as /my/path/Tun. Leave it empty for GunService.",
         "服务器所设置的 gRPC 服务，例如 GunService。自定义路径以 / 开头并以方法名结尾，例如 /my/path/Tun。留空则为 GunService。"},
        {"Authority", "Authority"},
        {"Mode", "模式"},
        {"Use what the server is set to. Gun sends one piece of data in each message; Multi can send several.",
         "请使用服务器所设置的模式。Gun 每条消息发送一段数据；Multi 可发送多段。"},
        {"How a connection's data rides XHTTP's HTTP requests; use what the server allows. Automatic is packet-up, or "
         "stream-one over REALITY. The HTTP version follows TLS's ALPN: h3 alone for HTTP/3, http/1.1 alone for HTTP/1.1, "
         "anything else HTTP/2; without TLS, HTTP/1.1.",
         "连接的数据如何承载在 XHTTP 的 HTTP 请求中；请使用服务器允许的模式。自动为 packet-up，在 REALITY 上为 stream-one。HTTP 版本取决于 "
         "TLS 的 ALPN：仅 h3 为 HTTP/3，仅 http/1.1 为 HTTP/1.1，其他为 HTTP/2；没有 TLS 时为 HTTP/1.1。"},
        {"Extra Settings", "额外设置"},
        {"XHTTP's other settings as the share link's extra JSON \u2014 padding, the uplink's method and data, where the "
         "session ID and sequence number go. Use what the server's administrator gives; leave it empty for the defaults.",
         "XHTTP 的其他设置，即分享链接中的 extra JSON\u2014\u2014填充、上行的方法和数据、会话 ID 和序号的位置。请使用服务器管理员提供的设置；"
         "留空则使用默认值。"},
        {"Encryption", "加密"},
        {"VLESS Encryption: paste the encryption the server's administrator gives \u2014 the client string xray vlessenc "
         "prints, which starts with mlkem768x25519plus. With it VLESS needs no TLS, and Vision runs on any transport. Leave it "
         "empty, or none, for no encryption.",
         "VLESS 加密：粘贴服务器管理员提供的加密设置\u2014\u2014即 xray vlessenc 输出的客户端字符串，以 mlkem768x25519plus 开头。有了它，"
         "VLESS 不需要 TLS，Vision 可在任何传输方式上运行。留空或填 none 表示不加密。"},
        {"Flow", "流控"},
        {"Use what the server's account is set to. Vision (xtls-rprx-vision) pads the start of each connection and then "
         "passes TLS traffic through as it is.",
         "请使用服务器账户所设置的流控。Vision（xtls-rprx-vision）会填充每个连接的开头，然后原样传递 TLS 流量。"},
        {"Same as the server name", "与服务器名称相同"},
        {"Without TLS, VLESS sends your traffic and its UUID unencrypted.", "没有 TLS 时，VLESS 会以未加密的方式发送你的流量及其 UUID。"},
        {"Write each header as Name: value, one per line.", "请将每个请求头写成“名称: 值”，每行一个。"},
        {"Early data is a number of bytes.", "早期数据是一个字节数。"},
        {"Public Key", "公钥"},
        {"As xray x25519 prints it", "与 xray x25519 的输出相同"},
        {"Short ID", "短 ID"},
        {"Fingerprint", "指纹"},
        {"The browser whose TLS the connection looks like. Muvelo looks like the current Chrome; the server does not check "
         "it.",
         "连接的 TLS 看起来像哪个浏览器。Muvelo 看起来像当前的 Chrome；服务器不检查这一项。"},
        {"Post-Quantum Key Exchange", "后量子密钥交换"},
        {"On: the connection offers X25519MLKEM768, as Chrome does, and current Xray servers require it. Turn it off only for "
         "a REALITY server from before May 2025 that does not connect with it on.",
         "开启：连接会像 Chrome 一样提供 X25519MLKEM768，当前的 Xray 服务器要求如此。仅当 2025 年 5 月之前的 REALITY 服务器在开启时无法连接，"
         "才将其关闭。"},
        {"Same as the server address", "与服务器地址相同"},
        {"Private Key", "私钥"},
        {"The key Muvelo logs in with, instead of the password or besides it: an OpenSSH, PEM or PKCS#8 private key, such as "
         "~/.ssh/id_ed25519. A key under a passphrase is opened once with it; Muvelo keeps the opened key, not the passphrase.",
         "Muvelo 用于登录的密钥，可代替密码或与密码一起使用：OpenSSH、PEM 或 PKCS#8 私钥，例如 ~/.ssh/id_ed25519。受密码短语保护的密钥会用它"
         "打开一次；Muvelo 保存打开后的密钥，而不保存密码短语。"},
        {"Passphrase", "密码短语"},
        {"Host Keys", "主机密钥"},
        {"Muvelo connects only to a server that presents one of these host keys: a whole public key line, such as the "
         "server's /etc/ssh/ssh_host_ed25519_key.pub or a line of known_hosts, or a SHA256: fingerprint as ssh-keygen -l "
         "prints it. Fetch Host Key asks the server for its key, for you to check and trust.",
         "Muvelo 只连接出示以下某个主机密钥的服务器：完整的公钥行，例如服务器的 /etc/ssh/ssh_host_ed25519_key.pub 或 known_hosts 中的一行，"
         "或 ssh-keygen -l 输出的 SHA256: 指纹。“获取主机密钥”会向服务器索取其密钥，供你检查并信任。"},
        {"Fetch Host Key", "获取主机密钥"},
        {"ssh-ed25519 AAAA\u2026 or SHA256:\u2026, one per line", "ssh-ed25519 AAAA\u2026 或 SHA256:\u2026，每行一个"},
        {"Through a front proxy, Muvelo doesn't fetch the host key. Enter the server's host key, or turn on Don't Verify Host "
         "Key.",
         "通过前置代理时，Muvelo 不获取主机密钥。请输入服务器的主机密钥，或打开“不验证主机密钥”。"},
        {"Don't Verify Host Key", "不验证主机密钥"},
        {"A host key is set, so it decides and this switch has no effect.", "已设置主机密钥，由它决定，此开关不起作用。"},
        {"With the host key not verified, anyone on the network path can impersonate this server: they could take your "
         "password and see which sites you visit through it.",
         "不验证主机密钥时，网络路径上的任何人都可以冒充此服务器：他们可能拿到你的密码，并看到你通过它访问了哪些网站。"},
        {"The SSH server's host key doesn't match the host key set for this proxy. If the server's host key was changed, "
         "update it in the proxy's settings.",
         "SSH 服务器的主机密钥与为此代理设置的主机密钥不符。如果服务器的主机密钥已更改，请在代理的设置中更新。"},
        {"The SSH server offers no key exchange, host key or encryption algorithm that Muvelo supports. Check the server's "
         "algorithm settings.",
         "SSH 服务器没有提供 Muvelo 支持的密钥交换、主机密钥或加密算法。请检查服务器的算法设置。"},
        {"This kind of key can't be used. Use an Ed25519, ECDSA or RSA key.", "无法使用这种密钥。请使用 Ed25519、ECDSA 或 RSA 密钥。"},
        {"The passphrase is incorrect.", "密码短语不正确。"},
        {"This key is encrypted in a way Muvelo can't open. Save it again in OpenSSH format with ssh-keygen -p -f <file>, then "
         "add it.",
         "此密钥的加密方式 Muvelo 无法打开。请用 ssh-keygen -p -f <文件> 以 OpenSSH 格式重新保存，然后再添加。"},
        {"This key's passphrase takes more rounds than Muvelo runs. Save it again with ssh-keygen -p -a 16 -f <file>, then add "
         "it.",
         "此密钥的密码短语所需轮数超过 Muvelo 运行的轮数。请用 ssh-keygen -p -a 16 -f <文件> 重新保存，然后再添加。"},
        {"This isn't a private key Muvelo can read. Use an OpenSSH, PEM or PKCS#8 private key.",
         "这不是 Muvelo 能读取的私钥。请使用 OpenSSH、PEM 或 PKCS#8 私钥。"},
    };
    return table;
}

} // namespace muvelo::detail
