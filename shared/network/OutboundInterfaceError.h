#pragma once

// The interface a connection must leave by is not there.

#include "platform/foundation/Error.h"
#include "platform/net/Interface.h"
#include "platform/net/NWError.h"

#include <optional>
#include <string>
#include <variant>

namespace muvelo {

class OutboundInterfaceError : public Error {
public:
    static OutboundInterfaceError unavailable(std::string name);
    const std::string& name() const noexcept { return name_; }

    // ENETDOWN or ENETUNREACH.
    static bool isInterfaceDown(const platform::net::NWError& error) { return error.isInterfaceGone(); }

private:
    explicit OutboundInterfaceError(std::string name);
    std::string name_;
};

// An interface looked up by name: in the current path, known to the system but off the path, or absent.
struct OutboundInterfaceLookup {
    struct OnPath {
        platform::net::Interface _0;
    };
    struct OffPath {
        platform::net::Interface _0;
    };
    struct Absent {};
    std::variant<OnPath, OffPath, Absent> value = Absent{};

    // On the path: the kernel knows it and it is up with an address; off the path: only known.
    static OutboundInterfaceLookup lookup(const std::string& name);
};

// "connection refused": the one-line text of a platform network error.
inline std::string readableNWErrorText(const platform::net::NWError& error) { return error.readableText(); }

} // namespace muvelo
