#pragma once

// A TLS alert the server sent, as the status it maps to; the statuses of the alerts that refuse a client
// certificate are the known ones.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <exception>
#include <optional>

namespace muvelo {

class ServerTLSAlert : public Error {
public:
    explicit ServerTLSAlert(int32_t status);

    int32_t status() const noexcept { return status_; }

    // The status standing for a TLS alert description byte that refuses the client (40, 42 to 46,
    // 48, 49, 116); none for any other alert.
    static std::optional<int32_t> statusByAlert(uint8_t alert);
    // The statuses of the alerts 40, 42, 43, 44, 45, 46, 48, 49 and 116.
    static bool isKnownStatus(int32_t status);
    // The status of a ServerTLSAlert, or of a platform TLS error whose status is known; else none.
    static std::optional<int32_t> code(const std::exception_ptr& error);

private:
    int32_t status_;
};

} // namespace muvelo
