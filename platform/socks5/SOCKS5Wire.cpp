/*
 * Writes SOCKS5 messages into byte buffers and reads them back from whatever prefix has arrived,
 * keeping no state between calls. A parser given too few bytes answers with a total size to wait
 * for, and is then called again from the message's start. Requests, replies and datagram headers
 * share one layout, three head bytes and then address and port: addressedMessage() writes it,
 * while parseAddressAndPort() reads the tail and shifted() adds the head to its sizes.
 */
#include "platform/socks5/SOCKS5Wire.h"

#include "platform/foundation/CompilerWarnings.h"

#include <arpa/inet.h>

#include <algorithm>

namespace muvelo::platform::socks5 {

namespace {

using Span = std::span<const std::uint8_t>;

template <class T>
Parsed<T> needMore(std::size_t atLeast) {
    Parsed<T> p;
    p.status = Parsed<T>::Status::needMore;
    p.size = atLeast;
    return p;
}

// The size stays 0, as a malformed message has no length by which to skip it.
template <class T>
Parsed<T> malformed(Fault fault, std::uint8_t found) {
    Parsed<T> p;
    p.status = Parsed<T>::Status::malformed;
    p.fault = fault;
    p.found = found;
    return p;
}

template <class T>
Parsed<T> done(std::size_t size, T value) {
    Parsed<T> p;
    p.status = Parsed<T>::Status::done;
    p.size = size;
    p.value = std::move(value);
    return p;
}

// A part parsed at `offset` of a larger message: its sizes counted from the message's start.
template <class T, class U>
Parsed<T> shifted(const Parsed<U>& part, std::size_t offset) {
    // A fault carries the byte found and no position, so nothing needs shifting. The value is not
    // carried over either: the caller builds it from the part once done() holds.
    if (part.malformed()) return malformed<T>(part.fault, part.found);
    Parsed<T> p;
    p.status = part.needsMore() ? Parsed<T>::Status::needMore : Parsed<T>::Status::done;
    p.size = offset + part.size;
    return p;
}

// Big-endian, as on the wire: 0x01 0xBB reads as 443. The caller must have checked that both bytes
// are there.
std::uint16_t portAt(Span bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void appendPort(Bytes& out, std::uint16_t port) {
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

// The length has to fit its one byte, so the text may be at most maximumText long; ofHost() and
// encodePasswordRequest() refuse longer ones beforehand.
void appendText(Bytes& out, std::string_view text) {
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Three head bytes, then the address and port: sized once, where growing from the head's three
// bytes took a block for each of the address and the port (every flow's request and reply).
Bytes addressedMessage(std::uint8_t first, std::uint8_t second, const Address& address, std::uint16_t port) {
    Bytes out;
    // An IPv4 address makes 3 + 5 + 2 = 10 bytes, the longest name 3 + 257 + 2 = 262.
    out.reserve(3 + address.encodedSize() + 2);
    out.push_back(first);
    out.push_back(second);
    // RSV in a request or reply, FRAG in a datagram header; zero suits both.
    out.push_back(0x00);
    address.appendTo(out);
    appendPort(out, port);
    return out;
}

} // namespace

std::optional<Address> Address::ofHost(std::string_view host) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(host);
    Address a;
    if (inet_pton(AF_INET, text.c_str(), a.ip.data()) == 1) return a;
    if (inet_pton(AF_INET6, text.c_str(), a.ip.data()) == 1) {
        a.kind = Kind::ipv6;
        return a;
    }
    if (host.size() > maximumText) return std::nullopt;
    // The defaulted comparison looks at the ip bytes even for a name, so they are zeroed to match
    // a name read by parseAddress(), whatever the failed attempts left there.
    a.ip = {};
    a.kind = Kind::name;
    a.name = text;
    return a;
}

Address Address::ipv4(std::array<std::uint8_t, 4> bytes) {
    Address a;
    std::copy(bytes.begin(), bytes.end(), a.ip.begin());
    return a;
}

Address Address::ipv6(std::array<std::uint8_t, 16> bytes) {
    Address a;
    a.kind = Kind::ipv6;
    a.ip = bytes;
    return a;
}

std::string Address::text() const {
    if (kind == Kind::name) return name;
    // Room for the longest IPv6 text with its terminator. Starting zeroed, it gives an empty
    // string if inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(kind == Kind::ipv4 ? AF_INET : AF_INET6, ip.data(), text, sizeof text);
    return text;
}

// Has to agree with what appendTo() writes, since addressedMessage() reserves by it; the port is
// not counted.
std::size_t Address::encodedSize() const {
    switch (kind) {
    case Kind::ipv4: return 1 + 4;
    case Kind::ipv6: return 1 + 16;
    case Kind::name: return 2 + name.size();
    }
    return 0;
}

void Address::appendTo(Bytes& out, AddressTypes types) const {
    switch (kind) {
    case Kind::ipv4:
        out.push_back(types.ipv4);
        out.insert(out.end(), ip.begin(), ip.begin() + 4);
        return;
    case Kind::ipv6:
        out.push_back(types.ipv6);
        out.insert(out.end(), ip.begin(), ip.end());
        return;
    case Kind::name:
        out.push_back(types.name);
        appendText(out, name);
        return;
    }
}

std::string_view faultText(Fault fault) {
    switch (fault) {
    case Fault::version: return "version";
    case Fault::command: return "command";
    case Fault::replyCode: return "reply code";
    case Fault::addressType: return "address type";
    case Fault::fragment: return "fragment";
    }
    return "";
}

// The type bytes come from the caller, so they are compared at run time. The returned size covers
// the address alone, without a port.
Parsed<Address> parseAddress(Span bytes, AddressTypes types) {
    // The shortest address is an empty name: its type and length bytes.
    if (bytes.empty()) return needMore<Address>(2);
    const std::uint8_t type = bytes[0];
    Address a;
    if (type == types.ipv4) {
        if (bytes.size() < 5) return needMore<Address>(5);
        std::copy(bytes.begin() + 1, bytes.begin() + 5, a.ip.begin());
        return done(5, std::move(a));
    }
    if (type == types.ipv6) {
        if (bytes.size() < 17) return needMore<Address>(17);
        a.kind = Address::Kind::ipv6;
        std::copy(bytes.begin() + 1, bytes.begin() + 17, a.ip.begin());
        return done(17, std::move(a));
    }
    if (type == types.name) {
        // The size is known only once the length byte is here: type, length 3 and "abc" make 5
        // bytes. Until then the answer is the least that shows the length.
        if (bytes.size() < 2) return needMore<Address>(2);
        const std::size_t size = 2 + std::size_t(bytes[1]);
        if (bytes.size() < size) return needMore<Address>(size);
        a.kind = Address::Kind::name;
        a.name.assign(bytes.begin() + 2, bytes.begin() + static_cast<std::ptrdiff_t>(size));
        return done(size, std::move(a));
    }
    return malformed<Address>(Fault::addressType, type);
}

Parsed<AddressAndPort> parseAddressAndPort(Span bytes, AddressTypes types) {
    Parsed<Address> address = parseAddress(bytes, types);
    if (address.malformed()) return malformed<AddressAndPort>(address.fault, address.found);
    // Holds for an incomplete address too: its size is a minimum, and the port adds two more. A
    // lone IPv4 type byte gives 5 + 2 = 7.
    const std::size_t size = address.size + 2;
    if (address.needsMore() || bytes.size() < size) return needMore<AddressAndPort>(size);
    return done(size, AddressAndPort{std::move(address.value), portAt(bytes, address.size)});
}

// ---- method negotiation ----

bool Greeting::offers(std::uint8_t m) const { return std::find(methods.begin(), methods.end(), m) != methods.end(); }

// The count goes out as one byte, so the caller may pass at most 255 methods.
Bytes encodeGreeting(std::span<const std::uint8_t> methods) {
    Bytes out{version, static_cast<std::uint8_t>(methods.size())};
    // g++ 12 takes the growth past the two bytes for a copy out of their bounds (a known false positive).
    MUVELO_GCC12_WARNINGS_PUSH MUVELO_GCC12_IGNORE("-Warray-bounds") MUVELO_GCC12_IGNORE("-Wstringop-overread")
    out.insert(out.end(), methods.begin(), methods.end());
    MUVELO_GCC12_WARNINGS_POP
    return out;
}

Parsed<Greeting> parseGreeting(Span bytes) {
    if (bytes.empty()) return needMore<Greeting>(2);
    // Judged from the first byte alone, so a peer speaking another protocol is turned down without
    // waiting for a second.
    if (bytes[0] != version) return malformed<Greeting>(Fault::version, bytes[0]);
    if (bytes.size() < 2) return needMore<Greeting>(2);
    // 05 02 00 02 has a count of 2 and so takes 4 bytes. A count of 0 is done at 2 bytes with an
    // empty list, for which offers() is false whatever is asked.
    const std::size_t size = 2 + std::size_t(bytes[1]);
    if (bytes.size() < size) return needMore<Greeting>(size);
    return done(size, Greeting{Bytes(bytes.begin() + 2, bytes.begin() + static_cast<std::ptrdiff_t>(size))});
}

Bytes encodeMethodSelection(std::uint8_t chosen) { return Bytes{version, chosen}; }

Parsed<std::uint8_t> parseMethodSelection(Span bytes) {
    if (bytes.empty()) return needMore<std::uint8_t>(2);
    if (bytes[0] != version) return malformed<std::uint8_t>(Fault::version, bytes[0]);
    if (bytes.size() < 2) return needMore<std::uint8_t>(2);
    // The method is passed on unjudged: method::noAcceptable also comes back as done, so the
    // caller has to look at the value.
    return done<std::uint8_t>(2, bytes[1]);
}

// ---- username/password ----

std::optional<Bytes> encodePasswordRequest(std::string_view username, std::string_view password) {
    // Both lengths are checked before anything is written, as each must fit in one byte. Empty
    // texts are allowed.
    if (username.size() > maximumText || password.size() > maximumText) return std::nullopt;
    Bytes out;
    out.reserve(3 + username.size() + password.size());
    out.push_back(passwordVersion);
    appendText(out, username);
    appendText(out, password);
    return out;
}

Parsed<Credentials> parsePasswordRequest(Span bytes) {
    // The shortest request has two empty texts.
    if (bytes.empty()) return needMore<Credentials>(3);
    if (bytes[0] != passwordVersion) return malformed<Credentials>(Fault::version, bytes[0]);
    if (bytes.size() < 2) return needMore<Credentials>(3);
    const std::size_t user = bytes[1];
    // The password's length byte sits just after the username, at index 2 + user, so 3 + user
    // bytes must be here before it can be read.
    if (bytes.size() < 3 + user) return needMore<Credentials>(3 + user);
    // For "ab" and "xyz" the password length is at index 4, and the size is 3 + 2 + 3 = 8.
    const std::size_t size = 3 + user + bytes[2 + user];
    if (bytes.size() < size) return needMore<Credentials>(size);
    Credentials c;
    c.username.assign(bytes.begin() + 2, bytes.begin() + static_cast<std::ptrdiff_t>(2 + user));
    c.password.assign(bytes.begin() + static_cast<std::ptrdiff_t>(3 + user),
                      bytes.begin() + static_cast<std::ptrdiff_t>(size));
    return done(size, std::move(c));
}

Bytes encodePasswordStatus(bool accepted) { return Bytes{passwordVersion, std::uint8_t(accepted ? 0x00 : 0x01)}; }

Parsed<std::uint8_t> parsePasswordStatus(Span bytes) {
    if (bytes.empty()) return needMore<std::uint8_t>(2);
    if (bytes[0] != passwordVersion) return malformed<std::uint8_t>(Fault::version, bytes[0]);
    if (bytes.size() < 2) return needMore<std::uint8_t>(2);
    // A refusal is a well-formed message too, so done does not mean accepted; the caller must
    // compare the value with 0.
    return done<std::uint8_t>(2, bytes[1]);
}

// ---- request and reply ----

Bytes encodeRequest(const Request& request) {
    return addressedMessage(version, static_cast<std::uint8_t>(request.command), request.address, request.port);
}

Parsed<Request> parseRequest(Span bytes, std::span<const Command> served) {
    // VER CMD RSV, then the address and port; each field is judged as soon as it is there.
    constexpr std::size_t addressAt = 3;
    // Seven bytes is the shortest request: three head bytes, then an empty name's type and length,
    // then the port. An IPv4 target raises the need to 10 once its type byte is seen.
    if (bytes.empty()) return needMore<Request>(addressAt + 4);
    if (bytes[0] != version) return malformed<Request>(Fault::version, bytes[0]);
    if (bytes.size() < 2) return needMore<Request>(addressAt + 4);
    const auto command = static_cast<Command>(bytes[1]);
    // An unserved command is reported from two bytes, before any address arrives. An empty list of
    // served commands refuses every request.
    if (std::find(served.begin(), served.end(), command) == served.end())
        return malformed<Request>(Fault::command, bytes[1]);
    if (bytes.size() < addressAt) return needMore<Request>(addressAt + 4);
    // The reserved byte before the address is skipped without being checked.
    Parsed<AddressAndPort> target = parseAddressAndPort(bytes.subspan(addressAt));
    Parsed<Request> p = shifted<Request>(target, addressAt);
    // The target's value is filled in only when it is done, so it is moved out only then.
    if (p.done()) p.value = Request{command, std::move(target.value.address), target.value.port};
    return p;
}

Parsed<ReplyHead> parseReplyHead(Span bytes) {
    if (bytes.empty()) return needMore<ReplyHead>(replyHeadSize);
    if (bytes[0] != version) return malformed<ReplyHead>(Fault::version, bytes[0]);
    if (bytes.size() < 2) return needMore<ReplyHead>(replyHeadSize);
    // Only the range is judged here. A failure code up to lastAssigned is still a well-formed
    // head, and the caller decides what it means.
    if (bytes[1] > reply::lastAssigned) return malformed<ReplyHead>(Fault::replyCode, bytes[1]);
    // Waits for the address type byte as well but does not judge it; parseAddress() does that when
    // the whole reply is read.
    if (bytes.size() < replyHeadSize) return needMore<ReplyHead>(replyHeadSize);
    return done(replyHeadSize, ReplyHead{bytes[1]});
}

Bytes encodeReply(const Reply& r) { return addressedMessage(version, r.code, r.bound, r.port); }

Bytes encodeReply(std::uint8_t code) { return encodeReply(Reply{code, Address{}, 0}); }

Parsed<Reply> parseReply(Span bytes) {
    constexpr std::size_t addressAt = 3;
    // Given three bytes at most, the head parser can never be done, as it wants four. It serves
    // only to judge version and code early; the size to wait for is set below, 7 for a whole reply
    // and not 4.
    Parsed<ReplyHead> head = parseReplyHead(bytes.first(std::min(bytes.size(), addressAt)));
    if (head.malformed()) return malformed<Reply>(head.fault, head.found);
    if (bytes.size() < addressAt) return needMore<Reply>(addressAt + 4);
    Parsed<AddressAndPort> bound = parseAddressAndPort(bytes.subspan(addressAt));
    Parsed<Reply> p = shifted<Reply>(bound, addressAt);
    if (p.done()) p.value = Reply{bytes[1], std::move(bound.value.address), bound.value.port};
    return p;
}

// ---- the UDP datagram header ----

Bytes encodeDatagramHeader(const Address& address, std::uint16_t port) { return addressedMessage(0x00, 0x00, address, port); }

Parsed<DatagramHeader> parseDatagramHeader(Span bytes) {
    constexpr std::size_t addressAt = 3;
    if (bytes.size() < addressAt) return needMore<DatagramHeader>(addressAt + 4);
    // FRAG is the third byte; anything but zero marks a fragment and is refused before the address
    // is read.
    if (bytes[2] != 0x00) return malformed<DatagramHeader>(Fault::fragment, bytes[2]);
    Parsed<AddressAndPort> target = parseAddressAndPort(bytes.subspan(addressAt));
    Parsed<DatagramHeader> p = shifted<DatagramHeader>(target, addressAt);
    // The first two bytes are handed on as the reserved field without being judged, so a nonzero
    // value does not make the header malformed.
    if (p.done()) p.value = DatagramHeader{portAt(bytes, 0), std::move(target.value.address), target.value.port};
    return p;
}

} // namespace muvelo::platform::socks5
