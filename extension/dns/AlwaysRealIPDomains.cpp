#include "extension/dns/AlwaysRealIPDomains.h"

#include "shared/logging/PubLog.h"

namespace muvelo {

std::optional<CompiledFilter> AlwaysRealIPDomains::compile(std::optional<std::string_view> text) {
    return compileAlwaysRealIPList(text);
}

std::string AlwaysRealIPDomains::apply(std::optional<std::string_view> text) {
    std::optional<CompiledFilter> compiled;
    try {
        compiled = compile(text);
    } catch (const Error& error) {
        {
            std::lock_guard lock(lock_);
            filter_.reset();
        }
        PubLog::proxy().warning("Always-real-IP list rejected: " + error.description() +
                                " — list disabled until corrected");
        return "alwaysRealIP=rejected";
    }
    std::size_t count = compiled ? compiled->hostTerms.size() : 0;
    {
        std::lock_guard lock(lock_);
        filter_ = std::move(compiled);
    }
    return count == 0 ? "alwaysRealIP=off" : "alwaysRealIP=" + std::to_string(count) + " entries";
}

std::optional<CompiledFilter> AlwaysRealIPDomains::currentFilter() const {
    std::lock_guard lock(lock_);
    return filter_;
}

} // namespace muvelo
