#pragma once

// What the QUIC, HTTP/2 and Shadowsocks companion sections of the proxy sheet keep as typed, and the text
// rules they share with the sheet's readiness: a half-typed number or port stays in these records so that
// it can be shown and refused, and is turned into the draft's values only when the draft is built.

#include "app/entities/ProxyDraft.h"
#include "shared/options/ShadowTLSOptions.h"
#include "shared/options/ShadowsocksOptions.h"
#include "shared/options/SimpleObfsOptions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// The UDP Port text of the companion sections: nothing (the proxy's own port), a port, or malformed.
struct UDPPortText {
    enum class Case { none, port, malformed };
    Case kind = Case::none;
    std::uint16_t port = 0;
    friend bool operator==(const UDPPortText&, const UDPPortText&) = default;
};
// Spaces and tabs trimmed; then empty, or an optional "+" and decimal digits from 1 to 65535.
UDPPortText parseUDPPortText(std::string_view text);

struct ShadowTLSFormFields {
    bool isOn = false;
    ShadowTLSVersion version = ShadowTLSVersion::v3;
    std::string serverName;
    std::string password;
    std::string udpPortText;

    ShadowTLSFormFields() = default;
    explicit ShadowTLSFormFields(const std::optional<ShadowsocksOptions>& options);
    // The draft's Shadowsocks options with `method`, this record's ShadowTLS and its port; no obfs.
    ShadowsocksOptions shadowsocksOptions(ShadowsocksMethod method) const;
    friend bool operator==(const ShadowTLSFormFields&, const ShadowTLSFormFields&) = default;

    static bool serverNameIsMalformed(std::string_view text);
    static bool passwordIsMalformed(std::string_view text) { return text.empty(); }
};

struct SimpleObfsFormFields {
    bool isOn = false;
    SimpleObfsOptions::Mode mode = SimpleObfsOptions::Mode::http;
    std::string host;
    std::string uri;
    std::string udpPortText;

    SimpleObfsFormFields() = default;
    explicit SimpleObfsFormFields(const std::optional<ShadowsocksOptions>& options);
    // `options` with this record's obfs and port when it is on; unchanged when off.
    ShadowsocksOptions applied(ShadowsocksOptions options) const;
    friend bool operator==(const SimpleObfsFormFields&, const SimpleObfsFormFields&) = default;

    static bool hostIsMalformed(std::string_view text);
    static bool pathIsMalformed(std::string_view text);
};

// The AnyTLS client name as the section marks it: too long or outside printable ASCII.
bool anyTLSClientIsMalformed(std::string_view text);

// The port-hopping rows: the interval row shows while the ports, trimmed of spaces and tabs, hold text.
bool showsHopInterval(std::string_view ports);

struct Hysteria2FormFields {
    ProxyDraft::Hysteria2Fields fields;
    std::string minimumPacketText;
    std::string maximumPacketText;
    std::string downloadText;

    Hysteria2FormFields() = default;
    explicit Hysteria2FormFields(const ProxyDraft::Hysteria2Fields& draft);
    // The draft's fields with the numbers read from the texts (the sizes only for Gecko).
    ProxyDraft::Hysteria2Fields resolvedFields() const;
    // False while a text that counts is neither empty nor a whole number.
    bool numbersAreWhole() const;
    friend bool operator==(const Hysteria2FormFields&, const Hysteria2FormFields&) = default;

    // A number entry: empty is none; else a whole decimal number with an optional sign.
    struct Entry {
        bool isWhole = true;
        std::optional<std::int64_t> number;
    };
    static Entry readEntry(std::string_view text);
};

// The Hysteria2 section's line: the whole-number message first, then the draft's Hysteria2 problems.
std::optional<QString> hysteria2SectionMessage(const Hysteria2FormFields& fields,
                                               const std::optional<ProxyDraft::Problem>& problem,
                                               AppLanguage::Case language);
// The TUIC and MASQUE sections' line: only the ports and the interval.
std::optional<QString> portHoppingSectionMessage(const std::optional<ProxyDraft::Problem>& problem,
                                                 AppLanguage::Case language);

namespace ProxySectionTexts {
std::string_view wholeNumbers();
} // namespace ProxySectionTexts

} // namespace muvelo
