#include "shared/protocols/ssh/SSHMessage.h"

#include <type_traits>

namespace muvelo {

namespace {

using Message = SSHMessage;

// Rest-of-payload bodies are written without a length; the others as strings.
constexpr bool isRestBody(uint8_t number) { return number == 81; }

void appendBytes(Bytes& out, SSHByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

struct Encoder {
    Bytes& out;

    template <uint8_t N> void operator()(const SSHEmptyBody<N>&) const { out.push_back(N); }
    template <uint8_t N> void operator()(const SSHDataBody<N>& body) const {
        out.push_back(N);
        if (isRestBody(N)) appendBytes(out, body.data);
        else sshAppendString(out, SSHByteView(body.data));
    }
    template <uint8_t N> void operator()(const SSHTextBody<N>& body) const {
        out.push_back(N);
        sshAppendString(out, body.text);
        if (N == 53 || N == 60) sshAppendString(out, std::string_view());
    }
    template <uint8_t N> void operator()(const SSHChannelBody<N>& body) const {
        out.push_back(N);
        sshAppendUInt32(out, body.recipientChannel);
    }
    void operator()(const Message::Disconnect& m) const {
        out.push_back(1);
        sshAppendUInt32(out, m.reason.rawValue);
        sshAppendString(out, m.description);
        sshAppendString(out, std::string_view());
    }
    void operator()(const Message::Unimplemented& m) const {
        out.push_back(3);
        sshAppendUInt32(out, m.sequenceNumber);
    }
    void operator()(const Message::Debug& m) const {
        out.push_back(4);
        sshAppendBoolean(out, m.alwaysDisplay);
        sshAppendString(out, m.message);
        sshAppendString(out, std::string_view());
    }
    void operator()(const Message::ExtInfo& m) const {
        out.push_back(7);
        sshAppendUInt32(out, static_cast<uint32_t>(m.extensions.size()));
        for (const auto& e : m.extensions) {
            sshAppendString(out, e.name);
            sshAppendString(out, SSHByteView(e.value));
        }
    }
    void operator()(const SSHKexInit& m) const { m.append(out); }
    void operator()(const SSHKeyExchangeReply& m) const {
        out.push_back(31);
        sshAppendString(out, SSHByteView(m.hostKey));
        sshAppendString(out, SSHByteView(m.serverPublic));
        sshAppendString(out, SSHByteView(m.signature));
    }
    void operator()(const SSHUserAuthRequest& m) const {
        out.push_back(50);
        sshAppendString(out, m.user);
        sshAppendString(out, m.service);
        std::visit(*this, m.method);
    }
    void operator()(const SSHUserAuthRequest::Password& m) const {
        sshAppendString(out, std::string_view("password"));
        sshAppendBoolean(out, false);
        sshAppendString(out, m.password.value);
    }
    void operator()(const SSHUserAuthRequest::PublicKey& m) const {
        sshAppendString(out, std::string_view("publickey"));
        sshAppendBoolean(out, m.signature.has_value());
        sshAppendString(out, m.algorithm);
        sshAppendString(out, SSHByteView(m.publicKey));
        if (m.signature) sshAppendString(out, SSHByteView(*m.signature));
    }
    void operator()(const SSHUserAuthRequest::KeyboardInteractive& m) const {
        sshAppendString(out, std::string_view("keyboard-interactive"));
        sshAppendString(out, std::string_view());
        sshAppendString(out, m.submethods);
    }
    void operator()(const SSHUserAuthRequest::Other& m) const {
        sshAppendString(out, m.name);
        appendBytes(out, m.data);
    }
    void operator()(const SSHUserAuthRequest::None&) const { sshAppendString(out, std::string_view("none")); }
    void operator()(const Message::UserAuthFailure& m) const {
        out.push_back(51);
        sshAppendNameList(out, m.methods);
        sshAppendBoolean(out, m.partialSuccess);
    }
    void operator()(const SSHInfoRequest& m) const {
        out.push_back(60);
        sshAppendString(out, m.name);
        sshAppendString(out, m.instruction);
        sshAppendString(out, std::string_view());
        sshAppendUInt32(out, static_cast<uint32_t>(m.prompts.size()));
        for (const auto& p : m.prompts) {
            sshAppendString(out, p.text);
            sshAppendBoolean(out, p.echo);
        }
    }
    void operator()(const Message::UserAuthInfoResponse& m) const {
        out.push_back(61);
        sshAppendUInt32(out, static_cast<uint32_t>(m.responses.size()));
        for (const auto& r : m.responses) sshAppendString(out, r.value);
    }
    void operator()(const Message::GlobalRequest& m) const {
        out.push_back(80);
        sshAppendString(out, m.name);
        sshAppendBoolean(out, m.wantReply);
        appendBytes(out, m.data);
    }
    void operator()(const SSHChannelOpen& m) const {
        out.push_back(90);
        if (const auto* direct = std::get_if<SSHChannelOpen::DirectTCPIP>(&m.kind)) {
            sshAppendString(out, std::string_view("direct-tcpip"));
            sshAppendUInt32(out, m.senderChannel);
            sshAppendUInt32(out, m.initialWindowSize);
            sshAppendUInt32(out, m.maximumPacketSize);
            sshAppendString(out, direct->host);
            sshAppendUInt32(out, direct->port);
            sshAppendString(out, direct->originatorAddress);
            sshAppendUInt32(out, direct->originatorPort);
        } else {
            const auto& other = std::get<SSHChannelOpen::Other>(m.kind);
            sshAppendString(out, other.type);
            sshAppendUInt32(out, m.senderChannel);
            sshAppendUInt32(out, m.initialWindowSize);
            sshAppendUInt32(out, m.maximumPacketSize);
            appendBytes(out, other.data);
        }
    }
    void operator()(const SSHChannelOpenConfirmation& m) const {
        out.push_back(91);
        sshAppendUInt32(out, m.recipientChannel);
        sshAppendUInt32(out, m.senderChannel);
        sshAppendUInt32(out, m.initialWindowSize);
        sshAppendUInt32(out, m.maximumPacketSize);
        appendBytes(out, m.data);
    }
    void operator()(const Message::ChannelOpenFailure& m) const {
        out.push_back(92);
        sshAppendUInt32(out, m.recipientChannel);
        sshAppendUInt32(out, m.reason.rawValue);
        sshAppendString(out, m.description);
        sshAppendString(out, std::string_view());
    }
    void operator()(const Message::ChannelWindowAdjust& m) const {
        out.push_back(93);
        sshAppendUInt32(out, m.recipientChannel);
        sshAppendUInt32(out, m.bytes);
    }
    void operator()(const Message::ChannelData& m) const {
        out.push_back(94);
        sshAppendUInt32(out, m.recipientChannel);
        sshAppendString(out, SSHByteView(m.data));
    }
    void operator()(const Message::ChannelExtendedData& m) const {
        out.push_back(95);
        sshAppendUInt32(out, m.recipientChannel);
        sshAppendUInt32(out, m.type);
        sshAppendString(out, SSHByteView(m.data));
    }
    void operator()(const Message::ChannelRequest& m) const {
        out.push_back(98);
        sshAppendUInt32(out, m.recipientChannel);
        sshAppendString(out, m.type);
        sshAppendBoolean(out, m.wantReply);
        appendBytes(out, m.data);
    }
    void operator()(const Message::Unknown& m) const { appendBytes(out, m.payload); }
};

// The optional language tag after a field: nothing left, or one whole string.
bool readOptionalLanguage(SSHWireReader& r) { return r.atEnd() || r.readString().has_value(); }

Bytes copy(SSHByteView view) { return Bytes(view.begin(), view.end()); }

std::optional<SSHUserAuthRequest::Method> readMethod(SSHWireReader& r, const std::string& name) {
    using Request = SSHUserAuthRequest;
    if (name == "password") {
        SSHWireReader probe = r;
        auto changing = probe.readBoolean();
        auto password = changing && !*changing ? probe.readStrictText() : std::nullopt;
        if (password) {
            r = probe;
            return Request::Password{SSHSecretText{std::move(*password)}};
        }
        return Request::Other{name, copy(r.readRest())};
    }
    if (name == "publickey") {
        auto hasSignature = r.readBoolean();
        if (!hasSignature) return std::nullopt;
        auto algorithm = r.readStrictText();
        auto blob = algorithm ? r.readString() : std::nullopt;
        if (!blob) return std::nullopt;
        Request::PublicKey key{std::move(*algorithm), copy(*blob), std::nullopt};
        if (*hasSignature) {
            auto signature = r.readString();
            if (!signature) return std::nullopt;
            key.signature = copy(*signature);
        }
        return key;
    }
    if (name == "keyboard-interactive") {
        if (!r.readString()) return std::nullopt;
        auto submethods = r.readStrictText();
        if (!submethods) return std::nullopt;
        return Request::KeyboardInteractive{std::move(*submethods)};
    }
    if (name == "none") return Request::None{};
    return Request::Other{name, copy(r.readRest())};
}

std::optional<SSHKexInit> readKexInit(SSHWireReader& r) {
    SSHKexInit kex;
    auto cookie = r.readBytes(16);
    if (!cookie) return std::nullopt;
    kex.cookie = copy(*cookie);
    for (auto* list : {&kex.kexAlgorithms, &kex.hostKeyAlgorithms, &kex.ciphersClientToServer, &kex.ciphersServerToClient,
                       &kex.macsClientToServer, &kex.macsServerToClient, &kex.compressionClientToServer,
                       &kex.compressionServerToClient, &kex.languagesClientToServer, &kex.languagesServerToClient}) {
        auto names = r.readNameList();
        if (!names) return std::nullopt;
        *list = std::move(*names);
    }
    auto follows = r.readBoolean();
    if (!follows || !r.readUInt32()) return std::nullopt;
    kex.firstKexPacketFollows = *follows;
    return kex;
}

// The body after the number; nothing when a field does not read.
std::optional<SSHMessage::Value> readBody(uint8_t number, SSHWireReader& r, bool expectingInfoRequest) {
    switch (number) {
    case 1: {
        auto reason = r.readUInt32();
        auto description = reason ? r.readRepairedText() : std::nullopt;
        if (!description || !readOptionalLanguage(r)) return std::nullopt;
        return Message::Disconnect{{*reason}, std::move(*description)};
    }
    case 2: case 30: case 192: case 193: {
        auto data = r.readString();
        if (!data) return std::nullopt;
        if (number == 2) return Message::Ignore{copy(*data)};
        if (number == 30) return Message::KeyExchangeInit{copy(*data)};
        if (number == 192) return Message::Ping{copy(*data)};
        return Message::Pong{copy(*data)};
    }
    case 3: {
        auto sequence = r.readUInt32();
        if (!sequence) return std::nullopt;
        return Message::Unimplemented{*sequence};
    }
    case 4: {
        auto always = r.readBoolean();
        auto message = always ? r.readRepairedText() : std::nullopt;
        if (!message || !readOptionalLanguage(r)) return std::nullopt;
        return Message::Debug{*always, std::move(*message)};
    }
    case 5: case 6: {
        auto name = r.readStrictText();
        if (!name) return std::nullopt;
        if (number == 5) return Message::ServiceRequest{std::move(*name)};
        return Message::ServiceAccept{std::move(*name)};
    }
    case 7: {
        auto count = r.readUInt32();
        if (!count) return std::nullopt;
        Message::ExtInfo info;
        // Each entry takes at least 8 bytes: a hostile count cannot make the list reserve memory.
        for (uint32_t i = 0; i < *count; ++i) {
            auto name = r.readStrictText();
            auto value = name ? r.readString() : std::nullopt;
            if (!value) return std::nullopt;
            info.extensions.push_back({std::move(*name), copy(*value)});
        }
        return info;
    }
    case 20: {
        auto kex = readKexInit(r);
        if (!kex) return std::nullopt;
        return std::move(*kex);
    }
    case 21: return Message::NewKeys{};
    case 31: {
        auto hostKey = r.readString();
        auto serverPublic = hostKey ? r.readString() : std::nullopt;
        auto signature = serverPublic ? r.readString() : std::nullopt;
        if (!signature) return std::nullopt;
        return SSHKeyExchangeReply{copy(*hostKey), copy(*serverPublic), copy(*signature)};
    }
    case 50: {
        auto user = r.readStrictText();
        auto service = user ? r.readStrictText() : std::nullopt;
        auto name = service ? r.readStrictText() : std::nullopt;
        if (!name) return std::nullopt;
        auto method = readMethod(r, *name);
        if (!method) return std::nullopt;
        return SSHUserAuthRequest{std::move(*user), std::move(*service), std::move(*method)};
    }
    case 51: {
        auto methods = r.readNameList();
        auto partial = methods ? r.readBoolean() : std::nullopt;
        if (!partial) return std::nullopt;
        return Message::UserAuthFailure{std::move(*methods), *partial};
    }
    case 52: return Message::UserAuthSuccess{};
    case 53: {
        auto text = r.readRepairedText();
        if (!text || !readOptionalLanguage(r)) return std::nullopt;
        return Message::UserAuthBanner{std::move(*text)};
    }
    case 60: {
        if (!expectingInfoRequest) {
            auto prompt = r.readRepairedText();
            if (!prompt || !readOptionalLanguage(r)) return std::nullopt;
            return Message::UserAuthPasswordChangeRequest{std::move(*prompt)};
        }
        auto name = r.readRepairedText();
        auto instruction = name ? r.readRepairedText() : std::nullopt;
        if (!instruction || !r.readString()) return std::nullopt;
        auto count = r.readUInt32();
        if (!count) return std::nullopt;
        SSHInfoRequest request{std::move(*name), std::move(*instruction), {}};
        for (uint32_t i = 0; i < *count; ++i) {
            auto text = r.readRepairedText();
            auto echo = text ? r.readBoolean() : std::nullopt;
            if (!echo) return std::nullopt;
            request.prompts.push_back({std::move(*text), *echo});
        }
        return request;
    }
    case 61: {
        auto count = r.readUInt32();
        if (!count) return std::nullopt;
        Message::UserAuthInfoResponse response;
        for (uint32_t i = 0; i < *count; ++i) {
            auto text = r.readStrictText();
            if (!text) return std::nullopt;
            response.responses.push_back({std::move(*text)});
        }
        return response;
    }
    case 80: {
        auto name = r.readStrictText();
        auto wantReply = name ? r.readBoolean() : std::nullopt;
        if (!wantReply) return std::nullopt;
        return Message::GlobalRequest{std::move(*name), *wantReply, copy(r.readRest())};
    }
    case 81: return Message::RequestSuccess{copy(r.readRest())};
    case 82: return Message::RequestFailure{};
    case 90: {
        auto type = r.readStrictText();
        auto sender = type ? r.readUInt32() : std::nullopt;
        auto window = sender ? r.readUInt32() : std::nullopt;
        auto maximum = window ? r.readUInt32() : std::nullopt;
        if (!maximum) return std::nullopt;
        SSHChannelOpen open{SSHChannelOpen::Other{}, *sender, *window, *maximum};
        if (*type == "direct-tcpip") {
            auto host = r.readStrictText();
            auto port = host ? r.readUInt32() : std::nullopt;
            auto originator = port ? r.readStrictText() : std::nullopt;
            auto originatorPort = originator ? r.readUInt32() : std::nullopt;
            if (!originatorPort) return std::nullopt;
            open.kind = SSHChannelOpen::DirectTCPIP{std::move(*host), *port, std::move(*originator), *originatorPort};
        } else {
            open.kind = SSHChannelOpen::Other{std::move(*type), copy(r.readRest())};
        }
        return open;
    }
    case 91: {
        SSHChannelOpenConfirmation confirmation;
        for (auto* field : {&confirmation.recipientChannel, &confirmation.senderChannel, &confirmation.initialWindowSize,
                            &confirmation.maximumPacketSize}) {
            auto value = r.readUInt32();
            if (!value) return std::nullopt;
            *field = *value;
        }
        confirmation.data = copy(r.readRest());
        return confirmation;
    }
    case 92: {
        auto recipient = r.readUInt32();
        auto reason = recipient ? r.readUInt32() : std::nullopt;
        auto description = reason ? r.readRepairedText() : std::nullopt;
        if (!description || !readOptionalLanguage(r)) return std::nullopt;
        return Message::ChannelOpenFailure{*recipient, {*reason}, std::move(*description)};
    }
    case 93: {
        auto recipient = r.readUInt32();
        auto bytes = recipient ? r.readUInt32() : std::nullopt;
        if (!bytes) return std::nullopt;
        return Message::ChannelWindowAdjust{*recipient, *bytes};
    }
    case 94: {
        auto recipient = r.readUInt32();
        auto data = recipient ? r.readString() : std::nullopt;
        if (!data) return std::nullopt;
        return Message::ChannelData{*recipient, copy(*data)};
    }
    case 95: {
        auto recipient = r.readUInt32();
        auto type = recipient ? r.readUInt32() : std::nullopt;
        auto data = type ? r.readString() : std::nullopt;
        if (!data) return std::nullopt;
        return Message::ChannelExtendedData{*recipient, *type, copy(*data)};
    }
    case 96: case 97: case 99: case 100: {
        auto recipient = r.readUInt32();
        if (!recipient) return std::nullopt;
        if (number == 96) return Message::ChannelEOF{*recipient};
        if (number == 97) return Message::ChannelClose{*recipient};
        if (number == 99) return Message::ChannelSuccess{*recipient};
        return Message::ChannelFailure{*recipient};
    }
    case 98: {
        auto recipient = r.readUInt32();
        auto type = recipient ? r.readStrictText() : std::nullopt;
        auto wantReply = type ? r.readBoolean() : std::nullopt;
        if (!wantReply) return std::nullopt;
        return Message::ChannelRequest{*recipient, std::move(*type), *wantReply, copy(r.readRest())};
    }
    default: return std::nullopt;
    }
}

} // namespace

std::string SSHSecretText::description() const { return "SSHSecretText(" + std::to_string(value.size()) + " bytes)"; }

std::optional<std::vector<std::string>> SSHExtension::serverSignatureAlgorithms(
    const std::vector<SSHExtension>& extensions) {
    for (auto it = extensions.rbegin(); it != extensions.rend(); ++it) {
        if (it->name != "server-sig-algs") continue;
        const auto text = sshRepairedUTF8(it->value);
        std::vector<std::string> names;
        std::size_t from = 0;
        while (from <= text.size()) {
            auto comma = text.find(',', from);
            if (comma == std::string::npos) comma = text.size();
            if (comma > from) names.push_back(text.substr(from, comma - from));
            from = comma + 1;
        }
        return names;
    }
    return std::nullopt;
}

void SSHKexInit::append(Bytes& out) const {
    out.push_back(20);
    // The cookie is always 16 bytes on the wire, whatever the value holds.
    for (std::size_t i = 0; i < 16; ++i) out.push_back(i < cookie.size() ? cookie[i] : 0);
    for (const auto* list : {&kexAlgorithms, &hostKeyAlgorithms, &ciphersClientToServer, &ciphersServerToClient,
                             &macsClientToServer, &macsServerToClient, &compressionClientToServer,
                             &compressionServerToClient, &languagesClientToServer, &languagesServerToClient}) {
        sshAppendNameList(out, *list);
    }
    sshAppendBoolean(out, firstKexPacketFollows);
    sshAppendUInt32(out, 0);
}

Bytes SSHMessage::encoded() const {
    Bytes out;
    std::visit(Encoder{out}, value);
    return out;
}

std::optional<SSHMessage> SSHMessage::decode(SSHByteView payload, bool expectingInfoRequest) {
    if (payload.empty()) return std::nullopt;
    const uint8_t number = payload[0];
    if (!knownNumbers()[number]) return SSHMessage{Unknown{number, copy(payload)}};
    SSHWireReader reader(payload.subspan(1));
    auto body = readBody(number, reader, expectingInfoRequest);
    if (!body || !reader.atEnd()) return std::nullopt;
    return SSHMessage{std::move(*body)};
}

std::optional<SSHMessage> SSHMessage::decodeTaking(Bytes&& payload, bool expectingInfoRequest) {
    constexpr uint8_t channelData = 94;
    constexpr std::size_t head = 9;  // number, recipient channel, data length
    if (payload.size() < head || payload[0] != channelData) return decode(SSHByteView(payload), expectingInfoRequest);
    SSHWireReader reader(SSHByteView(payload).subspan(1));
    const auto recipient = reader.readUInt32();
    const auto count = reader.readUInt32();
    if (!recipient || !count || *count != payload.size() - head) return std::nullopt;
    payload.erase(payload.begin(), payload.begin() + head);
    return SSHMessage{ChannelData{*recipient, std::move(payload)}};
}

const std::array<bool, 256>& SSHMessage::knownNumbers() {
    static const std::array<bool, 256> known = [] {
        std::array<bool, 256> table{};
        for (int n : {1, 2, 3, 4, 5, 6, 7, 20, 21, 30, 31, 50, 51, 52, 53, 60, 61, 80, 81, 82, 90, 91, 92, 93, 94, 95, 96,
                      97, 98, 99, 100, 192, 193}) {
            table[n] = true;
        }
        return table;
    }();
    return known;
}

} // namespace muvelo
