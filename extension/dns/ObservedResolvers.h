#pragma once

// The DNS resolvers apps were last seen asking, newest first, for resolving names behind fake
// addresses without choosing an interface; and the normalisation of the proxy servers' names.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

class ObservedResolvers {
public:
    struct Endpoint {
        std::string host;
        std::uint16_t port = 53;
        friend bool operator==(const Endpoint&, const Endpoint&) = default;
        friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
    };
    static constexpr std::size_t capacity = 4;

    // Moves (host, port) to the front; an empty host is ignored.
    void record(const std::string& host, std::uint16_t port);
    std::vector<Endpoint> snapshot() const;
    void clear();

    // The preferred endpoint first, then the observed ones not yet listed, at most `limit`.
    static std::vector<Endpoint> candidates(const std::optional<Endpoint>& preferred,
                                            const std::vector<Endpoint>& observed, int limit);

private:
    mutable std::mutex lock_;
    std::vector<Endpoint> newestFirst_;
};

// The proxy servers' host names lower-cased, without enclosing brackets and one final dot; empty
// results left out.
std::set<std::string> normalizedProxyServerNames(const std::vector<std::string>& hosts);

} // namespace muvelo
