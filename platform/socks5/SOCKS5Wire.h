#pragma once

// The SOCKS version 5 wire format (RFC 1928, with RFC 1929 username/password) without any I/O: each
// message is written from values, and read from the bytes received so far into one of three answers:
// more bytes are needed (and how many at least), the message is done (and how many bytes it took), or
// it is malformed (and which field). Every message is bounded by its one-byte lengths; none is longer
// than `maximumMessage`. The local inbound listener, the system proxy endpoint and the SOCKS5 client
// all read and write through here; each keeps its own policy (which methods and commands it serves,
// which names it takes).

#include "platform/foundation/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace muvelo::platform::socks5 {

inline constexpr std::uint8_t version = 0x05;
// The version byte of the username/password sub-negotiation.
inline constexpr std::uint8_t passwordVersion = 0x01;
// A name, a username and a password each carry a one-byte length.
inline constexpr std::size_t maximumText = 255;
// The longest message: a password request (3 + 255 + 255 bytes).
inline constexpr std::size_t maximumMessage = 3 + 2 * maximumText;

namespace method {
inline constexpr std::uint8_t none = 0x00;
inline constexpr std::uint8_t password = 0x02;
inline constexpr std::uint8_t noAcceptable = 0xFF;
} // namespace method

enum class Command : std::uint8_t { connect = 0x01, bind = 0x02, udpAssociate = 0x03 };

// The REP codes of RFC 1928; 0x09 and above are unassigned.
namespace reply {
inline constexpr std::uint8_t succeeded = 0x00;
inline constexpr std::uint8_t generalFailure = 0x01;
inline constexpr std::uint8_t commandNotSupported = 0x07;
inline constexpr std::uint8_t addressTypeNotSupported = 0x08;
inline constexpr std::uint8_t lastAssigned = 0x08;
} // namespace reply

// The type bytes of an address. SOCKS5's are the default; other proxy protocols put the same address
// in front of their ports under other type bytes.
struct AddressTypes {
    std::uint8_t ipv4 = 0x01;
    std::uint8_t name = 0x03;
    std::uint8_t ipv6 = 0x04;
};

struct Address {
    enum class Kind : std::uint8_t { ipv4, name, ipv6 };
    Kind kind = Kind::ipv4;
    std::array<std::uint8_t, 16> ip{};  // the first 4 for IPv4
    std::string name;                   // the name's bytes as sent, not checked as text

    // An IPv4 or IPv6 literal becomes its address, anything else a name; none for a name over 255 bytes.
    static std::optional<Address> ofHost(std::string_view host);
    static Address ipv4(std::array<std::uint8_t, 4> bytes);
    static Address ipv6(std::array<std::uint8_t, 16> bytes);

    // Dotted IPv4, IPv6 in its shortest form (RFC 5952), or the name as sent.
    std::string text() const;
    // Type byte, address, and for a name its length first.
    std::size_t encodedSize() const;
    void appendTo(Bytes& out, AddressTypes types = {}) const;

    friend bool operator==(const Address&, const Address&) = default;
};

// Why bytes are no message of the kind expected: the first field found wrong.
enum class Fault : std::uint8_t {
    version,      // the version byte
    command,      // a request's command is not one the reader serves
    replyCode,    // a reply's code is unassigned
    addressType,  // the address type byte
    fragment,     // a UDP datagram is a fragment (fragments are never reassembled)
};
std::string_view faultText(Fault fault);

template <class T>
struct Parsed {
    enum class Status : std::uint8_t { needMore, done, malformed };
    Status status = Status::needMore;
    // needMore: the least total size that could complete the message, always more than was given;
    // done: the bytes the message took (what follows is the next thing in the stream).
    std::size_t size = 0;
    T value{};
    // malformed: the field, and the byte found in it.
    Fault fault = Fault::version;
    std::uint8_t found = 0;

    bool needsMore() const { return status == Status::needMore; }
    bool done() const { return status == Status::done; }
    bool malformed() const { return status == Status::malformed; }
};

// An address (type byte first) and the port after it.
struct AddressAndPort {
    Address address;
    std::uint16_t port = 0;
    friend bool operator==(const AddressAndPort&, const AddressAndPort&) = default;
};
// The address alone, or followed by its port.
Parsed<Address> parseAddress(std::span<const std::uint8_t> bytes, AddressTypes types = {});
Parsed<AddressAndPort> parseAddressAndPort(std::span<const std::uint8_t> bytes, AddressTypes types = {});

// ---- method negotiation ----

struct Greeting {
    Bytes methods;
    bool offers(std::uint8_t m) const;
    friend bool operator==(const Greeting&, const Greeting&) = default;
};
Bytes encodeGreeting(std::span<const std::uint8_t> methods);
Parsed<Greeting> parseGreeting(std::span<const std::uint8_t> bytes);

Bytes encodeMethodSelection(std::uint8_t chosen);
// The method the server chose.
Parsed<std::uint8_t> parseMethodSelection(std::span<const std::uint8_t> bytes);

// ---- username/password (RFC 1929) ----

struct Credentials {
    std::string username;
    std::string password;
    friend bool operator==(const Credentials&, const Credentials&) = default;
};
// None when either is over 255 bytes.
std::optional<Bytes> encodePasswordRequest(std::string_view username, std::string_view password);
Parsed<Credentials> parsePasswordRequest(std::span<const std::uint8_t> bytes);

Bytes encodePasswordStatus(bool accepted);
// The status byte: 0 is success.
Parsed<std::uint8_t> parsePasswordStatus(std::span<const std::uint8_t> bytes);

// ---- request and reply ----

struct Request {
    Command command = Command::connect;
    Address address;
    std::uint16_t port = 0;
    friend bool operator==(const Request&, const Request&) = default;
};
Bytes encodeRequest(const Request& request);
// `served` are the commands the reader takes; another is malformed (command), judged before the address.
Parsed<Request> parseRequest(std::span<const std::uint8_t> bytes, std::span<const Command> served);

// VER, REP, RSV and ATYP: what a client needs to know before it reads the bound address, which it
// never needs when the code is a failure.
struct ReplyHead {
    std::uint8_t code = reply::succeeded;
    friend bool operator==(const ReplyHead&, const ReplyHead&) = default;
};
inline constexpr std::size_t replyHeadSize = 4;
Parsed<ReplyHead> parseReplyHead(std::span<const std::uint8_t> bytes);

struct Reply {
    std::uint8_t code = reply::succeeded;
    Address bound;
    std::uint16_t port = 0;
    friend bool operator==(const Reply&, const Reply&) = default;
};
Bytes encodeReply(const Reply& r);
// A reply with the code and no bound address (IPv4 0.0.0.0, port 0).
Bytes encodeReply(std::uint8_t code);
Parsed<Reply> parseReply(std::span<const std::uint8_t> bytes);

// ---- the UDP datagram header ----

struct DatagramHeader {
    std::uint16_t reserved = 0;
    Address address;
    std::uint16_t port = 0;
    friend bool operator==(const DatagramHeader&, const DatagramHeader&) = default;
};
// RSV 0, FRAG 0, the address and the port.
Bytes encodeDatagramHeader(const Address& address, std::uint16_t port);
// A datagram is whole: needMore means it is cut short. `size` is where the payload starts.
Parsed<DatagramHeader> parseDatagramHeader(std::span<const std::uint8_t> bytes);

} // namespace muvelo::platform::socks5
