#pragma once

// Taking what identifies the user out of texts that leave the app (the activity log's export, the
// diagnostics report, the crash records' reasons): the hosts, user names and passwords of the stored
// proxies and subscription nodes (RedactionInputs.h reads them), and the names of Wi-Fi networks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

// The older quoted form of a Wi-Fi switch detail, Wi-Fi "A" → "B", rewritten into the marked form
// Wi-Fi ‹A› → "B" (every › inside A written twice); any other text unchanged.
std::string normalizedWiFiDetails(std::string_view details);

struct ProxyRedactionInput {
    std::string host;
    std::int64_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

struct RedactionRule {
    enum class Field { host, username, password };
    std::string needle;
    std::string placeholder;
    Field field = Field::host;
    // For a host: whether it holds a colon (an IPv6 literal).
    bool hostHasColon = false;
};

// Per proxy i (from 1): host:port → <proxy-host-i>:<port>, host → <proxy-host-i>, then the user name
// → <proxy-user-i> and the password → <redacted> when present and not empty.
std::vector<RedactionRule> proxyRedactionRules(const std::vector<ProxyRedactionInput>& inputs);

struct LogRedactor {
    // Replaces, longest needle first, every occurrence of a rule's needle that stands as a whole word
    // (Unicode letters, marks, digits and "_" glue; "." and "-" glue when a word character follows
    // them; a colon glues around an IPv6 host). A user name or password that is not distinctive (at
    // least 8 characters, a letter and a non-letter) is replaced only in a credential form: after a
    // key such as "password=" or "\"user\": ", or as the user information of a URL. Text a rule
    // replaced is not searched again. Rules with an empty needle are dropped; without rules the text
    // comes back byte for byte, otherwise invalid UTF-8 comes back as U+FFFD. The text is read once
    // however many rules there are.
    static std::string redact(std::string_view text, const std::vector<RedactionRule>& rules);
};

// The ports of MuveloCore's line naming the proxy endpoints this computer serves ("Proxy endpoints served
// by this computer: ports [1080, 8080]") are every one a proxy's, written there without its host: each
// becomes <port>, as a proxy's port does beside its host. Any other text unchanged.
std::string redactServedProxyPorts(std::string_view text);

// Every marked name ‹name› becomes ‹Wi-Fi#n›, numbered in `numbers` (a name not yet there gets the
// next number). A mark without its closing › is copied unchanged.
std::string redactWiFiNames(std::string_view text, std::map<std::string, int>& numbers);

} // namespace muvelo
