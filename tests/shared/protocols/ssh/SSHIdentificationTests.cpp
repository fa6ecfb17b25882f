#include "shared/protocols/ssh/SSHIdentification.h"

#include <gtest/gtest.h>

#include <string>

namespace muvelo {
namespace {

SSHByteView view(const std::string& text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

TEST(SSHIdentification, ClientLine) {
    EXPECT_EQ(makeSSHIdentification("1.4.2 beta-3"), "SSH-2.0-Muvelo_1.4.2_beta_3");
    EXPECT_EQ(makeSSHIdentification(""), "SSH-2.0-Muvelo_");
    EXPECT_EQ(makeSSHIdentification("a\tb\r\nc"), "SSH-2.0-Muvelo_a_b_c");
    EXPECT_EQ(makeSSHIdentification("caf\xC3\xA9"), "SSH-2.0-Muvelo_caf_");
    EXPECT_EQ(makeSSHIdentification("cafe\xCC\x81!"), "SSH-2.0-Muvelo_caf_!");  // e with a combining accent: one "_"
}

TEST(SSHIdentification, ServerLineIsFoundBehindOtherLines) {
    struct Case {
        const char* name;
        std::string buffer;
        std::string line;
        std::size_t consumed;
    };
    std::string banners;
    for (int i = 0; i < 64; ++i) banners += "banner " + std::to_string(i) + "\r\n";
    const std::string idLine253 = "SSH-2.0-" + std::string(245, 'x');
    const Case cases[] = {
        {"CR LF then packet bytes", "SSH-2.0-Example_9.6\r\n\x00\x00\x01", "SSH-2.0-Example_9.6", 21},
        {"LF alone, 1.99", "SSH-1.99-Example\n", "SSH-1.99-Example", 17},
        {"64 banner lines", banners + "SSH-2.0-X\r\n", "SSH-2.0-X", banners.size() + 11},
        {"255 bytes with CR LF", idLine253 + "\r\n", idLine253, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = parseSSHIdentification(view(c.buffer));
        ASSERT_TRUE(result);
        const auto* line = std::get_if<SSHIdentificationLine>(&*result);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->line, c.line);
        EXPECT_EQ(line->consumed, c.consumed);
    }
    EXPECT_FALSE(parseSSHIdentification(view("SSH-2.0-Example")));
    EXPECT_FALSE(parseSSHIdentification(view(std::string(8192, 'a'))));
}

TEST(SSHIdentification, NotSSHAndOtherVersions) {
    std::string banners;
    for (int i = 0; i < 65; ++i) banners += "banner " + std::to_string(i) + "\r\n";
    std::string lateLine = std::string(8192, 'b') + "\n";
    struct Case {
        const char* name;
        std::string buffer;
        std::string plain;
    };
    const Case cases[] = {
        {"8193 bytes without LF", "HTTP/1.1 400 Bad Request" + std::string(8169, ' '),
         "the server did not answer as an SSH server (it sent \"HTTP/1.1 400 Bad Request" + std::string(40, ' ') + "\")"},
        {"65 banner lines", banners + "SSH-2.0-X\r\n", "the server did not answer as an SSH server (it sent \"banner 0\")"},
        {"a banner ending past byte 8191", lateLine + "SSH-2.0-X\r\n",
         "the server did not answer as an SSH server (it sent \"" + std::string(64, 'b') + "\")"},
        {"256 bytes with CR LF", "SSH-2.0-" + std::string(246, 'x') + "\r\n",
         "the server did not answer as an SSH server (it sent \"SSH-2.0-" + std::string(56, 'x') + "\")"},
        {"not UTF-8", "SSH-2.0-\xC3\x28\r\n", "the server did not answer as an SSH server (it sent \"SSH-2.0-?(\")"},
        {"version 1.5", "SSH-1.5-Old\r\n", "the server speaks another SSH version (SSH-1.5-Old)"},
        {"no hyphen after the version", "SSH-2.0\r\n", "the server speaks another SSH version (SSH-2.0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = parseSSHIdentification(view(c.buffer));
        ASSERT_TRUE(result);
        const auto* error = std::get_if<SSHError>(&*result);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->plainText(), c.plain);
    }
}

TEST(SSHIdentification, PrintableForms) {
    EXPECT_EQ(printableFirstLine(view("a\tb\xC3\xA9\x7F" "c\r\nsecond")), "a?b???c");
    EXPECT_EQ(printableFirstLine(view("no line end")), "no line end");
    EXPECT_EQ(printableSSHText(view(std::string(100, 'z'))), std::string(64, 'z'));
    EXPECT_EQ(printableSSHText(view("\n")), "?");
}

} // namespace
} // namespace muvelo
