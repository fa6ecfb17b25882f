/*
 * Converts configuration snapshots to and from JSON text. Each nested type has a to_json and
 * from_json pair that nlohmann's library finds by argument type, so encoding the outermost
 * snapshot reaches proxies, configurations and rules in turn. Key names must agree within a pair,
 * and dates pass through shared helpers that allow one fixed text form. Encoding can also yield a
 * fingerprint, the same text with the export time held constant. Decoding from text or a file goes
 * through SnapshotSealing, which is given the caller's sealer.
 */
#include "app/snapshot/ConfigSnapshot.h"

#include "app/snapshot/SnapshotSealing.h"

#include "platform/foundation/InternetDate.h"
#include "platform/system/FileRead.h"
#include "shared/json/Coding.h"

#include <chrono>
#include <stdexcept>

namespace muvelo {

namespace {

using SnapshotSeconds = std::chrono::sys_seconds;

// Seconds since 1970 of 0001-01-01T00:00:00Z in the proleptic Gregorian calendar.
constexpr std::int64_t snapshotYearOneSeconds = -62135596800;

// Reads a fixed-width run of ASCII digits: "07" gives 0 and then 7. It does not check the length,
// so the caller has to make sure that from + count lies within the text. Signs and blanks are
// refused, and after a failure the value may hold a partial number.
bool snapshotDigits(std::string_view text, std::size_t from, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

void setSnapshotDate(json::Writer& writer, std::string_view key, Date date) {
    writer.set(key, snapshotDateText(date));
}

// Wrong date text is reported against its key as corrupted data, so the error tells which member
// was at fault. A missing date is an error as well, since the member is read as required.
Date snapshotDateMember(const json::Reader& reader, std::string_view key) {
    const std::string text = reader.required<std::string>(key);
    std::optional<Date> date = snapshotDateFromText(text);
    if (!date) reader.fail(key, json::DecodingError::Kind::dataCorrupted, "Expected date string to be ISO8601-formatted.");
    return *date;
}

} // namespace

// Year one is also the earliest year that snapshotDateFromText accepts.
Date snapshotDistantPast() {
    return Date::fromTimeIntervalSince1970(double(snapshotYearOneSeconds));
}

std::string snapshotDateText(Date date) { return internetdate::format(date); }

// Accepts exactly the form 1970-01-02T00:00:01Z, which gives 86401 seconds. Fractions of a second,
// numeric offsets and lower-case letters are refused, and any failure gives no date instead of an
// exception.
std::optional<Date> snapshotDateFromText(std::string_view text) {
    using namespace std::chrono;
    // The length test must stay first: it makes the fixed positions here, up to index 19, and the
    // digit reads below valid.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!snapshotDigits(text, 0, 4, y) || !snapshotDigits(text, 5, 2, mo) || !snapshotDigits(text, 8, 2, d) ||
        !snapshotDigits(text, 11, 2, h) || !snapshotDigits(text, 14, 2, mi) || !snapshotDigits(text, 17, 2, s)) {
        return std::nullopt;
    }
    const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    // The digits alone do not make a date. ymd.ok() rejects month 13 or 30 February and knows leap
    // years, so 2023-02-29 fails while 2024-02-29 passes. Second 60 is refused, so a leap second
    // cannot be expressed.
    if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    const SnapshotSeconds at = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
    return Date::fromTimeIntervalSince1970(double(at.time_since_epoch().count()));
}

void to_json(nlohmann::json& j, const ConfigSnapshot::Proxy::Group& v) {
    json::Writer w(j);
    w.set("kind", v.kind);
    w.set("members", v.members);
    w.set("selection", v.selection);
    w.set("testURL", v.testURL);
    w.set("intervalSeconds", v.intervalSeconds);
    w.set("toleranceMilliseconds", v.toleranceMilliseconds);
    w.set("timeoutMilliseconds", v.timeoutMilliseconds);
    w.set("balanceStrategy", v.balanceStrategy);
    w.set("notifiesOnChange", v.notifiesOnChange);
    w.set("sources", v.sources);
    w.set("nodeFilter", v.nodeFilter);
    w.set("nodeExcludeFilter", v.nodeExcludeFilter);
}

// Only the kind is read as required; the settings after the members may be missing. They stay
// optional so that applyGroup can clear a stored value the snapshot does not carry.
void from_json(const nlohmann::json& j, ConfigSnapshot::Proxy::Group& v) {
    json::Reader r(j);
    v.kind = r.required<std::string>("kind");
    v.members = r.list<std::string>("members");
    v.selection = r.optional<std::string>("selection");
    v.testURL = r.optional<std::string>("testURL");
    v.intervalSeconds = r.optional<std::int64_t>("intervalSeconds");
    v.toleranceMilliseconds = r.optional<std::int64_t>("toleranceMilliseconds");
    v.timeoutMilliseconds = r.optional<std::int64_t>("timeoutMilliseconds");
    v.balanceStrategy = r.optional<std::string>("balanceStrategy");
    v.notifiesOnChange = r.optional<bool>("notifiesOnChange");
    v.sources = r.optional<std::vector<std::string>>("sources");
    v.nodeFilter = r.optional<std::string>("nodeFilter");
    v.nodeExcludeFilter = r.optional<std::string>("nodeExcludeFilter");
}

// The link is written as plain member text at this level, so whoever handles the resulting
// document has to treat it as a secret.
void to_json(nlohmann::json& j, const ConfigSnapshot::Proxy::Subscription& v) {
    // An object even when every field is absent.
    j = nlohmann::json::object();
    json::Writer w(j);
    w.set("intervalHours", v.intervalHours);
    w.set("includeFilter", v.includeFilter);
    w.set("excludeFilter", v.excludeFilter);
    w.set("namePrefix", v.namePrefix);
    w.set("udp", v.udp);
    w.set("userAgent", v.userAgent);
    w.set("selection", v.selection);
    w.set("link", v.link);
}

// Every field is optional, so an empty object decodes to a subscription with nothing set. That
// matches the writer, which produces an object even then.
void from_json(const nlohmann::json& j, ConfigSnapshot::Proxy::Subscription& v) {
    json::Reader r(j);
    v.intervalHours = r.optional<std::int64_t>("intervalHours");
    v.includeFilter = r.optional<std::string>("includeFilter");
    v.excludeFilter = r.optional<std::string>("excludeFilter");
    v.namePrefix = r.optional<std::string>("namePrefix");
    v.udp = r.optional<std::string>("udp");
    v.userAgent = r.optional<std::string>("userAgent");
    v.selection = r.optional<std::string>("selection");
    v.link = r.optional<std::string>("link");
}

// One flat record serves servers, direct entries, groups and subscriptions alike. The entry kind
// tells them apart, and the group and subscription members hold what only those kinds need. A
// field added here also needs a line in from_json and in the matching apply function, or it is
// lost on the way back.
void to_json(nlohmann::json& j, const ConfigSnapshot::Proxy& v) {
    json::Writer w(j);
    w.set("id", v.id);
    w.set("name", v.name);
    w.set("type", v.type);
    w.set("host", v.host);
    w.set("port", v.port);
    w.set("username", v.username);
    w.set("passwordInKeychain", v.passwordInKeychain);
    w.set("password", v.password);
    w.set("isEnabled", v.isEnabled);
    w.set("supportedProtocols", v.supportedProtocols);
    w.set("failureBehavior", v.failureBehavior);
    w.set("canReachPrivateNetwork", v.canReachPrivateNetwork);
    w.set("privateNetworkRoutes", v.privateNetworkRoutes);
    w.set("outboundInterface", v.outboundInterface);
    w.set("entryKind", v.entryKind);
    w.set("dnsFollowsInterface", v.dnsFollowsInterface);
    w.set("tls", v.tls);
    w.set("shadowsocks", v.shadowsocks);
    w.set("vmess", v.vmess);
    w.set("stream", v.stream);
    w.set("packetEncoding", v.packetEncoding);
    w.set("hysteria2", v.hysteria2);
    w.set("tuic", v.tuic);
    w.set("vless", v.vless);
    w.set("anytls", v.anytls);
    w.set("http2", v.http2);
    w.set("masque", v.masque);
    w.set("ssh", v.ssh);
    w.set("frontProxyID", v.frontProxyID);
    w.set("group", v.group);
    w.set("subscription", v.subscription);
    w.set("sortOrder", v.sortOrder);
    setSnapshotDate(w, "createdAt", v.createdAt);
    setSnapshotDate(w, "updatedAt", v.updatedAt);
}

// Type, host and port are required for every kind, so entries that are groups or subscriptions
// must carry them too. A required member that is missing makes the decoding fail, not just this
// entry.
void from_json(const nlohmann::json& j, ConfigSnapshot::Proxy& v) {
    json::Reader r(j);
    v.id = r.required<UUID>("id");
    v.name = r.required<std::string>("name");
    v.type = r.required<ProxyType>("type");
    v.host = r.required<std::string>("host");
    v.port = r.required<std::int64_t>("port");
    v.username = r.optional<std::string>("username");
    v.passwordInKeychain = r.required<bool>("passwordInKeychain");
    v.password = r.optional<std::string>("password");
    v.isEnabled = r.required<bool>("isEnabled");
    // Stays optional instead of getting a default here, because the default depends on the proxy
    // type and is filled in by applyProxy.
    v.supportedProtocols = r.optional<SupportedProtocols>("supportedProtocols");
    v.failureBehavior = r.optional<ProxyFailureBehavior>("failureBehavior");
    v.canReachPrivateNetwork = r.optional<bool>("canReachPrivateNetwork");
    v.privateNetworkRoutes = r.optional<std::string>("privateNetworkRoutes");
    v.outboundInterface = r.optional<OutboundInterface>("outboundInterface");
    // Kept as text, so an unfamiliar kind still decodes. The restore then skips and counts that
    // one entry instead of losing the whole snapshot.
    v.entryKind = r.optional<std::string>("entryKind");
    v.dnsFollowsInterface = r.optional<bool>("dnsFollowsInterface");
    v.tls = r.optional<ProxyTLSOptions>("tls");
    v.shadowsocks = r.optional<ShadowsocksOptions>("shadowsocks");
    v.vmess = r.optional<VMessOptions>("vmess");
    v.stream = r.optional<ProxyStreamOptions>("stream");
    v.packetEncoding = r.optional<std::string>("packetEncoding");
    v.hysteria2 = r.optional<Hysteria2Options>("hysteria2");
    v.tuic = r.optional<TUICOptions>("tuic");
    v.vless = r.optional<VLESSOptions>("vless");
    v.anytls = r.optional<AnyTLSOptions>("anytls");
    v.http2 = r.optional<HTTP2ProxyOptions>("http2");
    v.masque = r.optional<MASQUEOptions>("masque");
    v.ssh = r.optional<SSHOptions>("ssh");
    v.frontProxyID = r.optional<UUID>("frontProxyID");
    v.group = r.optional<ConfigSnapshot::Proxy::Group>("group");
    v.subscription = r.optional<ConfigSnapshot::Proxy::Subscription>("subscription");
    v.sortOrder = r.optional<std::int64_t>("sortOrder");
    v.createdAt = snapshotDateMember(r, "createdAt");
    v.updatedAt = snapshotDateMember(r, "updatedAt");
}

void to_json(nlohmann::json& j, const ConfigSnapshot::Configuration& v) {
    json::Writer w(j);
    w.set("id", v.id);
    w.set("name", v.name);
    w.set("icon", v.icon);
    w.set("isActive", v.isActive);
    w.set("triggerSSIDs", v.triggerSSIDs);
    w.set("switchesOnOtherWiFi", v.switchesOnOtherWiFi);
    w.set("defaultMode", v.defaultMode);
    w.set("defaultProxyID", v.defaultProxyID);
    w.set("proxySettings", v.proxySettings);
    w.set("sortOrder", v.sortOrder);
    setSnapshotDate(w, "createdAt", v.createdAt);
    setSnapshotDate(w, "updatedAt", v.updatedAt);
}

// The sort order is required here but optional for proxies and rules; the choice of the active
// configuration relies on it.
void from_json(const nlohmann::json& j, ConfigSnapshot::Configuration& v) {
    json::Reader r(j);
    v.id = r.required<UUID>("id");
    v.name = r.required<std::string>("name");
    v.icon = r.required<std::string>("icon");
    v.isActive = r.required<bool>("isActive");
    v.triggerSSIDs = r.optional<std::string>("triggerSSIDs");
    v.switchesOnOtherWiFi = r.optional<bool>("switchesOnOtherWiFi");
    // The mode is kept as plain text and interpreted only when restoring, where unknown text is
    // taken as block. An unfamiliar mode therefore does not stop the snapshot from being read.
    // Rules do the same with their proxyMode.
    v.defaultMode = r.required<std::string>("defaultMode");
    v.defaultProxyID = r.optional<UUID>("defaultProxyID");
    v.proxySettings = r.optional<ProxySettings>("proxySettings");
    v.sortOrder = r.required<std::int64_t>("sortOrder");
    v.createdAt = snapshotDateMember(r, "createdAt");
    v.updatedAt = snapshotDateMember(r, "updatedAt");
}

void to_json(nlohmann::json& j, const ConfigSnapshot::Rule& v) {
    json::Writer w(j);
    w.set("id", v.id);
    w.set("bundleID", v.bundleID);
    w.set("appName", v.appName);
    w.set("customName", v.customName);
    w.set("isEnabled", v.isEnabled);
    w.set("proxyMode", v.proxyMode);
    w.set("appPath", v.appPath);
    w.set("targetProxyID", v.targetProxyID);
    w.set("parentRuleID", v.parentRuleID);
    w.set("configurationID", v.configurationID);
    w.set("appType", v.appType);
    w.set("childrenInherit", v.childrenInherit);
    w.set("spawnedProcessesInherit", v.spawnedProcessesInherit);
    w.set("killSwitch", v.killSwitch);
    w.set("targetHosts", v.targetHosts);
    w.set("targetPorts", v.targetPorts);
    w.set("sortOrder", v.sortOrder);
    setSnapshotDate(w, "createdAt", v.createdAt);
}

// Target hosts and ports are taken as they stand, without parsing. A malformed filter thus gets
// through decoding and is reported by the restore, by rule name. Flags that may be absent stay
// optional, and applyRule turns absence into false.
void from_json(const nlohmann::json& j, ConfigSnapshot::Rule& v) {
    json::Reader r(j);
    v.id = r.required<UUID>("id");
    v.bundleID = r.required<std::string>("bundleID");
    v.appName = r.required<std::string>("appName");
    v.customName = r.optional<std::string>("customName");
    v.isEnabled = r.required<bool>("isEnabled");
    v.proxyMode = r.required<std::string>("proxyMode");
    v.appPath = r.optional<std::string>("appPath");
    v.targetProxyID = r.optional<UUID>("targetProxyID");
    v.parentRuleID = r.optional<UUID>("parentRuleID");
    v.configurationID = r.optional<UUID>("configurationID");
    v.appType = r.required<AppType>("appType");
    v.childrenInherit = r.required<bool>("childrenInherit");
    v.spawnedProcessesInherit = r.optional<bool>("spawnedProcessesInherit");
    v.killSwitch = r.optional<bool>("killSwitch");
    v.targetHosts = r.optional<std::string>("targetHosts");
    v.targetPorts = r.optional<std::string>("targetPorts");
    v.sortOrder = r.optional<std::int64_t>("sortOrder");
    v.createdAt = snapshotDateMember(r, "createdAt");
}

// The only date at this level is the export time, which is also the one member the fingerprint
// replaces.
void to_json(nlohmann::json& j, const ConfigSnapshot& v) {
    json::Writer w(j);
    w.set("schemaVersion", v.schemaVersion);
    setSnapshotDate(w, "exportedAt", v.exportedAt);
    w.set("appVersion", v.appVersion);
    w.set("proxies", v.proxies);
    w.set("configurations", v.configurations);
    w.set("rules", v.rules);
}

// The schema version is read but not compared with anything here, so a caller that cares about it
// has to look at the decoded value.
void from_json(const nlohmann::json& j, ConfigSnapshot& v) {
    json::Reader r(j);
    v.schemaVersion = r.required<std::string>("schemaVersion");
    v.exportedAt = snapshotDateMember(r, "exportedAt");
    v.appVersion = r.required<std::string>("appVersion");
    v.proxies = r.list<ConfigSnapshot::Proxy>("proxies");
    v.configurations = r.list<ConfigSnapshot::Configuration>("configurations");
    v.rules = r.list<ConfigSnapshot::Rule>("rules");
}

namespace {

// nlohmann's objects keep their keys in byte order, never escape "/", and print each double in its
// shortest round-trip form: one value, one text. The coder has already refused non-finite numbers.
std::string snapshotText(const nlohmann::json& document) {
    // Indents by two spaces and leaves non-ASCII characters as UTF-8. The replace handler turns
    // invalid UTF-8 bytes into the replacement character, where the default handler would throw
    // and a single bad name would make the export fail.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The "exportedAt" member as the fingerprint writes it.
nlohmann::json timelessExportedAt() {
    return snapshotDateText(snapshotDistantPast());
}

} // namespace

std::string ConfigSnapshot::encode(const ConfigSnapshot& snapshot) {
    return snapshotText(json::encode(snapshot));
}

// The result is the full text, not a hash. Two exports of the same data at different times compare
// equal, while a change in any other written member, such as the app version or an updatedAt date,
// makes them differ. As it carries the same members as the export, it may contain passwords too.
std::string ConfigSnapshot::fingerprint(const ConfigSnapshot& snapshot) {
    nlohmann::json document = json::encode(snapshot);
    document["exportedAt"] = timelessExportedAt();
    return snapshotText(document);
}

// Gives the same two texts as encode and fingerprint but builds the document only once.
ConfigSnapshot::Encoded ConfigSnapshot::encodeWithFingerprint(const ConfigSnapshot& snapshot) {
    nlohmann::json document = json::encode(snapshot);
    Encoded encoded;
    // The bytes have to be produced before the next line overwrites the export time in the same
    // document; swapping the steps would put the constant date into the exported text.
    encoded.bytes = snapshotText(document);
    document["exportedAt"] = timelessExportedAt();
    encoded.fingerprint = snapshotText(document);
    return encoded;
}

// Keeps only the snapshot out of what SnapshotSealing returns. Callers that need the rest of that
// result have to call it directly.
ConfigSnapshot ConfigSnapshot::decodeOrThrow(std::string_view text, platform::store::ValueSealer* sealer) {
    return SnapshotSealing::decodeOrThrow(text, sealer).snapshot;
}

// Only decoding errors become an empty result. Any other exception, such as one for lack of
// memory, still reaches the caller.
std::optional<ConfigSnapshot> ConfigSnapshot::decode(std::string_view text, platform::store::ValueSealer* sealer) {
    try {
        return decodeOrThrow(text, sealer);
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
}

// An empty result does not say why reading failed. The snapshot is moved out of the local result
// to avoid copying its lists.
std::optional<ConfigSnapshot> ConfigSnapshot::read(const std::string& path, platform::store::ValueSealer* sealer) {
    std::optional<SnapshotSealing::Read> read = SnapshotSealing::read(path, sealer);
    if (!read) return std::nullopt;
    return std::move(read->snapshot);
}

} // namespace muvelo
