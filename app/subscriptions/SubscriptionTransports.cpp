#include "app/subscriptions/SubscriptionTransports.h"

#include "app/subscriptions/SubscriptionEntryReaders.h"
#include "shared/json/Coding.h"
#include "shared/options/OptionText.h"
#include "shared/options/XHTTPPortHopping.h"
#include "shared/options/XHTTPSettings.h"
#include "shared/protocols/stream/WebSocketLayerSettings.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

namespace muvelo {

namespace streamtransports {
namespace {

using SubscriptionImport::entryFlag;
using SubscriptionImport::entryInteger;
using SubscriptionImport::entryList;
using SubscriptionImport::entryLookup;
using SubscriptionImport::entryText;
using SubscriptionImport::entryValue;

SubscriptionSkipReason refusedOption(std::string text) {
    return SubscriptionSkipReason{SubscriptionSkipReason::Kind::unsupportedOption, std::move(text)};
}

ProxyStreamOptions startingStream(const StreamSecurity& security) {
    ProxyStreamOptions stream;
    stream.security = security;
    return stream;
}

bool namesHost(std::string_view name) { return SubscriptionImport::lowercased(name) == "host"; }

// "Host" fills the host once; any other name is added unless one of the same name came first. The
// names seen are kept lowercased, so a long header list costs one look-up per header.
class StreamHeaders {
public:
    explicit StreamHeaders(ProxyStreamOptions& stream) : stream_(stream) {}
    void add(const std::string& name, const std::string& value) {
        std::string lowered = SubscriptionImport::lowercased(name);
        if (lowered == "host") {
            if (!stream_.host) stream_.host = value;
            return;
        }
        if (seen_.insert(std::move(lowered)).second) stream_.headers.push_back({name, value});
    }

private:
    ProxyStreamOptions& stream_;
    std::unordered_set<std::string> seen_;
};

// The entries of the mapping under `key` in `in`; nothing when that value is no mapping.
const std::vector<SubscriptionYAMLEntry>& mappingEntries(std::string_view key, const SubscriptionYAMLValue& in) {
    static const std::vector<SubscriptionYAMLEntry> none;
    const auto* value = entryLookup(key, in);
    if (!value || value->kind() != SubscriptionYAMLValue::Kind::mapping) return none;
    return value->entries();
}

// Scalar header values as the entry holds them, not trimmed.
void addScalarHeaders(StreamHeaders& headers, const std::vector<SubscriptionYAMLEntry>& entries) {
    for (const auto& entry : entries) {
        if (entry.value.kind() == SubscriptionYAMLValue::Kind::scalar) headers.add(entry.key, entry.value.text());
    }
}

const SubscriptionYAMLValue& optionMap(std::string_view key, const SubscriptionYAMLValue& in) {
    static const SubscriptionYAMLValue null;
    const auto* value = entryLookup(key, in);
    return value ? *value : null;
}

std::optional<XHTTPMode> parsedXHTTPMode(std::string_view text) {
    const std::string lowered = SubscriptionImport::lowercased(SubscriptionImport::trimmedBlanks(text));
    if (lowered.empty()) return XHTTPMode::auto_;
    return xhttpModeFromRawValue(lowered);
}

// Sorted keys, "/" as is, no line breaks; none when a text is not UTF-8.
std::optional<std::string> compactJSON(const nlohmann::json& object) {
    try {
        return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// The first characters of an option for a refusal's text, never a cut UTF-8 sequence.
std::string leadingCharacters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t taken = 0; end < text.size() && taken < count; ++taken) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
}

// The finalmask description set into the extra (an empty object when there is none), after it has
// been checked as the XHTTP settings read it.
std::optional<std::string> mergedFinalMask(const std::string& finalmask, const std::optional<std::string>& extra) {
    nlohmann::json mask;
    nlohmann::json object = nlohmann::json::object();
    try {
        mask = json::parseJSON(finalmask);
        (void)XHTTPPortHopping::parse(mask);
        if (extra && !SubscriptionImport::trimmedBlanks(*extra).empty()) object = json::parseJSON(*extra);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!object.is_object()) return std::nullopt;
    object["finalmask"] = mask;
    return compactJSON(object);
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> extraTextKeys{{
    {"x-padding-bytes", "xPaddingBytes"},
    {"x-padding-key", "xPaddingKey"},
    {"x-padding-header", "xPaddingHeader"},
    {"x-padding-placement", "xPaddingPlacement"},
    {"x-padding-method", "xPaddingMethod"},
    {"uplink-http-method", "uplinkHTTPMethod"},
    {"session-placement", "sessionIDPlacement"},
    {"session-key", "sessionIDKey"},
    {"session-table", "sessionIDTable"},
    {"session-length", "sessionIDLength"},
    {"seq-placement", "seqPlacement"},
    {"seq-key", "seqKey"},
    {"uplink-data-placement", "uplinkDataPlacement"},
    {"uplink-data-key", "uplinkDataKey"},
    {"uplink-chunk-size", "uplinkChunkSize"},
    {"sc-max-each-post-bytes", "scMaxEachPostBytes"},
    {"sc-min-posts-interval-ms", "scMinPostsIntervalMs"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 2> extraFlagKeys{{
    {"x-padding-obfs-mode", "xPaddingObfsMode"},
    {"no-grpc-header", "noGRPCHeader"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> xmuxTextKeys{{
    {"max-concurrency", "maxConcurrency"},
    {"max-connections", "maxConnections"},
    {"c-max-reuse-times", "cMaxReuseTimes"},
    {"h-max-request-times", "hMaxRequestTimes"},
    {"h-max-reusable-secs", "hMaxReusableSecs"},
}};

std::optional<nlohmann::json> downloadObject(const SubscriptionYAMLValue& d, const SubscriptionYAMLValue& e,
                                             const SubscriptionYAMLValue& x) {
    for (const std::string_view refused : {"ech-opts", "shadow-tls-opts", "restls-opts", "jls-opts", "certificate", "private-key"}) {
        if (entryValue(refused, d)) return std::nullopt;
    }
    auto address = entryText("server", d);
    if (!address) address = entryText("server", e);
    if (!address) return std::nullopt;
    auto port = entryInteger("port", d);
    if (!port) port = entryInteger("port", e);
    if (!port) return std::nullopt;

    nlohmann::json object = {{"address", *address}, {"port", *port}, {"network", "xhttp"}};
    auto serverName = entryText("servername", d);
    if (!serverName) serverName = entryText("servername", e);
    if (!serverName) serverName = entryText("sni", e);

    // One key read from the download map, else from the entry.
    const auto text = [&](std::string_view key) {
        auto value = entryText(key, d);
        return value ? value : entryText(key, e);
    };
    const auto flag = [&](std::string_view key) {
        auto value = entryFlag(key, d);
        return value ? value : entryFlag(key, e);
    };

    if (const auto reality = entryValue("reality-opts", d)) {
        object["security"] = "reality";
        object["realitySettings"] = {{"serverName", serverName.value_or("")},
                                     {"publicKey", entryText("public-key", *reality).value_or("")},
                                     {"shortId", entryText("short-id", *reality).value_or("")}};
    } else if (flag("tls").value_or(false)) {
        nlohmann::json tls = nlohmann::json::object();
        if (serverName) tls["serverName"] = *serverName;
        const auto alpn = entryValue("alpn", d) ? entryList("alpn", d) : entryList("alpn", e);
        if (!alpn.empty()) tls["alpn"] = alpn;
        if (flag("skip-cert-verify").value_or(false)) tls["allowInsecure"] = true;
        if (const auto pin = text("fingerprint")) tls["pinnedPeerCertSha256"] = *pin;
        if (const auto name = text("name-cert-verify")) tls["verifyPeerCertByName"] = *name;
        object["security"] = "tls";
        object["tlsSettings"] = std::move(tls);
    }

    nlohmann::json settings = nlohmann::json::object();
    auto path = entryText("path", d);
    if (!path) path = entryText("path", x);
    settings["path"] = path.value_or("/");
    auto host = entryText("host", d);
    if (!host) host = entryText("host", x);
    const auto& headerEntries = entryValue("headers", d) ? mappingEntries("headers", d) : mappingEntries("headers", x);
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& header : headerEntries) {
        if (header.value.kind() != SubscriptionYAMLValue::Kind::scalar) continue;
        if (namesHost(header.key)) {
            if (!host) host = header.value.text();
        } else {
            headers[header.key] = header.value.text();
        }
    }
    if (host) settings["host"] = *host;
    if (!headers.empty()) settings["headers"] = std::move(headers);
    if (auto xmux = SubscriptionImport::entryXMUX(d)) settings["xmux"] = std::move(*xmux);
    object["xhttpSettings"] = std::move(settings);
    return object;
}

} // namespace
} // namespace streamtransports


std::optional<std::string> SubscriptionImport::firstListItem(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto comma = text->find(',');
    const auto piece = trimmedBlanks(std::string_view(*text).substr(0, comma));
    if (piece.empty()) return std::nullopt;
    return std::string(piece);
}

std::optional<nlohmann::json> SubscriptionImport::entryXMUX(const SubscriptionYAMLValue& mapping) {
    const auto& reuse = streamtransports::optionMap("reuse-settings", mapping);
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [listKey, xmuxKey] : streamtransports::xmuxTextKeys) {
        if (auto text = entryText(listKey, reuse)) object[std::string(xmuxKey)] = std::move(*text);
    }
    if (const auto text = entryText("h-keep-alive-period", reuse)) {
        if (const auto number = entryInteger("h-keep-alive-period", reuse)) object["hKeepAlivePeriod"] = *number;
        else object["hKeepAlivePeriod"] = *text;
    }
    if (object.empty()) return std::nullopt;
    return object;
}

std::optional<std::string> SubscriptionImport::entryXHTTPExtra(const SubscriptionYAMLValue& x) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [listKey, extraKey] : streamtransports::extraTextKeys) {
        if (auto text = entryText(listKey, x)) object[std::string(extraKey)] = std::move(*text);
    }
    for (const auto& [listKey, extraKey] : streamtransports::extraFlagKeys) {
        const auto text = entryText(listKey, x);
        if (!text) continue;
        if (const auto flag = entryFlag(listKey, x)) object[std::string(extraKey)] = *flag;
        else object[std::string(extraKey)] = *text;
    }
    if (auto xmux = entryXMUX(x)) object["xmux"] = std::move(*xmux);
    if (object.empty()) return std::nullopt;
    return streamtransports::compactJSON(object);
}

std::optional<std::string> SubscriptionImport::entryDownloadSettings(const SubscriptionYAMLValue& download,
                                                                     const SubscriptionYAMLValue& entry,
                                                                     const SubscriptionYAMLValue& xhttpOptions,
                                                                     const std::optional<std::string>& extra) {
    auto object = streamtransports::downloadObject(download, entry, xhttpOptions);
    if (!object) return std::nullopt;
    nlohmann::json result = nlohmann::json::object();
    if (extra) {
        try {
            result = json::parseJSON(*extra);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (!result.is_object()) return std::nullopt;
    }
    result["downloadSettings"] = std::move(*object);
    auto text = streamtransports::compactJSON(result);
    if (!text) return std::nullopt;
    if (!std::holds_alternative<XHTTPSettings>(XHTTPSettings::parse(*text))) return std::nullopt;
    return text;
}

std::optional<SubscriptionSkipReason> SubscriptionImport::entryTransport(const SubscriptionYAMLValue& entry, ProxyDraft& draft,
                                                                         const StreamSecurity& security) {
    using Transport = ProxyStreamOptions::Transport;
    ProxyStreamOptions stream = streamtransports::startingStream(security);
    const std::string network = lowercased(entryText("network", entry).value_or("tcp"));
    if (network == "tcp") {
        // Plain TCP has nothing more to read.
    } else if (network == "ws") {
        const auto& ws = streamtransports::optionMap("ws-opts", entry);
        stream.transport = entryFlag("v2ray-http-upgrade", ws).value_or(false) ? Transport::httpUpgrade : Transport::webSocket;
        stream.fastOpen = entryFlag("v2ray-http-upgrade-fast-open", ws).value_or(false);
        if (auto path = entryText("path", ws)) stream.path = std::move(*path);
        else if (auto own = entryText("ws-path", entry)) stream.path = std::move(*own);
        streamtransports::StreamHeaders headers(stream);
        streamtransports::addScalarHeaders(headers, streamtransports::mappingEntries("headers", ws));
        streamtransports::addScalarHeaders(headers, streamtransports::mappingEntries("ws-headers", entry));
        const auto earlyData = entryInteger("max-early-data", ws);
        const auto headerName = entryText("early-data-header-name", ws);
        if (earlyData && *earlyData >= 1 && headerName) {
            stream.maxEarlyData = *earlyData;
            stream.earlyDataHeaderName = *headerName;
        }
    } else if (network == "http") {
        if (draft.type == ProxyType::trojan) return streamtransports::refusedOption("HTTP header obfuscation on Trojan");
        const auto& h = streamtransports::optionMap("http-opts", entry);
        stream.transport = Transport::httpHeader;
        streamtransports::StreamHeaders headers(stream);
        if (const auto paths = entryList("path", h); !paths.empty()) stream.path = paths.front();
        for (const auto& header : streamtransports::mappingEntries("headers", h)) {
            const SubscriptionYAMLValue* value = &header.value;
            if (value->kind() == SubscriptionYAMLValue::Kind::sequence) {
                if (value->items().empty()) continue;
                value = &value->items().front();
            }
            if (value->kind() != SubscriptionYAMLValue::Kind::scalar) continue;
            const auto text = trimmedBlanks(value->text());
            if (text.empty()) continue;
            headers.add(header.key, std::string(text));
        }
    } else if (network == "grpc") {
        stream.transport = Transport::grpc;
        stream.path = entryText("grpc-service-name", streamtransports::optionMap("grpc-opts", entry)).value_or("");
    } else if (network == "xhttp") {
        const auto& x = streamtransports::optionMap("xhttp-opts", entry);
        stream.transport = Transport::xhttp;
        if (auto path = entryText("path", x)) stream.path = std::move(*path);
        stream.host = entryText("host", x);
        if (const auto mode = entryText("mode", x)) {
            const auto parsed = streamtransports::parsedXHTTPMode(*mode);
            if (!parsed) return streamtransports::refusedOption("XHTTP mode " + *mode);
            stream.xhttpMode = *parsed;
        }
        streamtransports::StreamHeaders headers(stream);
        streamtransports::addScalarHeaders(headers, streamtransports::mappingEntries("headers", x));
        stream.xhttpExtra = entryXHTTPExtra(x);
        if (const auto download = entryValue("download-settings", x)) {
            stream.xhttpExtra = entryDownloadSettings(*download, entry, x, stream.xhttpExtra);
            if (!stream.xhttpExtra) return streamtransports::refusedOption("XHTTP download-settings");
        }
    } else {
        return streamtransports::refusedOption(network + " transport");
    }
    draft.stream = std::move(stream);
    return std::nullopt;
}

std::optional<SubscriptionSkipReason> SubscriptionImport::linkTransport(const LinkParts& link, ProxyDraft& draft,
                                                                        const StreamSecurity& security) {
    using Transport = ProxyStreamOptions::Transport;
    ProxyStreamOptions stream = streamtransports::startingStream(security);
    const std::string type = lowercased(link.value("type").value_or("tcp"));
    const auto finalmask = link.value("fm");
    const auto refusedFinalmask = [&] { return streamtransports::refusedOption("finalmask " + streamtransports::leadingCharacters(*finalmask, 16)); };
    const bool xhttp = type == "xhttp" || type == "splithttp";
    if (finalmask && !xhttp) return refusedFinalmask();

    if (type == "tcp" || type == "raw" || type == "original") {
        if (lowercased(link.value("headerType").value_or("")) == "http") {
            if (draft.type == ProxyType::trojan) return streamtransports::refusedOption("HTTP header obfuscation on Trojan");
            stream.transport = Transport::httpHeader;
            if (auto path = firstListItem(link.value("path"))) stream.path = std::move(*path);
            stream.host = firstListItem(link.value("host"));
        }
    } else if (type == "ws" || type == "httpupgrade") {
        stream.transport = type == "ws" ? Transport::webSocket : Transport::httpUpgrade;
        if (auto path = link.value("path")) stream.path = std::move(*path);
        if (const auto host = link.value("host")) stream.host = host->substr(0, host->find(','));
        const auto pathEarlyData = WebSocketLayerSettings::parsePath(stream.path).earlyData;
        const std::int64_t ed = optiontext::parseDecimal(link.value("ed").value_or("")).value_or(0);
        if (stream.transport == Transport::webSocket) {
            if (ed >= 1) {
                stream.maxEarlyData = std::min<std::int64_t>(ed, 8192);
                if (auto name = link.value("eh")) stream.earlyDataHeaderName = std::move(*name);
            }
        } else {
            stream.fastOpen = ed >= 1 || pathEarlyData.value_or(0) >= 1;
        }
    } else if (type == "grpc") {
        stream.transport = Transport::grpc;
        stream.path = link.value("serviceName").value_or("");
        stream.host = link.value("authority");
        if (const auto mode = link.value("mode")) {
            const std::string lowered = lowercased(*mode);
            if (lowered == "multi") stream.grpcMultiMode = true;
            else if (lowered != "gun") return streamtransports::refusedOption("gRPC mode " + lowered);
        }
    } else if (xhttp) {
        stream.transport = Transport::xhttp;
        if (auto path = link.value("path")) stream.path = std::move(*path);
        stream.host = link.value("host");
        if (const auto mode = link.value("mode")) {
            const auto parsed = streamtransports::parsedXHTTPMode(*mode);
            if (!parsed) return streamtransports::refusedOption("XHTTP mode " + *mode);
            stream.xhttpMode = *parsed;
        }
        if (const auto extra = link.value("extra")) {
            const auto checked = XHTTPSettings::parse(*extra);
            if (const auto* problem = std::get_if<XHTTPSettings::Problem>(&checked);
                problem && problem->kind() == XHTTPSettings::Problem::Kind::value && problem->text() == "downloadSettings") {
                return streamtransports::refusedOption("XHTTP downloadSettings");
            }
            // Any other flaw is left for the draft's own validation to name.
            stream.xhttpExtra = *extra;
        }
        if (finalmask) {
            stream.xhttpExtra = streamtransports::mergedFinalMask(*finalmask, stream.xhttpExtra);
            if (!stream.xhttpExtra) return refusedFinalmask();
        }
    } else if (type == "http" || type == "h2") {
        return streamtransports::refusedOption("HTTP/2 transport");
    } else {
        return streamtransports::refusedOption(type + " transport");
    }
    draft.stream = std::move(stream);
    return std::nullopt;
}

} // namespace muvelo
