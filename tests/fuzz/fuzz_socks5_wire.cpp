// Feeds arbitrary bytes to one of the SOCKS5 message readers (the first byte chooses which). Besides
// staying in bounds: every prefix of the bytes is judged as the whole is (more, or the same end at the
// same size, or the same fault), "more" asks for more than it has and never past where the message
// ends, and a message read and written again gives its own bytes back.
#include "platform/socks5/SOCKS5Wire.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

namespace wire = muvelo::platform::socks5;
using Span = std::span<const std::uint8_t>;
using muvelo::Bytes;

void check(bool condition) {
    if (!condition) std::abort();
}

template <class T, class Read, class Write>
void exercise(Span bytes, Read read, Write write) {
    const wire::Parsed<T> whole = read(bytes);
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const wire::Parsed<T> part = read(bytes.first(n));
        if (part.needsMore()) {
            check(part.size > n);
            if (whole.done()) check(part.size <= whole.size);
        } else if (part.done()) {
            check(whole.done() && part.size == whole.size && part.value == whole.value);
        } else {
            check(whole.malformed() && part.fault == whole.fault && part.found == whole.found);
        }
    }
    if (!whole.done()) return;
    check(whole.size <= bytes.size());
    write(whole.value, bytes.first(whole.size));
}

void same(const Bytes& written, Span read) { check(written.size() == read.size() && std::equal(written.begin(), written.end(), read.begin())); }

// A request or reply written again: all but RSV, which readers ignore.
void sameButReserved(Bytes written, Span read) {
    check(written.size() == read.size() && written.size() > 2);
    written[2] = read[2];
    same(written, read);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 2 * wire::maximumMessage) return 0;
    const Span bytes(data + 1, size - 1);
    static constexpr wire::Command all[] = {wire::Command::connect, wire::Command::bind, wire::Command::udpAssociate};
    static constexpr wire::Command connectOnly[] = {wire::Command::connect};
    switch (data[0] % 8) {
    case 0:
        exercise<wire::Greeting>(bytes, wire::parseGreeting,
                                 [](const wire::Greeting& g, Span read) { same(wire::encodeGreeting(g.methods), read); });
        break;
    case 1:
        exercise<std::uint8_t>(bytes, wire::parseMethodSelection,
                               [](std::uint8_t m, Span read) { same(wire::encodeMethodSelection(m), read); });
        break;
    case 2:
        exercise<wire::Credentials>(bytes, wire::parsePasswordRequest, [](const wire::Credentials& c, Span read) {
            same(wire::encodePasswordRequest(c.username, c.password).value(), read);
        });
        break;
    case 3:
        exercise<std::uint8_t>(bytes, wire::parsePasswordStatus, [](std::uint8_t s, Span read) {
            check(read[1] == s);
            if (s <= 1) same(wire::encodePasswordStatus(s == 0), read);
        });
        break;
    case 4:
    case 5: {
        const std::span<const wire::Command> served = data[0] % 8 == 4 ? std::span<const wire::Command>(all)
                                                                        : std::span<const wire::Command>(connectOnly);
        exercise<wire::Request>(
            bytes, [served](Span b) { return wire::parseRequest(b, served); },
            [](const wire::Request& r, Span read) {
                (void)r.address.text();
                sameButReserved(wire::encodeRequest(r), read);
            });
        break;
    }
    case 6:
        exercise<wire::Reply>(bytes, wire::parseReply, [](const wire::Reply& r, Span read) {
            (void)r.bound.text();
            sameButReserved(wire::encodeReply(r), read);
        });
        break;
    default:
        exercise<wire::DatagramHeader>(bytes, wire::parseDatagramHeader, [](const wire::DatagramHeader& h, Span read) {
            check(read[0] == (h.reserved >> 8) && read[1] == (h.reserved & 0xFF));
            Bytes written = wire::encodeDatagramHeader(h.address, h.port);
            written[0] = read[0];
            written[1] = read[1];
            same(written, read);
        });
        break;
    }
    return 0;
}
