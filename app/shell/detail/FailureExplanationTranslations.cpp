#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// What went wrong with a proxy, a direct entry or an address, by connection failure reason.
const TranslationTable& failureExplanationChineseTexts() {
    static const TranslationTable table{
        {"Couldn't open a connection to the proxy server. Check that the proxy is running and that the address and port are correct.",
         "无法打开到代理服务器的连接。请检查代理是否正在运行，以及地址和端口是否正确。"},
        {"The proxy server didn't answer in time. Check that the proxy is running and that the address and port are correct.",
         "代理服务器未及时应答。请检查代理是否正在运行，以及地址和端口是否正确。"},
        {"The proxy's reply didn't match its protocol. Check that the proxy type is correct.",
         "代理的应答与其协议不符。请检查代理类型是否正确。"},
        {"The proxy rejected the username or password.", "代理拒绝了用户名或密码。"},
        {"This proxy requires a username and password.", "此代理需要用户名和密码。"},
        {"Muvelo couldn't read this proxy's password from the secret store, so the connection was blocked. Enter the password again in the proxy's settings.",
         "Muvelo 无法从密钥存储中读取此代理的密码，因此连接已被阻止。请在代理设置中重新输入密码。"},
        {"The network interface this proxy is set to use isn't connected. Connect it, or set Network Interface to Automatic in the proxy's settings.",
         "此代理设定使用的网络接口未连接。请连接该接口，或在代理设置中将“网络接口”设为“自动”。"},
        {"The network interface this direct entry is set to use isn't connected. Connect it, or turn on Fall Back to Default Interface in the entry's settings.",
         "此直连条目设定使用的网络接口未连接。请连接该接口，或在条目设置中打开“回退到默认接口”。"},
        {"The proxy didn't connect to this destination. Check that the proxy's rules allow this connection and that the proxy can reach the destination.",
         "代理未连接到此目标。请检查代理的规则是否允许此连接，以及代理能否访问该目标。"},
        {"Couldn't complete the TLS handshake with this HTTPS proxy. If that port is a plaintext proxy, change the type to HTTP.",
         "无法与此 HTTPS 代理完成 TLS 握手。如果该端口是明文代理，请将类型改为 HTTP。"},
        {"Couldn't complete the TLS handshake with this proxy server. Check that the address and port are correct and that the server's certificate is valid.",
         "无法与此代理服务器完成 TLS 握手。请检查地址和端口是否正确，以及服务器证书是否有效。"},
        {"The proxy server's certificate doesn't match the fingerprint set for this proxy. If the server's certificate was renewed, update the fingerprint in the proxy's settings.",
         "代理服务器的证书与为此代理设置的指纹不符。如果服务器证书已更新，请在代理设置中更新指纹。"},
        {"The proxy server didn't accept this proxy's client certificate. Check that the certificate is the one the server expects and hasn't expired.",
         "代理服务器不接受此代理的客户端证书。请检查证书是否为服务器所要求的证书，以及是否已过期。"},
        {"The proxy server ended the connection without answering: it didn't accept this proxy's client certificate, or its username or password. Check both.",
         "代理服务器未应答就结束了连接：它不接受此代理的客户端证书，或其用户名或密码。请检查两者。"},
        {"The proxy server refused the transport's request. Check the path and Host in the proxy's transport settings.",
         "代理服务器拒绝了传输层的请求。请检查代理传输设置中的路径和 Host。"},
        {"REALITY authentication failed. Check the public key, short ID and server name, and that this computer's clock is correct.",
         "REALITY 认证失败。请检查公钥、短 ID 和服务器名称，以及这台电脑的时钟是否准确。"},
        {"ShadowTLS authentication failed. Check the ShadowTLS password and version, and that the server runs ShadowTLS.",
         "ShadowTLS 认证失败。请检查 ShadowTLS 密码和版本，以及服务器是否运行 ShadowTLS。"},
        {"The SSH server's host key doesn't match the host key set for this proxy. If the server's host key was changed, update it in the proxy's settings.",
         "SSH 服务器的主机密钥与为此代理设置的主机密钥不符。如果服务器的主机密钥已更改，请在代理设置中更新。"},
        {"The SSH server offers no key exchange, host key or encryption algorithm that Muvelo supports. Check the server's algorithm settings.",
         "SSH 服务器未提供 Muvelo 支持的密钥交换、主机密钥或加密算法。请检查服务器的算法设置。"},
        {"Couldn't connect through this proxy's front proxy. Check that the front proxy works and can reach this proxy's server.",
         "无法通过此代理的前置代理连接。请检查前置代理是否正常工作，以及能否访问此代理的服务器。"},
        {"This proxy's front proxy can't be used: it leads back to this proxy, its policy group uses REJECT or has no member, or it no longer exists. Check Front Proxy in the proxy's settings.",
         "此代理的前置代理无法使用：它绕回到此代理、其策略组使用 REJECT 或没有成员，或者它已不存在。请检查代理设置中的“前置代理”。"},
        {"The proxy accepted this connection but closed it without returning any data. The proxy node or the destination site may not be responding.",
         "代理接受了此连接，但未返回任何数据就将其关闭。代理节点或目标网站可能没有响应。"},
        {"This address was assigned the last time Muvelo ran and is no longer valid. The connection was closed so the app resolves the name again.",
         "此地址是 Muvelo 上次运行时分配的，已不再有效。连接已关闭，以便应用重新解析该名称。"},
        {"Muvelo never assigned this address to this app, and the connection didn't say which site it was for, so it was refused.",
         "Muvelo 从未将此地址分配给此应用，且连接未说明其目标网站，因此已被拒绝。"},
        {"Couldn't establish the proxy's UDP relay. This proxy may not support UDP forwarding.",
         "无法建立代理的 UDP 中继。此代理可能不支持 UDP 转发。"},
        {"Couldn't establish the proxy's UDP relay, and UDP traffic can't fall back to a direct connection, so the connection was closed.",
         "无法建立代理的 UDP 中继，且 UDP 流量无法回退到直接连接，因此连接已关闭。"},
    };
    return table;
}

} // namespace muvelo::detail
