#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace muvelo::platform::net {

// Where a connection goes or comes from: a host (name, IPv4 literal or IPv6 literal without
// brackets, "%zone" allowed on link-local literals) and port, or a Unix socket path.
class Endpoint {
public:
    struct HostPort {
        std::string host;
        uint16_t port = 0;
        friend bool operator==(const HostPort&, const HostPort&) = default;
    };
    struct UnixPath {
        std::string path;
        friend bool operator==(const UnixPath&, const UnixPath&) = default;
    };

    static Endpoint hostPort(std::string host, uint16_t port) { return Endpoint(HostPort{std::move(host), port}); }
    static Endpoint unixPath(std::string path) { return Endpoint(UnixPath{std::move(path)}); }

    const HostPort* asHostPort() const { return std::get_if<HostPort>(&value_); }
    const UnixPath* asUnixPath() const { return std::get_if<UnixPath>(&value_); }

    // "host:port", "[v6]:port", or the path.
    std::string text() const;
    // Host and port as texts (port in decimal), the flow endpoint form; none for a path.
    std::optional<std::pair<std::string, std::string>> hostAndPortText() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;

private:
    explicit Endpoint(std::variant<HostPort, UnixPath> v) : value_(std::move(v)) {}
    std::variant<HostPort, UnixPath> value_;
};

enum class HostKind { name, ipv4, ipv6 };
// An IPv6 literal may carry "%zone"; the zone must name an existing interface.
HostKind hostKind(const std::string& host);
bool isIPAddressLiteral(const std::string& host);

}  // namespace muvelo::platform::net
