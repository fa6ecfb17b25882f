/*
 * Checks the parsing of resolv.conf text, the flattening of a reading into a list of server texts,
 * and a real reading of the host, whose content cannot be known and so is tested for its form.
 */
#include "platform/system/DNSServers.h"

#include <gtest/gtest.h>

namespace muvelo::platform::system {
namespace {

TEST(DNSServers, ResolvConfNameserverLines) {
    const char* text =
        "# generated\n"
        "nameserver 192.168.1.1\n"
        "  nameserver\tfe80::1%eth0  # comment\n"
        "search lan\n"
        "nameserver\n"
        "nameservers 10.0.0.1\n"
        "nameserver 2001:db8::53\n";
    // A bare `nameserver` and the longer word `nameservers` give nothing, while leading blanks, a
    // tab and a trailing comment are accepted. The `%eth0` scope stays part of the address.
    EXPECT_EQ(resolvConfNameservers(text), (std::vector<std::string>{"192.168.1.1", "fe80::1%eth0", "2001:db8::53"}));
    std::string many;
    // The 100 addresses all differ, so the 64 left come from a cap on the count and not from
    // dropping repeats.
    for (int i = 0; i < 100; ++i) many += "nameserver 10.0.0." + std::to_string(i) + "\n";
    EXPECT_EQ(resolvConfNameservers(many).size(), 64u);
}

TEST(DNSServers, TextsInServiceOrderWithoutRepeats) {
    DNSServerReading reading;
    reading.source = DNSServerSource::resolved;
    reading.services = {{"10", {"fe80::1%wlan0", "192.168.1.1"}, {"wlan0"}}, {"2", {"192.168.1.1", "fe80::2%eth0"}, {"eth0"}}};
    EXPECT_EQ(dnsServerTexts(reading), (std::vector<std::string>{"fe80::1%wlan0", "192.168.1.1", "fe80::2%eth0"}));
    EXPECT_EQ(dnsServerSourceName(DNSServerSource::none), "none");
}

TEST(DNSServers, ReadingThisHostNeverFails) {
    DNSServerReading reading = readDNSServers();
    // Starting at 1 makes this loop do nothing for zero or one service. Equal neighbours are
    // allowed.
    for (std::size_t i = 1; i < reading.services.size(); ++i)
        EXPECT_LE(reading.services[i - 1].serviceID, reading.services[i].serviceID);
    if (reading.source == DNSServerSource::none) {
        EXPECT_TRUE(reading.services.empty());
    }
}

} // namespace
} // namespace muvelo::platform::system
