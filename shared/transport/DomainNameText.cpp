#include "shared/transport/DomainNameText.h"

#include <arpa/inet.h>

#include <algorithm>

namespace muvelo {

std::optional<std::string> validatedDomainName(std::string_view name) {
    if (name.empty() || name.size() > 253) return std::nullopt;
    const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
    if (!allowed || isIPAddressLiteral(name)) return std::nullopt;
    return std::string(name);
}

bool isIPAddressLiteral(std::string_view text) {
    // inet_pton reads up to the first NUL, so a text carrying one would be judged by its head alone.
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string terminated(text);
    unsigned char address[16];
    return inet_pton(AF_INET, terminated.c_str(), address) == 1 || inet_pton(AF_INET6, terminated.c_str(), address) == 1;
}

} // namespace muvelo
