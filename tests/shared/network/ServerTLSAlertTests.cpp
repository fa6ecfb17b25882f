#include "platform/net/NWError.h"
#include "shared/network/ServerTLSAlert.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace muvelo {
namespace {

using platform::net::NWError;
using platform::net::NWErrorException;

TEST(ServerTLSAlert, AlertTableAndKnownStatuses) {
    const std::pair<std::uint8_t, std::int32_t> table[] = {{40, -9824}, {42, -9825}, {43, -9826}, {44, -9827}, {45, -9828},
                                                           {46, -9829}, {48, -9831}, {49, -9832}, {116, -9863}};
    for (const auto& [alert, status] : table) {
        EXPECT_EQ(ServerTLSAlert::statusByAlert(alert), status) << int(alert);
        EXPECT_TRUE(ServerTLSAlert::isKnownStatus(status));
    }
    EXPECT_FALSE(ServerTLSAlert::statusByAlert(47));
    EXPECT_FALSE(ServerTLSAlert::isKnownStatus(-9830));
    EXPECT_EQ(std::string(ServerTLSAlert(-9863).what()),
              "the server ended the connection with TLS alert -9863 (a client certificate is required)");
    EXPECT_EQ(ServerTLSAlert::code(std::make_exception_ptr(ServerTLSAlert(-9863))), -9863);
    EXPECT_EQ(ServerTLSAlert::code(std::make_exception_ptr(NWErrorException(NWError::tls(-9831)))), -9831);
    EXPECT_FALSE(ServerTLSAlert::code(std::make_exception_ptr(NWErrorException(NWError::tls(-9830)))));
    EXPECT_FALSE(ServerTLSAlert::code(std::make_exception_ptr(NWErrorException(NWError::posix(ECONNREFUSED)))));
}

} // namespace
} // namespace muvelo
