/*
 * Turns network error codes into text and converts between errno values and their symbols. The
 * domain of an NWError picks the source of its words: glibc for errno values, the resolver's
 * messages for DNS codes, the TLS helpers for TLS statuses. One form keeps the number for
 * diagnosis, the other is a line for users. The functions share only a constant table.
 */
#include "platform/net/NWError.h"

#include <netdb.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/tls/TLSStatus.h"

namespace muvelo::platform::net {

namespace {

// The errno symbols the system's tables name; anything else falls back to glibc's name.
struct Symbol {
    int32_t code;
    std::string_view name;
};
// Searched in both directions. EWOULDBLOCK is missing because on Linux it has the same value as
// EAGAIN: the number reads back as "EAGAIN", and posixErrorCode handles the second name itself.
constexpr Symbol kSymbols[] = {
    {EPERM, "EPERM"},           {ENOENT, "ENOENT"},
    {ESRCH, "ESRCH"},           {EINTR, "EINTR"},
    {EBADF, "EBADF"},           {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},         {EINVAL, "EINVAL"},
    {EMFILE, "EMFILE"},         {EPIPE, "EPIPE"},
    {EAGAIN, "EAGAIN"},         {EINPROGRESS, "EINPROGRESS"},
    {EMSGSIZE, "EMSGSIZE"},     {EAFNOSUPPORT, "EAFNOSUPPORT"},
    {EADDRINUSE, "EADDRINUSE"}, {EADDRNOTAVAIL, "EADDRNOTAVAIL"},
    {ENETDOWN, "ENETDOWN"},     {ENETUNREACH, "ENETUNREACH"},
    {ECONNABORTED, "ECONNABORTED"}, {ECONNRESET, "ECONNRESET"},
    {ENOBUFS, "ENOBUFS"},       {ENOTCONN, "ENOTCONN"},
    {ETIMEDOUT, "ETIMEDOUT"},   {ECONNREFUSED, "ECONNREFUSED"},
    {ENAMETOOLONG, "ENAMETOOLONG"}, {EHOSTDOWN, "EHOSTDOWN"},
    {EHOSTUNREACH, "EHOSTUNREACH"}, {ECANCELED, "ECANCELED"},
    {EBADMSG, "EBADMSG"},       {EOPNOTSUPP, "EOPNOTSUPP"},
};

// strerrordesc_np gives null for a number glibc does not know, so 9999 becomes "Unknown error
// 9999".
std::string posixText(int32_t code) {
    const char* d = strerrordesc_np(code);
    return d ? d : "Unknown error " + std::to_string(code);
}

// The DNS codes are not getaddrinfo's own numbers, so each is mapped to an EAI value before asking
// for its message. `dnscode::unknown` and unlisted codes take the general failure text.
std::string dnsText(int32_t code) {
    switch (code) {
        case dnscode::noSuchRecord: return gai_strerror(EAI_NONAME);
        case dnscode::timeout: return gai_strerror(EAI_AGAIN);
        default: return gai_strerror(EAI_FAIL);
    }
}

}  // namespace

// The domain is compared first, since the same number in another domain is a different error.
bool NWError::isInterfaceGone() const {
    return domain == Domain::posix && (code == ENETDOWN || code == ENETUNREACH);
}

std::string NWError::description() const {
    switch (domain) {
        case Domain::posix: return "POSIXErrorCode(rawValue: " + std::to_string(code) + "): " + posixText(code);
        case Domain::dns: return std::to_string(code) + ": " + dnsText(code);
        case Domain::tls: return std::to_string(code) + ": " + tls::statusText(code);
    }
    return {};
}

std::string NWError::readableText() const {
    switch (domain) {
        case Domain::posix: {
            std::string text = posixText(code);
            // Only the first letter changes: "Connection refused" becomes "connection refused".
            // The cast is needed because tolower is undefined for negative char values.
            if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
            return text;
        }
        case Domain::dns: return "the proxy host could not be resolved";
        // The status number alone tells a user nothing: what it means follows it.
        case Domain::tls: return "TLS error " + std::to_string(code) + " (" + tls::statusWords(code) + ")";
    }
    return {};
}

// The view points at string literals or glibc's constant names, so it stays valid after the call.
std::string_view posixErrorName(int32_t errnoValue) {
    for (const auto& s : kSymbols)
        if (s.code == errnoValue) return s.name;
    const char* n = strerrorname_np(errnoValue);
    return n ? std::string_view(n) : std::string_view();
}

// Matching is exact and case-sensitive.
std::optional<int32_t> posixErrorCode(std::string_view name) {
    for (const auto& s : kSymbols)
        if (s.name == name) return s.code;
    if (name == "EWOULDBLOCK") return EWOULDBLOCK;
    return std::nullopt;
}

}  // namespace muvelo::platform::net
