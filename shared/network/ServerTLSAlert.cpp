#include "shared/network/ServerTLSAlert.h"

#include "platform/net/NWError.h"
#include "platform/tls/TLSStatus.h"

#include <array>
#include <algorithm>
#include <string>
#include <utility>

namespace muvelo {

ServerTLSAlert::ServerTLSAlert(int32_t status)
    : Error("the server ended the connection with TLS alert " + std::to_string(status) + " (" +
            platform::tls::statusWords(status) + ")"),
      status_(status) {}

std::optional<int32_t> ServerTLSAlert::statusByAlert(uint8_t alert) {
    static constexpr std::array<std::pair<uint8_t, int32_t>, 9> table = {{{40, -9824}, {42, -9825}, {43, -9826},
                                                                          {44, -9827}, {45, -9828}, {46, -9829},
                                                                          {48, -9831}, {49, -9832}, {116, -9863}}};
    for (const auto& [byte, status] : table)
        if (byte == alert) return status;
    return std::nullopt;
}

bool ServerTLSAlert::isKnownStatus(int32_t status) {
    static constexpr std::array<int32_t, 9> known = {-9824, -9825, -9826, -9827, -9828, -9829, -9831, -9832, -9863};
    return std::find(known.begin(), known.end(), status) != known.end();
}

std::optional<int32_t> ServerTLSAlert::code(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const ServerTLSAlert& alert) {
        return alert.status();
    } catch (const platform::net::NWErrorException& e) {
        if (e.error.domain == platform::net::NWError::Domain::tls && isKnownStatus(e.error.code)) return e.error.code;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace muvelo
