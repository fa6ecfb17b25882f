#pragma once

// The user's list of domains that always resolve for real: its check and compilation into a host
// filter, shared by the extension (which holds it) and the app (which checks what it stores).

#include "shared/filters/CompiledFilter.h"
#include "platform/foundation/Error.h"

#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

class AlwaysRealIPError : public Error {
public:
    enum class Kind { notADomain, matchAllNotAllowed, subdomainsNeedStar, onlyLeadingLabelWildcard };
    AlwaysRealIPError(Kind kind, std::string entry);

    Kind kind() const noexcept { return kind_; }
    const std::string& entry() const noexcept { return entry_; }
    friend bool operator==(const AlwaysRealIPError& a, const AlwaysRealIPError& b) {
        return a.kind_ == b.kind_ && a.entry_ == b.entry_;
    }

    static constexpr std::string_view exampleEntry = "*.cdn.example.com";

private:
    Kind kind_;
    std::string entry_;
};

// No filter for an empty list; throws AlwaysRealIPError or HostPortMatcherError for a bad entry.
std::optional<CompiledFilter> compileAlwaysRealIPList(std::optional<std::string_view> text);

} // namespace muvelo
