/*
 * Turns the sheet's typed texts into option values and judges whether those texts can be accepted.
 * Conversion is lenient: a text that does not read becomes no value, so the malformed checks and
 * numbersAreWhole have to be asked separately to tell a bad entry from an empty one. ShadowTLS
 * options are built first from the method, and the simple obfs record is then applied to the
 * result. The section messages at the end put a bad number ahead of the draft's own problems.
 */
#include "app/proxies/ProxySectionFields.h"

#include "shared/options/AnyTLSOptions.h"
#include "shared/options/OptionText.h"

namespace muvelo {

namespace {

std::string_view sectionTrim(std::string_view text) {
    return optiontext::trimmed(text, optiontext::Blanks::spacesAndTabs);
}

// Works on bytes, so the bytes of a UTF-8 character beyond ASCII are refused too. A lowest of 33
// also refuses the space; an empty text passes.
bool sectionPrintable(std::string_view text, unsigned char lowest) {
    for (unsigned char c : text)
        if (c < lowest || c > 126) return false;
    return true;
}

// Empty and malformed both give none here; parseUDPPortText keeps them apart.
std::optional<std::uint16_t> sectionPort(const std::string& text) {
    const UDPPortText parsed = parseUDPPortText(text);
    if (parsed.kind != UDPPortText::Case::port) return std::nullopt;
    return parsed.port;
}

} // namespace

UDPPortText parseUDPPortText(std::string_view text) {
    text = sectionTrim(text);
    if (text.empty()) return {};
    // One sign is taken off: "+443" reads as 443, while "+" alone and "++443" are malformed.
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return {UDPPortText::Case::malformed, 0};
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return {UDPPortText::Case::malformed, 0};
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value cannot overflow however long the text is: it is
        // at most 65535 before the next step. "65536" fails on its last digit, and "0080" reads as
        // 80.
        if (value > 65535) return {UDPPortText::Case::malformed, 0};
    }
    // Zero is malformed rather than none, since none stands for the proxy's own port.
    if (value == 0) return {UDPPortText::Case::malformed, 0};
    return {UDPPortText::Case::port, static_cast<std::uint16_t>(value)};
}

ShadowTLSFormFields::ShadowTLSFormFields(const std::optional<ShadowsocksOptions>& options) {
    // Without ShadowTLS the record keeps its defaults, and a UDP port present in the options is
    // not taken over.
    if (!options || !options->shadowTLS) return;
    isOn = true;
    version = options->shadowTLS->version;
    serverName = options->shadowTLS->serverName;
    password = options->shadowTLS->password;
    if (options->udpPort) udpPortText = std::to_string(*options->udpPort);
}

ShadowsocksOptions ShadowTLSFormFields::shadowsocksOptions(ShadowsocksMethod method) const {
    ShadowsocksOptions options{method, {}, {}, {}};
    // When off, the typed values stay in the record but are left out of the options.
    if (isOn) {
        options.shadowTLS = ShadowTLSOptions{version, serverName, password};
        options.udpPort = sectionPort(udpPortText);
    }
    return options;
}

bool ShadowTLSFormFields::serverNameIsMalformed(std::string_view text) {
    text = sectionTrim(text);
    // The limit counts bytes after the trimming of spaces and tabs, and unlike the obfs host an
    // empty name is refused.
    if (text.empty() || text.size() > 253) return true;
    for (unsigned char c : text)
        if (c <= 32 || c == 127) return true;
    // Unicode white space and line breaks: no-break space, next line, line and paragraph separators.
    for (std::string_view wide : {"\xc2\xa0", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
        if (text.find(wide) != std::string_view::npos) return true;
    // A shorter result means that blanks which passed the checks above still stand at an end of
    // the name.
    return optiontext::trimmed(text, optiontext::Blanks::whitespaceAndNewlines).size() != text.size();
}

SimpleObfsFormFields::SimpleObfsFormFields(const std::optional<ShadowsocksOptions>& options) {
    if (!options || !options->obfs) return;
    isOn = true;
    mode = options->obfs->mode;
    host = options->obfs->host.value_or("");
    uri = options->obfs->uri.value_or("");
    if (options->udpPort) udpPortText = std::to_string(*options->udpPort);
}

ShadowsocksOptions SimpleObfsFormFields::applied(ShadowsocksOptions options) const {
    // Returning early leaves a port set by the ShadowTLS record as it was. When on, this record's
    // port replaces it, even with none if the text is empty.
    if (!isOn) return options;
    SimpleObfsOptions obfs;
    obfs.mode = mode;
    obfs.host = host;
    // The path goes along in HTTP mode only; in another mode the typed text stays behind in the
    // record.
    if (mode == SimpleObfsOptions::Mode::http) obfs.uri = uri;
    options.obfs = obfs;
    options.udpPort = sectionPort(udpPortText);
    return options;
}

bool SimpleObfsFormFields::hostIsMalformed(std::string_view text) {
    text = sectionTrim(text);
    // An empty host counts as well formed.
    if (text.empty()) return false;
    return text.size() > 255 || !sectionPrintable(text, 33) || text.find_first_of("/\\") != std::string_view::npos;
}

bool SimpleObfsFormFields::pathIsMalformed(std::string_view text) {
    text = sectionTrim(text);
    // Slashes are allowed here, unlike in the host.
    return !text.empty() && !sectionPrintable(text, 33);
}

bool anyTLSClientIsMalformed(std::string_view text) {
    text = sectionTrim(text);
    // Empty is accepted before the option's own rule is asked.
    if (text.empty()) return false;
    return !AnyTLSOptions::acceptedClient(text).has_value();
}

bool showsHopInterval(std::string_view ports) { return !sectionTrim(ports).empty(); }

// Copies the draft's fields whole, then writes out the numbers that are set; an unset one leaves
// its text empty.
Hysteria2FormFields::Hysteria2FormFields(const ProxyDraft::Hysteria2Fields& draft) : fields(draft) {
    if (draft.minimumPacketSize) minimumPacketText = std::to_string(*draft.minimumPacketSize);
    if (draft.maximumPacketSize) maximumPacketText = std::to_string(*draft.maximumPacketSize);
    if (draft.downloadMbps) downloadText = std::to_string(*draft.downloadMbps);
}

Hysteria2FormFields::Entry Hysteria2FormFields::readEntry(std::string_view text) {
    text = sectionTrim(text);
    // The default entry is whole with no number, so an empty text does not count as an error.
    // "12x" gives not whole and no number.
    if (text.empty()) return {};
    auto number = optiontext::parseDecimal(text);
    if (!number) return {false, std::nullopt};
    return {true, number};
}

ProxyDraft::Hysteria2Fields Hysteria2FormFields::resolvedFields() const {
    ProxyDraft::Hysteria2Fields resolved = fields;
    const bool gecko = fields.obfuscation == Hysteria2Obfuscation::Kind::gecko;
    resolved.minimumPacketSize = gecko ? readEntry(minimumPacketText).number : std::nullopt;
    resolved.maximumPacketSize = gecko ? readEntry(maximumPacketText).number : std::nullopt;
    resolved.downloadMbps = readEntry(downloadText).number;
    return resolved;
}

bool Hysteria2FormFields::numbersAreWhole() const {
    // The size texts are judged only for Gecko, so a half-typed size left over from it does not
    // block another kind.
    if (fields.obfuscation == Hysteria2Obfuscation::Kind::gecko &&
        (!readEntry(minimumPacketText).isWhole || !readEntry(maximumPacketText).isWhole))
        return false;
    return readEntry(downloadText).isWhole;
}

std::optional<QString> hysteria2SectionMessage(const Hysteria2FormFields& fields,
                                               const std::optional<ProxyDraft::Problem>& problem,
                                               AppLanguage::Case language) {
    // A text that does not read resolves to none, which the draft cannot tell from an empty field,
    // so it is reported from here and first.
    if (!fields.numbersAreWhole()) return AppLanguage::localized(ProxySectionTexts::wholeNumbers(), language);
    if (!problem) return std::nullopt;
    return problem->hopMessage(language);
}

std::optional<QString> portHoppingSectionMessage(const std::optional<ProxyDraft::Problem>& problem,
                                                 AppLanguage::Case language) {
    using C = ProxyDraft::Problem::Case;
    // Other problems give no line here.
    if (!problem || (problem->kind != C::malformedPorts && problem->kind != C::malformedHopInterval)) return std::nullopt;
    return problem->hopMessage(language);
}

namespace ProxySectionTexts {
std::string_view wholeNumbers() { return "Packet sizes and the bandwidth are whole numbers."; }
} // namespace ProxySectionTexts

} // namespace muvelo
