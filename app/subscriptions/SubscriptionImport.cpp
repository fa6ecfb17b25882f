/*
 * Turns subscription entries into nodes and keeps their secrets apart, filed under the node's
 * name. An Importer takes the entries one by one: each is checked as a proxy draft and then either
 * becomes a node with a name no earlier node has, or is listed as skipped with a reason. After the
 * last entry, finish cuts the nodes to the limit, removes the secrets of those cut and hands over
 * the result. The order of the entries matters, since it decides which of two equal names gets a
 * number and which nodes survive the cut.
 */
#include "app/subscriptions/SubscriptionImport.h"

#include "shared/protocols/vless/V2RayUserID.h"

#include <algorithm>
#include <array>

namespace muvelo {

namespace {

using ImportProblem = ProxyDraft::Problem::Case;

// The result is a view into `text`, which has to outlive it. Line breaks and other white space
// stay.
std::string_view trimmedSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

SubscriptionSkippedNode refusedCandidate(const SubscriptionCandidate& candidate, ProxyType type, std::string text) {
    return SubscriptionSkippedNode{candidate.name, std::string(displayName(type)),
                                   SubscriptionSkipReason{SubscriptionSkipReason::Kind::invalid, std::move(text)}};
}

// The server name a Trojan, VMess or VLESS entry left unset comes from its transport's Host: that is
// the name the provider's front answers to.
void takeServerNameFromTransportHost(ProxyDraft& draft) {
    if (draft.kind != ProxyDraft::Kind::proxy) return;
    if (draft.type != ProxyType::trojan && draft.type != ProxyType::vmess && draft.type != ProxyType::vless) return;
    // A server name that is already set wins over the transport's Host.
    if (!draft.usesOrdinaryTLS() || draft.tls.serverName) return;
    if (!draft.stream.host || draft.stream.host->empty()) return;
    draft.tls.serverName = *draft.stream.host;
}

void listSkipped(SubscriptionImportResult& result, std::int64_t& notListed, SubscriptionSkippedNode skipped) {
    // Once the list is full, further entries are only counted. The texts below are cut because
    // they can come from the provider and would otherwise have no bound in the result.
    if (result.skipped.size() >= SubscriptionImport::skippedLimit) {
        ++notListed;
        return;
    }
    if (skipped.name) skipped.name = SubscriptionImport::boundedText(std::move(*skipped.name));
    if (skipped.type) skipped.type = SubscriptionImport::boundedText(std::move(*skipped.type));
    skipped.reason.value = SubscriptionImport::boundedText(std::move(skipped.reason.value));
    result.skipped.push_back(std::move(skipped));
}

} // namespace

std::string SubscriptionImport::boundedText(std::string text) {
    if (text.size() <= textLimit) return text;
    // `text[end]` exists because the text is longer than the limit. If a two-byte character sits
    // at textLimit - 1 and textLimit, the byte at `end` is its second one, so `end` steps back
    // once and the character is left out whole.
    std::size_t end = textLimit;
    // Back to the first byte of a UTF-8 sequence, so no character is cut in two.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

std::string SubscriptionImport::candidateName(const std::optional<std::string>& name, std::string_view host, std::int64_t port) {
    if (name) {
        const std::string_view trimmed = trimmedSpacesAndTabs(*name);
        // A name of nothing but spaces and tabs counts as no name and falls through to host and
        // port.
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // As the node's host is kept: a name made of the host as the link spelled it ("%20host") would
    // differ from the node it names.
    host = trimmedSpacesAndTabs(host);
    // A colon in the host means IPv6, and without brackets its end could not be told from the
    // port: "::1" and 443 give "[::1]:443".
    const bool bracketed = host.find(':') != std::string_view::npos;
    return (bracketed ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

std::string SubscriptionImport::skipText(const ProxyDraft::Problem& problem) {
    using C = ImportProblem;
    const std::string& t = problem.text;
    // There is no default case, so a compiler that warns about unhandled enum values can point out
    // a newly added problem. A value without a case gets the general text after the switch.
    switch (problem.kind) {
    case C::invalidRoutes: return "private network routes: " + t;
    case C::malformedInterfaceName: return "interface name " + t;
    case C::malformedTLSName: return "TLS name " + t;
    case C::malformedFingerprint: return "certificate pin is not a SHA-256";
    case C::malformedALPN: return "ALPN " + t;
    case C::invalidShadowsocksKey:
        // Gives the expected length and the method, not the key itself. For
        // 2022-blake3-aes-128-gcm, which takes 16 bytes, the text starts "not a 16-byte key for".
        return "not a " + std::to_string(problem.method.keySize()) + "-byte key for " + std::string(problem.method.rawValue());
    case C::malformedStreamPath: return "path " + t;
    case C::malformedStreamHeader: return "header " + t;
    case C::earlyDataOutOfRange: return "early data " + std::to_string(problem.number);
    case C::malformedPorts: return "ports " + t;
    case C::malformedHopInterval: return "hop interval " + t;
    case C::downloadBandwidthOutOfRange: return "download bandwidth " + std::to_string(problem.number) + " Mbps";
    case C::malformedGRPCServiceName: return "gRPC service name " + t;
    case C::refusedHTTP2Header: return "request header " + t + " is not allowed";
    case C::malformedShadowTLSServerName: return "ShadowTLS host " + t;
    case C::malformedObfsHost: return "obfs-host " + t;
    case C::malformedObfsURI: return "obfs-uri " + t;
    case C::sshHostKeyMalformed: return "host key " + t;
    case C::sshHostKeyUnsupportedType: return "host key type " + t;
    case C::emptyName: return "no name";
    case C::emptyHost: return "no server";
    case C::portOutOfRange: return "port out of range";
    case C::interfaceOnLoopback: return "interface for a loopback server";
    case C::interfaceRequired: return "no interface";
    case C::passwordRequired: return "no password";
    case C::serverNameOmittedForNamedHost: return "no SNI for a named server";
    case C::invalidUserID: return "user ID is not a UUID";
    case C::udpUnavailable: return "UDP with the zero cipher";
    case C::obfuscationPasswordTooShort: return "obfuscation password under 4 bytes";
    case C::geckoPacketSizes: return "Gecko packet sizes";
    case C::invalidTUICUserID: return "UUID is not a UUID";
    case C::invalidRealityPublicKey: return "REALITY public key is not 32 bytes";
    case C::invalidRealityShortID: return "REALITY short ID is not hex";
    case C::realityTransportUnsupported: return "REALITY over a WebSocket, HTTP upgrade or HTTP obfuscation";
    case C::grpcNeedsTLS: return "gRPC without TLS or REALITY";
    case C::httpObfuscationUnsupported: return "HTTP header obfuscation on Trojan";
    case C::visionUnsupportedStream: return "Vision over neither REALITY nor TLS, on TCP, nor VLESS Encryption";
    case C::malformedVLESSEncryption: return "VLESS encryption is neither none nor an mlkem768x25519plus setting";
    case C::malformedXHTTPSettings: return "XHTTP extra settings are not ones Muvelo reads, or download from another server";
    case C::malformedAnyTLSClient: return "client name (client-metadata) is not printable ASCII on one line";
    case C::http2MaxStreamsOutOfRange: return "max-streams out of range";
    case C::malformedHTTP2Headers: return "request headers are not Name: value lines";
    case C::usernameRequired: return "no user name";
    case C::shadowTLSServerNameRequired: return "ShadowTLS without a host";
    case C::shadowTLSPasswordRequired: return "ShadowTLS without a password";
    case C::udpPortOutOfRange: return "UDP port 0";
    case C::obfsWithShadowTLS: return "simple-obfs with ShadowTLS";
    case C::sshCredentialsMissing: return "SSH without a password or a private key";
    case C::sshPrivateKeyUnreadable: return "private key not readable";
    case C::sshPrivateKeyUnsupportedKind: return "private key of an unsupported kind";
    case C::sshPrivateKeyNeedsPassphrase: return "private key needs its passphrase";
    case C::sshPrivateKeyWrongPassphrase: return "private key passphrase is wrong";
    case C::privateKeyEncryptionUnsupported: return "private key encrypted in an unsupported way";
    case C::sshHostKeyIsPrivateKey: return "a private key where the host key goes";
    case C::clientCertificateUnreadable: return "client certificate not readable";
    case C::clientCertificateKeyMissing: return "client certificate without its private key";
    case C::clientKeyUnsupportedKind: return "client certificate key of an unsupported kind";
    case C::clientKeyEncryptionUnsupported: return "client certificate key encrypted in a way Muvelo does not open";
    case C::clientKeyDoesNotMatchCertificate: return "client certificate key does not match";
    case C::clientCertificateNeedsAppleTLS: return "client certificate over REALITY or ShadowTLS";
    case C::clientCertificatePKCS12NeedsMacOS15: return "PKCS#12 client certificate before macOS 15";
    case C::clientCertificateNeedsPassword: return "client certificate needs its password";
    case C::clientCertificateWrongPassword: return "client certificate password is wrong";
    }
    return "the entry";
}

SubscriptionImport::Checked SubscriptionImport::check(const SubscriptionCandidate& candidate) {
    // Works on a copy, so the candidate keeps its name and secret for the refusal text here and
    // for Importer::add afterwards.
    ProxyDraft draft = candidate.draft;
    draft.name = candidate.name;
    draft.supportsUDP.reset();  // the node carries what the entry stated instead
    // Has to run before validate, which would otherwise judge the draft without the name taken
    // from the Host.
    takeServerNameFromTransportHost(draft);
    if (auto problem = draft.validate()) return refusedCandidate(candidate, draft.type, skipText(*problem));
    // From here on the normalized draft is the one that counts: the secret is checked against its
    // type, and the node is filled from it.
    const ProxyDraft normal = draft.normalized();
    const bool isProxy = normal.kind == ProxyDraft::Kind::proxy;
    const bool usesUserID = normal.type == ProxyType::vmess || normal.type == ProxyType::vless;
    // An empty secret is treated as none, here and where Importer::add stores it.
    const bool hasSecret = candidate.secret && !candidate.secret->empty();
    // validate was given only the draft, and the secret travels beside it in the candidate, so its
    // presence and form are checked separately from here on.
    if (normal.needsPassword() && !hasSecret) return refusedCandidate(candidate, normal.type, usesUserID ? "no user ID" : "no password");
    if (isProxy && hasSecret) {
        if (usesUserID) {
            if (!V2RayUserID::fromText(*candidate.secret)) return refusedCandidate(candidate, normal.type, "user ID is not a UUID");
        } else if (!normal.acceptsShadowsocksKey(candidate.secret)) {
            return refusedCandidate(candidate, normal.type, skipText(ProxyDraft::Problem::shadowsocksKey(normal.shadowsocks.method)));
        }
    }
    // The node does not carry the secret; Importer::add files that under the node's final name.
    SubscriptionNode node;
    node.name = normal.name;
    node.type = normal.type;
    node.host = std::string(trimmedSpacesAndTabs(normal.host));
    node.port = normal.port;
    if (normal.username && !normal.username->empty()) node.username = normal.username;
    node.statedUDP = candidate.statedUDP;
    node.tls = normal.tls;
    node.shadowsocks = normal.shadowsocksOptions();
    node.vmess = normal.vmessSecurityOption();
    node.stream = normal.storedStreamOptions();
    node.packetEncoding = normal.packetEncodingToStore();
    node.hysteria2 = normal.hysteria2Options();
    node.tuic = normal.tuicOptions();
    node.vless = normal.vlessOptions();
    node.anytls = normal.anytlsOptions();
    return node;
}

// The first holder of a name keeps it and later ones get a number from 2 up. With "HK", "HK 2" and
// "HK" arriving in turn, the third finds "HK 2" taken and becomes "HK 3".
std::string SubscriptionImport::uniqueName(const std::string& name, NameRegistry& registry) {
    if (registry.taken.insert(name).second) return name;
    auto [counter, fresh] = registry.next.try_emplace(name, 2);
    std::int64_t n = counter->second;
    std::string numbered = name + " " + std::to_string(n);
    while (registry.taken.contains(numbered)) numbered = name + " " + std::to_string(++n);
    // Remembers where to go on, so that many nodes with one name do not each try the numbers from
    // 2 again.
    counter->second = n + 1;
    // A numbered name is taken like any other: an entry that arrives later and is itself called
    // "HK 2" becomes "HK 2 2".
    registry.taken.insert(numbered);
    return numbered;
}

std::vector<SubscriptionNode> SubscriptionImport::keepNodes(std::vector<SubscriptionNode> nodes,
                                                            const std::optional<SubscriptionNameFilter>& include,
                                                            const std::optional<SubscriptionNameFilter>& exclude) {
    // Within the limit the filters have no say and nodes they would hide are kept too; they only
    // decide who goes first when places run short.
    if (nodes.size() <= nodeLimit) return nodes;
    // An include filter that does not compile matches nothing; an exclude one excludes nothing.
    const auto matches = [&](const std::string& name) {
        // Without filters every node matches, so the first nodeLimit nodes are the ones kept.
        if (include && !include->findsMatch(name)) return false;
        if (exclude && !exclude->isInvalid() && exclude->findsMatch(name)) return false;
        return true;
    };
    std::vector<bool> matching(nodes.size());
    std::size_t matchCount = 0;
    // Settled for all nodes before any is moved, because the second loop moves nodes out and needs
    // the total of matches to share out the places.
    for (std::size_t i = 0; i < nodes.size(); ++i) matchCount += (matching[i] = matches(nodes[i].name)) ? 1 : 0;
    // Matching nodes get places first and the others share what is left. If the limit were 5, 8
    // nodes with 3 matches would keep those 3 and the first 2 others; with 6 matches, the first 5
    // of them and no others.
    const std::size_t matchingRoom = std::min(matchCount, nodeLimit);
    const std::size_t otherRoom = nodeLimit - matchingRoom;
    std::size_t keptMatching = 0, keptOther = 0;
    std::vector<SubscriptionNode> kept;
    kept.reserve(nodeLimit);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // One pass over the list in its own order, so the kept nodes stay in the order they came,
        // matching and other ones mixed.
        if (matching[i] ? keptMatching < matchingRoom : keptOther < otherRoom) {
            ++(matching[i] ? keptMatching : keptOther);
            kept.push_back(std::move(nodes[i]));
        }
    }
    return kept;
}

// A hint to be given before the first add. It sets no limit: add goes on past it, importEntries
// does without it, and the cut to nodeLimit comes in finish.
void SubscriptionImport::Importer::expect(std::size_t entries) {
    // A vector that doubles holds its old and its new nodes at once; past the limit a body is rare.
    nodes_.reserve(std::min(entries, nodeLimit));
}

void SubscriptionImport::Importer::add(SubscriptionEntry entry) {
    if (auto* skipped = std::get_if<SubscriptionSkippedNode>(&entry)) {
        listSkipped(result_, skippedNotListed_, std::move(*skipped));
        return;
    }
    auto& candidate = std::get<SubscriptionCandidate>(entry);
    // Cut before the check, so that the node and a refusal both carry the bounded name.
    candidate.name = boundedText(std::move(candidate.name));
    Checked checked = check(candidate);
    if (auto* refused = std::get_if<SubscriptionSkippedNode>(&checked)) {
        listSkipped(result_, skippedNotListed_, std::move(*refused));
        return;
    }
    auto& node = std::get<SubscriptionNode>(checked);
    // Named only after the check passed, so a refused entry does not use up a name and push a
    // number onto a good one.
    node.name = uniqueName(node.name, registry_);
    // Needs the unique name: under the stated one, the second of two "HK" nodes would overwrite
    // the secret of the first. It also has to come before the node is moved away.
    if (candidate.secret && !candidate.secret->empty()) result_.secrets[node.name] = *candidate.secret;
    nodes_.push_back(std::move(node));
}

SubscriptionImportResult SubscriptionImport::Importer::finish(const std::optional<SubscriptionNameFilter>& include,
                                                              const std::optional<SubscriptionNameFilter>& exclude) && {
    SubscriptionImportResult result = std::move(result_);
    // Taken before the move below, as the count of nodes left out is worked out from it.
    const std::size_t usable = nodes_.size();
    result.nodes = keepNodes(std::move(nodes_), include, exclude);
    if (result.nodes.size() < usable) {
        std::unordered_set<std::string> keptNames;
        for (const auto& node : result.nodes) keptNames.insert(node.name);
        // Without this the result would hold secrets for nodes that are not in it. The names are
        // unique, so a name tells exactly which node a secret belongs to.
        std::erase_if(result.secrets, [&](const auto& secret) { return !keptNames.contains(secret.first); });
        result.nodesNotKept = static_cast<std::int64_t>(usable - result.nodes.size());
    }
    // Left unset when every skipped entry found a place in the list.
    if (skippedNotListed_ > 0) result.skippedNotListed = skippedNotListed_;
    return result;
}

SubscriptionImportResult SubscriptionImport::importEntries(std::vector<SubscriptionEntry> entries,
                                                           const std::optional<SubscriptionNameFilter>& include,
                                                           const std::optional<SubscriptionNameFilter>& exclude) {
    Importer importer;
    for (SubscriptionEntry& entry : entries) importer.add(std::move(entry));
    return std::move(importer).finish(include, exclude);
}

std::variant<SubscriptionImportResult, SubscriptionFormat::Failure> SubscriptionImport::importBody(
    const Bytes& body, const std::optional<SubscriptionNameFilter>& include, const std::optional<SubscriptionNameFilter>& exclude) {
    Importer importer;
    const auto add = [&importer](SubscriptionEntry entry) { importer.add(std::move(entry)); };
    const auto expect = [&importer](std::size_t entries) { importer.expect(entries); };
    // detect calls `expect` before the first `add`, while the node list is still empty. On a
    // failure the importer goes away with whatever it had taken in, so a body that breaks off at
    // too many links yields no partial result.
    if (auto failure = SubscriptionFormat::detect(body, add, expect)) {
        return *failure;
    }
    return std::move(importer).finish(include, exclude);
}

} // namespace muvelo
