// Feeds arbitrary bytes to the DNS readers: an app's query datagram, a resolver's response, and the
// length-prefixed stream of a DNS-over-TCP connection. Besides staying in bounds, a parsed question
// must end inside the message, and every local answer built from it must read back as a response.
#include "extension/dns/DNSMessageBookkeeping.h"
#include "extension/dns/DNSQueryResponder.h"
#include "extension/dns/DNSResponseParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> message(data, size);
    using muvelo::DNSQueryResponder;
    if (const auto question = DNSQueryResponder::question(message)) {
        if (question->end < 17 || static_cast<std::size_t>(question->end) > size) std::abort();
        const auto answer = DNSQueryResponder::addressResponse(message, question->end, {{198, 19, 0, 4}});
        const auto records = muvelo::DNSResponseParser::parse(answer);
        if (records.size() != 1 || records[0].ip != "198.19.0.4") std::abort();
        (void)DNSQueryResponder::emptyResponse(message, question->end);
        (void)DNSQueryResponder::noSuchNameResponse(message, question->end);
        (void)DNSQueryResponder::aQuery(question->qname, 1);
    }
    (void)muvelo::DNSResponseParser::parse(message);
    if (size > 0) (void)muvelo::DNSResponseParser::readName(message, data[0]);

    muvelo::DNSOverTCPDeframer deframer;
    const std::size_t half = size / 2;
    std::size_t framed = 0;
    for (const auto& m : deframer.append(message.first(half))) framed += m.size() + 2;
    for (const auto& m : deframer.append(message.subspan(half))) framed += m.size() + 2;
    if (framed > size) std::abort();
    return 0;
}
