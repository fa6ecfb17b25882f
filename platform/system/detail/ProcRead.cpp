#include "platform/system/detail/ProcRead.h"

#include <cerrno>
#include <charconv>
#include <vector>

namespace muvelo::platform::system::detail {

template <class T>
bool parseDecimal(std::string_view text, T& out) {
    if (text.empty()) {
        return false;
    }
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

template bool parseDecimal<int>(std::string_view, int&);
template bool parseDecimal<long>(std::string_view, long&);
template bool parseDecimal<unsigned>(std::string_view, unsigned&);
template bool parseDecimal<unsigned long>(std::string_view, unsigned long&);
template bool parseDecimal<unsigned long long>(std::string_view, unsigned long long&);

std::vector<std::string_view> statFieldsAfterName(std::string_view stat) {
    std::vector<std::string_view> fields;
    // The command name may hold spaces and parentheses: the fields start after the last ")".
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return fields;
    }
    std::string_view rest = stat.substr(close + 1);
    std::size_t at = 0;
    while (at < rest.size()) {
        while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\n')) {
            ++at;
        }
        const std::size_t start = at;
        while (at < rest.size() && rest[at] != ' ' && rest[at] != '\n') {
            ++at;
        }
        if (at > start) {
            fields.push_back(rest.substr(start, at - start));
        }
    }
    return fields;
}

std::optional<std::uint64_t> statusNumber(std::string_view status, std::string_view key, std::size_t index) {
    std::size_t at = 0;
    while (at < status.size()) {
        std::size_t end = status.find('\n', at);
        if (end == std::string_view::npos) {
            end = status.size();
        }
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
            continue;
        }
        line.remove_prefix(key.size() + 1);
        for (std::size_t i = 0;; ++i) {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
                line.remove_prefix(1);
            }
            std::size_t len = 0;
            while (len < line.size() && line[len] != ' ' && line[len] != '\t') {
                ++len;
            }
            if (len == 0) {
                return std::nullopt;
            }
            if (i == index) {
                std::uint64_t value = 0;
                if (!parseDecimal(line.substr(0, len), value)) {
                    return std::nullopt;
                }
                return value;
            }
            line.remove_prefix(len);
        }
    }
    return std::nullopt;
}

} // namespace muvelo::platform::system::detail
