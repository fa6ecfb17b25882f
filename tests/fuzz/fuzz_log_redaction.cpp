// Feeds any bytes to the log redactor: the first bytes become a proxy's host, user name and password,
// the rest free text around lines that carry the password and the user name in credential forms.
// Besides never failing: the output is well-formed UTF-8, the credential lines come out with their
// placeholders alone whatever text stands around them, and without rules the text comes back unchanged.
#include "app/diagnostics/Redaction.h"
#include "shared/runtime/UTF8Text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace muvelo;

void check(bool condition) {
    if (!condition) std::abort();
}

bool wellFormed(std::string_view text) {
    return decodeUTF8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).has_value();
}

// A secret the credential forms can carry: well-formed, and free of the bytes that delimit the forms.
std::string credentialSafe(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        if (std::string_view(" \t\r\n=:@\"'/<>[]?#;,&)}.").find(c) == std::string_view::npos) out.push_back(c);
    }
    return wellFormed(out) ? out : std::string();
}

std::string oneLine(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
        out.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    out.push_back(text.substr(from));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || size > 64 * 1024) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t hostLength = std::min<std::size_t>(data[0] % 24, size - 4);
    const std::size_t userLength = std::min<std::size_t>(data[1] % 16, size - 4 - hostLength);
    const std::size_t passwordLength = std::min<std::size_t>(data[2] % 24, size - 4 - hostLength - userLength);
    const std::string_view rest = all.substr(4);
    const std::string host(rest.substr(0, hostLength));
    const std::string user(rest.substr(hostLength, userLength));
    const std::string password(rest.substr(hostLength + userLength, passwordLength));
    const std::string_view text = rest.substr(hostLength + userLength + passwordLength);

    check(LogRedactor::redact(text, {}) == text);

    // Any rules over any text: well-formed output, the same twice.
    const auto rules = proxyRedactionRules({{host, data[3], user, password}});
    const std::string once = LogRedactor::redact(text, rules);
    check(wellFormed(once));
    check(LogRedactor::redact(text, rules) == once);

    // A user name and password in credential forms never survive.
    const std::string secret = credentialSafe(password);
    const std::string name = credentialSafe(user);
    if (secret.empty() || name.empty() || name == secret) return 0;
    const std::string noise = oneLine(text);
    const std::size_t half = noise.size() / 2;
    const std::string framed = noise.substr(0, half) + "\npassword=" + secret + "\n" + noise.substr(half) +
                               "\nsocks5://" + name + ":" + secret + "@relay.invalid:1080/\n" + noise;
    const auto credentialRules = proxyRedactionRules({{"relay.invalid", 1080, name, secret}});
    const std::vector<std::string> out = lines(LogRedactor::redact(framed, credentialRules));
    check(out.size() == 5);
    check(out[1] == "password=<redacted>");
    check(out[3] == "socks5://<proxy-user-1>:<redacted>@<proxy-host-1>:<port>/");
    return 0;
}
