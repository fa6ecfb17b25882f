/*
 * Checks that the reader finds the host name in a TLS ClientHello or gives none, on OpenSSL hellos
 * from the test support and on hellos built here byte by byte. The builders nest: serverName wraps
 * a name with extension, and clientHello joins finished extensions into one record whose lengths
 * agree unless a HelloShape says otherwise. The tests then damage such buffers by cutting them
 * with prefix or patching bytes, so many expected results depend on fixed offsets in the layout.
 * The last test replays files from disk against a listing of results.
 */
#include "shared/runtime/ClientHelloServerName.h"
#include "tests/support/Bytes.h"
#include "tests/support/ClientHellos.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testsupport::hex;

// The table patches bytes 76 and 77 of this hello as its cipher suites length. That fits only a
// hello with a 32-byte session id: 5 + 4 + 2 + 32 + 1 + 32 = 76.
const Bytes& openSSLExampleCom = testsupport::openSSLHelloExampleCom();
const Bytes& openSSLTLS12MailExampleOrg = testsupport::openSSLHelloTLS12MailExampleOrg();
const Bytes& openSSLWithoutServerName = testsupport::openSSLHelloWithoutServerName();

// Appends the high byte first, the order TLS uses for its lengths. Only the low 16 bits survive,
// so a size of 65536 would be written as 0.
void put16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// The length field is taken from the body, so an extension built here agrees with itself; a test
// that needs a wrong length overwrites it afterwards. The result is body.size() + 4 bytes long.
Bytes extension(std::uint16_t type, const Bytes& body) {
    Bytes out;
    put16(out, type);
    put16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The name sits inside two lengths, its own and that of the list around it. For "abcdef" the entry
// is 1 + 2 + 6 = 9 bytes, the list length says 9, the body is 11 bytes and the whole extension 15.
Bytes serverName(std::string_view name, std::uint8_t nameType = 0) {
    Bytes entry{nameType};
    put16(entry, name.size());
    entry.insert(entry.end(), name.begin(), name.end());
    Bytes body;
    put16(body, entry.size());
    body.insert(body.end(), entry.begin(), entry.end());
    return extension(0, body);
}

// Each count sets both a length field and the bytes behind it, so changing one moves the later
// fields but leaves the hello consistent. Only declaredExtensionsLength can disagree with the
// data. The session id and compression lengths are written as one byte and must stay below 256.
struct HelloShape {
    std::size_t sessionIDLength = 32;
    std::size_t cipherSuites = 2;
    std::size_t compressionMethods = 1;
    // The extensions block's declared length; by default the real one.
    std::optional<std::size_t> declaredExtensionsLength = std::nullopt;
};

// With the default shape and the 15-byte extension for "abcdef", the body is 92 bytes; the
// handshake header adds 4 and the record header 5, which makes 101. The first extension then
// begins at offset 86.
Bytes clientHello(const std::vector<Bytes>& extensions, HelloShape shape = {}) {
    Bytes body{0x03, 0x03};
    body.resize(body.size() + 32, 0x5A); // random
    body.push_back(static_cast<std::uint8_t>(shape.sessionIDLength));
    body.resize(body.size() + shape.sessionIDLength, 0xAB);
    put16(body, shape.cipherSuites * 2);
    for (std::size_t i = 0; i < shape.cipherSuites; ++i) {
        body.insert(body.end(), {0x13, 0x01});
    }
    body.push_back(static_cast<std::uint8_t>(shape.compressionMethods));
    body.resize(body.size() + shape.compressionMethods, 0x00);
    Bytes block;
    for (const auto& e : extensions) {
        block.insert(block.end(), e.begin(), e.end());
    }
    // Only this field takes the declared length. The block is still appended whole, and the record
    // and handshake lengths below count the real bytes, so a smaller value leaves extensions in
    // the buffer beyond the declared end.
    put16(body, shape.declaredExtensionsLength.value_or(block.size()));
    body.insert(body.end(), block.begin(), block.end());
    Bytes record{0x16, 0x03, 0x01};
    put16(record, body.size() + 4);
    // 0x01 is the ClientHello type and 0x00 the top byte of the 24-bit handshake length, whose low
    // two bytes follow. The body therefore has to stay under 65536 bytes.
    record.insert(record.end(), {0x01, 0x00});
    put16(record, body.size());
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

// length must not exceed bytes.size(), as the end iterator is not checked. The length fields
// inside keep their values, so a cut hello claims more than it holds.
Bytes prefix(const Bytes& bytes, std::size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// Works on its own copy, so the shared hellos stay intact and calls can be nested to patch two
// bytes. The index is not checked and has to lie inside the buffer.
Bytes withByte(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// An unrelated extension (supported point formats) to put ahead of the server name.
const Bytes pointFormats = extension(0x000b, {0x03, 0x00, 0x01, 0x02});

TEST(ClientHelloServerName, ReadsTheHostNameOrGivesNone) {
    // 5 record + 4 handshake + 2 version + 32 random + 1 + 32 session id + 2 + 4 suites = 82: the
    // compression methods' length byte.
    const Bytes sixByteHost = clientHello({serverName("abcdef")});
    // pointFormats takes 8 bytes, so a declared length of 10 ends after the type of the
    // server_name extension and before its length. The name is still expected: what counts is that
    // the extension starts before the declared end and that the buffer holds it.
    const Bytes straddling = clientHello({pointFormats, serverName("straddle.example")},
                                         {.declaredExtensionsLength = pointFormats.size() + 2});
    // An expected "" is a name that is present but empty, a different result from none. The cuts
    // follow the offsets in sixByteHost: 82 bytes stop just before the compression length, 85
    // split the extensions length at 84 and 85, and 88 keep an extension's type without its
    // length. The UTF-8 literal is split because the c of "cher" would otherwise be read as
    // another digit of the hex escape.
    const struct {
        const char* name;
        Bytes bytes;
        std::optional<std::string> expected;
    } cases[] = {
        {"real TLS 1.3 offer", openSSLExampleCom, "example.com"},
        {"real TLS 1.2 offer, empty session id", openSSLTLS12MailExampleOrg, "mail.example.org"},
        {"real offer without server_name", openSSLWithoutServerName, std::nullopt},
        {"six-byte host, first extension", sixByteHost, "abcdef"},
        {"after other extensions", clientHello({pointFormats, extension(0x0017, {}), serverName("late.example")}),
         "late.example"},
        {"only the first name of the first server_name counts",
         clientHello({serverName("first.example"), serverName("second.example")}), "first.example"},
        {"no extensions at all", clientHello({}), std::nullopt},
        {"no session id, many suites, no compression",
         clientHello({serverName("x.example")}, {.sessionIDLength = 0, .cipherSuites = 40, .compressionMethods = 0}),
         "x.example"},
        {"empty name", clientHello({serverName("")}), ""},
        {"UTF-8 name", clientHello({serverName("b\xc3\xbc" "cher.example")}), "b\xc3\xbc" "cher.example"},
        {"invalid UTF-8 name", clientHello({serverName("bad\xc3\x28name")}), std::nullopt},
        {"surrogate in name", clientHello({serverName("\xed\xa0\x80")}), std::nullopt},
        {"name type 1", clientHello({serverName("abcdef", 1)}), std::nullopt},
        {"42 bytes", prefix(openSSLExampleCom, 42), std::nullopt},
        {"43 bytes", prefix(openSSLExampleCom, 43), std::nullopt},
        {"empty buffer", Bytes{}, std::nullopt},
        {"not a handshake record", withByte(openSSLExampleCom, 0, 0x17), std::nullopt},
        {"not a ClientHello", withByte(openSSLExampleCom, 5, 0x02), std::nullopt},
        {"cut in the cipher suites", prefix(sixByteHost, 80), std::nullopt},
        {"cut at the compression methods", prefix(sixByteHost, 82), std::nullopt},
        {"cut in the extensions length", prefix(sixByteHost, 85), std::nullopt},
        {"cut in the extension header", prefix(sixByteHost, 88), std::nullopt},
        {"cut in the name", prefix(sixByteHost, sixByteHost.size() - 1), std::nullopt},
        {"cipher suites length past the end", withByte(withByte(openSSLExampleCom, 76, 0xFF), 77, 0xFF), std::nullopt},
        {"session id length past the end", withByte(prefix(openSSLExampleCom, 60), 43, 0xFF), std::nullopt},
        {"compression length past the end", withByte(sixByteHost, 82, 0xFF), std::nullopt},
        {"server_name starts at the declared end",
         clientHello({pointFormats, serverName("outside.example")}, {.declaredExtensionsLength = pointFormats.size()}),
         std::nullopt},
        {"header straddles the declared end", straddling, "straddle.example"},
        {"name length past the end", prefix(sixByteHost, sixByteHost.size() - 2), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sniServerNameFromClientHello(c.bytes), c.expected);
    }
}

// The second extension is intact and would be found without the patch, so a none shows that the
// walk follows the false length: 86 + 4 + 65535 lies far past the buffer.
TEST(ClientHelloServerName, AnExtensionLengthThatJumpsPastTheBufferEndsTheWalk) {
    Bytes bytes = clientHello({extension(0x000b, Bytes(4, 0)), serverName("hidden.example")});
    // The first extension's length (right after its type) claims 0xFFFF bytes.
    const std::size_t firstExtension = 5 + 4 + 2 + 32 + 1 + 32 + 2 + 4 + 1 + 1 + 2;
    bytes[firstExtension + 2] = 0xFF;
    bytes[firstExtension + 3] = 0xFF;
    EXPECT_EQ(sniServerNameFromClientHello(bytes), std::nullopt);
}

// Cuts each hello at every possible length and expects a single turning point, with none below it
// and the full name from there on. Bytes that follow the name are thus not needed to report it.
TEST(ClientHelloServerName, EveryPrefixShorterThanTheNameGivesNone) {
    for (const Bytes* hello : {&openSSLExampleCom, &openSSLTLS12MailExampleOrg}) {
        const auto full = sniServerNameFromClientHello(*hello);
        ASSERT_TRUE(full);
        // Starts at the full length, which is known to give a name, so a none at a shorter length
        // passes until the first success lowers this value.
        std::size_t firstComplete = hello->size();
        for (std::size_t length = 0; length <= hello->size(); ++length) {
            const auto name = sniServerNameFromClientHello(prefix(*hello, length));
            if (name) {
                EXPECT_EQ(name, full);
                firstComplete = std::min(firstComplete, length);
            } else {
                EXPECT_LT(length, firstComplete) << "none after a complete name";
            }
        }
        // The name ends exactly where the prefix first yields it.
        const std::string text(hello->begin() + static_cast<std::ptrdiff_t>(firstComplete - full->size()),
                               hello->begin() + static_cast<std::ptrdiff_t>(firstComplete));
        EXPECT_EQ(text, *full);
    }
}

// The body holds a list length of 5, name type 0, a name length of 2 and "hi"; length 6 cuts the
// name after the h and length 5 right before it. With offset SIZE_MAX - 1, adding the 5 header
// bytes wraps round to 3, which a plain comparison with the size of 7 would let through.
TEST(ClientHelloServerName, TheExtensionBodyReaderStaysInsideTheBuffer) {
    const Bytes body{0x00, 0x05, 0x00, 0x00, 0x02, 'h', 'i'};
    const struct {
        std::size_t offset;
        std::size_t length;
        std::optional<std::string> expected;
    } cases[] = {
        {0, body.size(), "hi"}, {0, 6, std::nullopt},         {0, 5, std::nullopt}, {0, 3, std::nullopt},
        {0, 2, std::nullopt},   {2, body.size(), std::nullopt}, {7, body.size(), std::nullopt},
        {SIZE_MAX - 1, body.size(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        SCOPED_TRACE(c.length);
        EXPECT_EQ(sniServerNameFromExtensions(std::span(body.data(), c.length), c.offset), c.expected);
    }
}

// The checked-in fuzzing corpus, replayed in every build: every file must leave the reader in
// bounds, and the files listed in client_hello.expected must give the result written there.
TEST(ClientHelloServerName, ReplaysTheFuzzingCorpus) {
    const std::filesystem::path corpus = std::filesystem::path(MUVELO_SOURCE_DIR) / "tests/fuzz/corpus";
    std::map<std::string, std::optional<std::string>> expected;
    std::ifstream listing(corpus / "client_hello.expected");
    ASSERT_TRUE(listing) << "missing client_hello.expected";
    for (std::string line; std::getline(listing, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The split is at the first space, so a listed file name cannot contain one, while the
        // result may.
        const std::size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        const std::string result = line.substr(space + 1);
        // A lone dash stands for none and a pair of quotes for an empty name, as the reader tells
        // these two results apart.
        expected[line.substr(0, space)] =
            result == "-" ? std::nullopt : std::optional<std::string>(result == "\"\"" ? "" : result);
    }
    std::size_t replayed = 0;
    for (const auto& file : std::filesystem::directory_iterator(corpus / "client_hello")) {
        SCOPED_TRACE(file.path().filename().string());
        std::ifstream in(file.path(), std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto name = sniServerNameFromClientHello(bytes);
        // Applies to files without a listed result as well: a reported name has to occur as one
        // run of bytes in the input. An empty name is found in any input.
        if (name) {
            const std::string all(bytes.begin(), bytes.end());
            EXPECT_NE(all.find(*name), std::string::npos);
        }
        if (auto it = expected.find(file.path().filename().string()); it != expected.end()) {
            EXPECT_EQ(name, it->second);
            // Removing what was matched leaves just the entries whose file was not seen, and the
            // loop at the end reports those.
            expected.erase(it);
        }
        ++replayed;
    }
    // Without a lower bound, an empty corpus directory together with an empty listing would pass
    // with nothing checked.
    EXPECT_GE(replayed, 20u);
    for (const auto& [file, result] : expected) {
        ADD_FAILURE() << "listed but missing from the corpus: " << file;
    }
}

} // namespace
} // namespace muvelo
