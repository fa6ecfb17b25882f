#include "platform/tls/ClientSession.h"
#include "platform/tls/detail/AddressLiteral.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/tls/IdentityNative.h"
#include "platform/tls/TLS13Error.h"
#include "platform/tls/TLS13Records.h"
#include "platform/tls/TLSStatus.h"
#include "platform/tls/PeerVerification.h"

namespace muvelo::platform::tls {

namespace {

// The verdict on the peer's chain, shared between the session and the verdict callback, which may
// outlive the session. A verdict given while the verify callback is still running is taken there
// directly; a later one wakes the owner through the resumer.
struct VerifyState {
    enum class Answer { none, pending, answered };
    std::mutex mutex;
    Answer answer = Answer::none;
    std::optional<int32_t> status;  // none: accepted
    bool inCallback = false;
    std::function<void()> resumer;

    void resolve(std::optional<int32_t> verdict) {
        std::function<void()> resume;
        {
            std::lock_guard lock(mutex);
            if (answer != Answer::pending) return;
            answer = Answer::answered;
            status = verdict;
            if (!inCallback) {
                resume = std::move(resumer);
                resumer = nullptr;
            }
        }
        if (resume) resume();
    }
};

int implIndex();
int newSessionCallback(SSL* ssl, SSL_SESSION* session);

// Client sessions for resumption, one per key; bounded, the whole cache is dropped when full.
class SessionCache {
public:
    static SessionCache& shared() {
        static SessionCache* cache = new SessionCache();
        return *cache;
    }
    void store(const std::string& key, SSL_SESSION* session) {
        std::lock_guard lock(mutex_);
        if (sessions_.size() >= kCapacity && !sessions_.count(key)) clear();
        auto& slot = sessions_[key];
        if (slot) SSL_SESSION_free(slot);
        slot = session;
    }
    // With a reference of its own (SSL_set_session takes another).
    SSL_SESSION* take(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(key);
        if (it == sessions_.end()) return nullptr;
        SSL_SESSION_up_ref(it->second);
        return it->second;
    }

private:
    static constexpr std::size_t kCapacity = 512;
    void clear() {
        for (auto& [k, s] : sessions_) SSL_SESSION_free(s);
        sessions_.clear();
    }
    std::mutex mutex_;
    std::map<std::string, SSL_SESSION*> sessions_;
};

int certVerifyCallback(X509_STORE_CTX* storeContext, void*);
void infoCallback(const SSL* ssl, int where, int ret);
void keyLogCallback(const SSL* ssl, const char* line);
void messageCallback(int written, int, int contentType, const void* data, std::size_t size, SSL* ssl, void*);

SSL_CTX* sharedContext() {
    static SSL_CTX* context = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(c, certVerifyCallback, nullptr);
        SSL_CTX_set_info_callback(c, infoCallback);
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(c, newSessionCallback);
        SSL_CTX_set_keylog_callback(c, keyLogCallback);
        SSL_CTX_set_msg_callback(c, messageCallback);
        return c;
    }();
    return context;
}

}  // namespace

// A TLS 1.3 session's records once OpenSSL is gone: an idle connection then keeps two traffic keys
// instead of OpenSSL's whole connection state.
struct OwnRecords {
    TLS13RecordReader reader;
    TLS13RecordWriter writer;
    TLSBytes handshake;  // a post-handshake message not yet whole
    bool updateOwed = false;  // the server asked for our key update
    bool readClosed = false;
    bool writeClosed = false;
    bool resumed = false;
    std::optional<std::string> applicationProtocol;
};

// Who carries the records: OpenSSL during the handshake; after it, OpenSSL until a quiet moment at a
// record boundary (counting the records of each direction, which are the sequence numbers our own
// layer continues with), then our own layer. TLS 1.2 and what our layer cannot take stay on OpenSSL.
enum class RecordCarrier { handshake, openSSLUntilQuiet, openSSL, own };

struct ClientSession::Impl {
    SSL* ssl = nullptr;
    // One BIO both ways: reads take `input`, writes append to `output` (a second BIO would only
    // cost every connection its own object and lock).
    BIO* bio = nullptr;
    // The transport's buffers themselves: records are read from what was fed and written into what
    // is taken, with no memory BIO copying them in between.
    Bytes input;
    std::size_t inputOffset = 0;
    Bytes output;
    Bytes spareOutput;  // an earlier output buffer, written and given back
    std::shared_ptr<const Options> options;
    std::shared_ptr<VerifyState> verify = std::make_shared<VerifyState>();
    std::string verificationName;  // the server name sent, else the host dialled
    std::optional<int32_t> verifyStatus;  // the status of a rejected chain
    int receivedAlert = -1;
    bool closeNotifyReceived = false;
    std::string cacheKey;  // empty: no resumption

    RecordCarrier carrier = RecordCarrier::handshake;
    // From the key log; wiped once the keys are made (or the session stays on OpenSSL).
    platform::crypto::SecureBytes clientTrafficSecret, serverTrafficSecret;
    uint64_t recordsRead = 0, recordsWritten = 0;
    std::size_t readRecordLeft = 0;  // of the record being handed to OpenSSL
    std::size_t writtenRecordLeft = 0;
    uint8_t writtenHeader[TLS13RecordLimits::headerByteCount] = {};
    std::size_t writtenHeaderBytes = 0;
    bool ticketReceived = false, applicationDataReceived = false, keyUpdateSeen = false;
    std::unique_ptr<OwnRecords> own;
    // Plaintext of an opened record, in `input` before `inputOffset`, not yet handed out.
    std::size_t plainBegin = 0, plainEnd = 0;

    // Where the input still needed starts: unread records, or plaintext not yet taken.
    std::size_t inputKeptFrom() const { return plainBegin < plainEnd ? plainBegin : inputOffset; }

    // Counts the records OpenSSL writes after the handshake, whatever pieces they come in.
    void countWritten(const uint8_t* data, std::size_t size) {
        constexpr std::size_t header = TLS13RecordLimits::headerByteCount;
        while (size > 0) {
            if (writtenRecordLeft == 0) {
                std::size_t n = std::min(header - writtenHeaderBytes, size);
                std::memcpy(writtenHeader + writtenHeaderBytes, data, n);
                writtenHeaderBytes += n;
                data += n;
                size -= n;
                if (writtenHeaderBytes < header) return;
                writtenHeaderBytes = 0;
                writtenRecordLeft = (std::size_t(writtenHeader[3]) << 8) | writtenHeader[4];
                ++recordsWritten;
                continue;
            }
            std::size_t n = std::min(writtenRecordLeft, size);
            writtenRecordLeft -= n;
            data += n;
            size -= n;
        }
    }

    ~Impl() {
        if (ssl) SSL_free(ssl);  // frees the BIO
    }
};

namespace {

int implIndex() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int newSessionCallback(SSL* ssl, SSL_SESSION* session) {
    auto* impl = static_cast<ClientSession::Impl*>(SSL_get_ex_data(ssl, implIndex()));
    if (!impl || impl->cacheKey.empty()) return 0;
    SessionCache::shared().store(impl->cacheKey, session);
    return 1;  // the cache keeps the reference
}

// Takes the application traffic secrets of a TLS 1.3 session as OpenSSL derives them; nothing is
// logged or kept beyond the session's own record keys.
void keyLogCallback(const SSL* ssl, const char* line) {
    auto* impl = static_cast<ClientSession::Impl*>(SSL_get_ex_data(ssl, implIndex()));
    if (!impl || impl->carrier != RecordCarrier::handshake) return;
    std::string_view text(line);
    platform::crypto::SecureBytes* slot = nullptr;
    if (text.starts_with("CLIENT_TRAFFIC_SECRET_0 "))
        slot = &impl->clientTrafficSecret;
    else if (text.starts_with("SERVER_TRAFFIC_SECRET_0 "))
        slot = &impl->serverTrafficSecret;
    if (!slot) return;
    std::string_view hex = text.substr(text.rfind(' ') + 1);
    if (hex.size() % 2 != 0 || hex.size() > 128) return;
    platform::crypto::SecureBytes secret(hex.size() / 2);
    if (!hexDecode(hex, secret.data())) return;
    *slot = std::move(secret);
}

// Notes the post-handshake messages that decide whether OpenSSL may hand the records over: a
// ticket (the resumption cache wants one), a key update (which our count could not follow).
void messageCallback(int written, int, int contentType, const void* data, std::size_t size, SSL* ssl, void*) {
    if (contentType != SSL3_RT_HANDSHAKE || size == 0) return;
    auto* impl = static_cast<ClientSession::Impl*>(SSL_get_ex_data(ssl, implIndex()));
    if (!impl) return;
    uint8_t type = *static_cast<const uint8_t*>(data);
    if (type == SSL3_MT_KEY_UPDATE) impl->keyUpdateSeen = true;
    if (type == SSL3_MT_NEWSESSION_TICKET && !written) impl->ticketReceived = true;
}

void infoCallback(const SSL* ssl, int where, int ret) {
    if (!(where & SSL_CB_READ_ALERT)) return;
    auto* impl = static_cast<ClientSession::Impl*>(SSL_get_ex_data(ssl, implIndex()));
    if (!impl) return;
    int level = (ret >> 8) & 0xff;
    int description = ret & 0xff;
    if (level == SSL3_AL_FATAL) {
        if (impl->receivedAlert < 0) impl->receivedAlert = description;
    } else if (description == SSL_AD_CLOSE_NOTIFY) {
        impl->closeNotifyReceived = true;
    }
}

std::vector<Bytes> peerChain(X509_STORE_CTX* storeContext) {
    std::vector<Bytes> chain;
    auto append = [&chain](X509* cert) {
        int length = i2d_X509(cert, nullptr);
        if (length <= 0) return;
        Bytes der(static_cast<std::size_t>(length));
        unsigned char* p = der.data();
        i2d_X509(cert, &p);
        chain.push_back(std::move(der));
    };
    X509* leaf = X509_STORE_CTX_get0_cert(storeContext);
    if (leaf) append(leaf);
    STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(storeContext);
    for (int i = 0; untrusted && i < sk_X509_num(untrusted); ++i) {
        X509* cert = sk_X509_value(untrusted, i);
        if (leaf && X509_cmp(cert, leaf) == 0) continue;
        append(cert);
    }
    return chain;
}

// A verify error of the kind a status stands for, so the alert sent to the peer still says why.
int verifyErrorForStatus(int32_t verdict) {
    switch (verdict) {
        case status::unknownRoot: return X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
        case status::noRootCertificate: return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
        case status::certificateExpired: return X509_V_ERR_CERT_HAS_EXPIRED;
        case status::certificateNotYetValid: return X509_V_ERR_CERT_NOT_YET_VALID;
        case status::hostNameMismatch: return X509_V_ERR_HOSTNAME_MISMATCH;
        case status::certificateMalformed: return X509_V_ERR_APPLICATION_VERIFICATION;
        default: return X509_V_ERR_CERT_REJECTED;
    }
}

// The chain is judged by verifyPeerChain, as for every other TLS stack here; this only carries its
// verdict into the handshake, which waits (retry-verify) while a verify hook has not answered.
int certVerifyCallback(X509_STORE_CTX* storeContext, void*) {
    int sslIndex = SSL_get_ex_data_X509_STORE_CTX_idx();
    SSL* ssl = sslIndex < 0 ? nullptr : static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeContext, sslIndex));
    auto* impl = ssl ? static_cast<ClientSession::Impl*>(SSL_get_ex_data(ssl, implIndex())) : nullptr;
    if (!impl) return 0;

    auto state = impl->verify;
    auto conclude = [&]() -> int {
        // Called with the state locked and answered.
        if (!state->status) return 1;
        impl->verifyStatus = state->status;
        X509_STORE_CTX_set_error(storeContext, verifyErrorForStatus(*state->status));
        return 0;
    };
    {
        std::lock_guard lock(state->mutex);
        switch (state->answer) {
            case VerifyState::Answer::answered:
                return conclude();
            case VerifyState::Answer::pending:
                return SSL_set_retry_verify(ssl);
            case VerifyState::Answer::none:
                state->answer = VerifyState::Answer::pending;
                state->inCallback = true;
                break;
        }
    }
    verifyPeerChain(*impl->options, peerChain(storeContext), impl->verificationName,
                    [state](std::optional<int32_t> verdict) { state->resolve(verdict); });
    std::lock_guard lock(state->mutex);
    state->inCallback = false;
    if (state->answer == VerifyState::Answer::answered) return conclude();
    return SSL_set_retry_verify(ssl);
}

}  // namespace

namespace {

// A source/sink BIO over the session's own input and output buffers.
int sessionBufferRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    auto* impl = static_cast<ClientSession::Impl*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    std::size_t available = impl->input.size() - impl->inputOffset;
    if (impl->carrier == RecordCarrier::openSSLUntilQuiet && impl->readRecordLeft == 0 && available > 0) {
        // Whole records only, so that at every pause OpenSSL holds no part of one and the count of
        // records handed over is the read sequence number.
        constexpr std::size_t header = TLS13RecordLimits::headerByteCount;
        const uint8_t* at = impl->input.data() + impl->inputOffset;
        std::size_t length = available < header ? 0 : (std::size_t(at[3]) << 8) | at[4];
        if (available < header || (length <= TLS13RecordLimits::protectedBody && available < header + length)) {
            available = 0;
        } else {
            impl->readRecordLeft = header + length;
            ++impl->recordsRead;
        }
    }
    if (available == 0) {
        BIO_set_retry_read(bio);
        *read = 0;
        return 0;
    }
    std::size_t n = std::min(size, available);
    if (impl->carrier == RecordCarrier::openSSLUntilQuiet) {
        n = std::min(n, impl->readRecordLeft);
        impl->readRecordLeft -= n;
    }
    std::memcpy(data, impl->input.data() + impl->inputOffset, n);
    impl->inputOffset += n;
    *read = n;
    return 1;
}

int sessionBufferWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    auto* impl = static_cast<ClientSession::Impl*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (impl->carrier == RecordCarrier::openSSLUntilQuiet) impl->countWritten(bytes, size);
    impl->output.insert(impl->output.end(), bytes, bytes + size);
    *written = size;
    return 1;
}

long sessionBufferControl(BIO* bio, int command, long, void*) {
    auto* impl = static_cast<ClientSession::Impl*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING:
            return impl ? static_cast<long>(impl->input.size() - impl->inputOffset) : 0;
        case BIO_CTRL_WPENDING:
            return impl ? static_cast<long>(impl->output.size()) : 0;
        default:
            return 0;
    }
}

int sessionBufferCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* sessionBufferMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "muvelo session buffer");
        BIO_meth_set_read_ex(m, sessionBufferRead);
        BIO_meth_set_write_ex(m, sessionBufferWrite);
        BIO_meth_set_ctrl(m, sessionBufferControl);
        BIO_meth_set_create(m, sessionBufferCreate);
        return m;
    }();
    return method;
}

}  // namespace

std::unique_ptr<ClientSession> ClientSession::make(std::shared_ptr<const Options> options, const std::string& host,
                                                   uint16_t port, const std::optional<std::string>& privacyContext) {
    std::unique_ptr<ClientSession> session(new ClientSession());
    auto impl = std::make_unique<Impl>();
    impl->options = options ? std::move(options) : std::make_shared<Options>();
    impl->ssl = SSL_new(sharedContext());
    if (!impl->ssl) return nullptr;
    impl->bio = BIO_new(sessionBufferMethod());
    if (!impl->bio) return nullptr;
    BIO_set_data(impl->bio, impl.get());
    // The same BIO as both ends takes one reference.
    SSL_set_bio(impl->ssl, impl->bio, impl->bio);
    SSL_set_ex_data(impl->ssl, implIndex(), impl.get());
    SSL_set_connect_state(impl->ssl);

    const Options& o = *impl->options;
    if (o.localIdentity) {
        const auto& id = o.localIdentity->native();
        if (SSL_use_certificate(impl->ssl, id.leaf) != 1 || SSL_use_PrivateKey(impl->ssl, id.key) != 1 ||
            SSL_check_private_key(impl->ssl) != 1)
            return nullptr;
        for (X509* extra : id.rest) SSL_add1_chain_cert(impl->ssl, extra);
    }

    impl->verificationName = o.serverName.value_or(host);
    const std::string& name = impl->verificationName;
    if (o.serverName && !o.serverName->empty() && !isAddressLiteral(*o.serverName))
        SSL_set_tlsext_host_name(impl->ssl, o.serverName->c_str());

    if (!o.applicationProtocols.empty()) {
        Bytes wire;
        for (const auto& p : o.applicationProtocols) {
            if (p.empty() || p.size() > 255) continue;
            wire.push_back(static_cast<uint8_t>(p.size()));
            wire.insert(wire.end(), p.begin(), p.end());
        }
        if (!wire.empty()) SSL_set_alpn_protos(impl->ssl, wire.data(), static_cast<unsigned>(wire.size()));
    }

    if (!o.verifyHook && !o.localIdentity) {
        std::string key = privacyContext.value_or("") + '\n' + name + '\n' + std::to_string(port);
        for (const auto& p : o.applicationProtocols) key += '\n' + p;
        impl->cacheKey = std::move(key);
        if (SSL_SESSION* cached = SessionCache::shared().take(impl->cacheKey)) {
            SSL_set_session(impl->ssl, cached);
            SSL_SESSION_free(cached);
        }
    }
    session->impl_ = std::move(impl);
    return session;
}

ClientSession::~ClientSession() {
    if (impl_ && impl_->verify) {
        std::lock_guard lock(impl_->verify->mutex);
        impl_->verify->resumer = nullptr;
    }
}

void ClientSession::setVerificationResumer(std::function<void()> resumer) {
    if (!impl_->verify) return;
    std::lock_guard lock(impl_->verify->mutex);
    impl_->verify->resumer = std::move(resumer);
}

ClientSession::Progress ClientSession::handshake() {
    if (failureStatus_ != 0) return Progress::failed;
    if (!impl_->ssl) return Progress::done;
    ERR_clear_error();
    int r = SSL_do_handshake(impl_->ssl);
    if (r == 1) {
        if (impl_->carrier == RecordCarrier::handshake) {
            const SSL_CIPHER* cipher = SSL_get_current_cipher(impl_->ssl);
            auto suite = cipher ? TLS13Suites::fromCode(SSL_CIPHER_get_protocol_id(cipher)) : std::nullopt;
            bool taken = SSL_version(impl_->ssl) == TLS1_3_VERSION && suite &&
                         impl_->clientTrafficSecret.size() == TLS13Suites::hashByteCount(*suite) &&
                         impl_->serverTrafficSecret.size() == impl_->clientTrafficSecret.size();
            impl_->carrier = taken ? RecordCarrier::openSSLUntilQuiet : RecordCarrier::openSSL;
            if (!taken) {
                impl_->clientTrafficSecret = {};
                impl_->serverTrafficSecret = {};
            }
            carryRecordsIfQuiet();
        }
        return Progress::done;
    }
    int e = SSL_get_error(impl_->ssl, r);
    if (e == SSL_ERROR_WANT_RETRY_VERIFY) return Progress::awaitingVerification;
    if (e == SSL_ERROR_WANT_READ) {
        if (!transportEnded_) return Progress::needsInput;
        failureStatus_ = status::closedGracefully;
        return Progress::failed;
    }
    if (e == SSL_ERROR_WANT_WRITE) return Progress::needsInput;
    // Which failure: our own verification first, then the peer's alert, then an early close.
    if (impl_->verifyStatus)
        failureStatus_ = *impl_->verifyStatus;
    else if (impl_->receivedAlert >= 0)
        failureStatus_ = statusForReceivedAlert(static_cast<uint8_t>(impl_->receivedAlert));
    else if (e == SSL_ERROR_ZERO_RETURN || impl_->closeNotifyReceived || transportEnded_)
        failureStatus_ = status::closedGracefully;
    else
        failureStatus_ = status::protocol;
    ERR_clear_error();
    return Progress::failed;
}

void ClientSession::feed(const uint8_t* data, std::size_t size) {
    if (size == 0) return;
    dropConsumedInput();
    impl_->input.insert(impl_->input.end(), data, data + size);
}

Bytes ClientSession::feed(Bytes&& data) {
    dropConsumedInput();
    if (!impl_->input.empty()) {
        impl_->input.insert(impl_->input.end(), data.begin(), data.end());
        return std::move(data);
    }
    // Nothing left over: the transport's buffer becomes the input as it is.
    Bytes spent = std::move(impl_->input);
    impl_->input = std::move(data);
    impl_->inputOffset = 0;
    return spent;
}

std::size_t ClientSession::bufferedInput() const { return impl_->input.size() - impl_->inputKeptFrom(); }

void ClientSession::dropConsumedInput() {
    Impl& m = *impl_;
    const std::size_t consumed = m.inputKeptFrom();
    if (consumed == 0) return;
    if (consumed == m.input.size()) {
        m.input.clear();
    } else {
        m.input.erase(m.input.begin(), m.input.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
    m.inputOffset -= consumed;
    if (m.plainBegin < m.plainEnd) {
        m.plainBegin -= consumed;
        m.plainEnd -= consumed;
    } else {
        m.plainBegin = m.plainEnd = 0;
    }
}

bool ClientSession::takeOutput(Bytes& out) {
    if (impl_->output.empty()) return false;
    if (out.empty()) {
        out.swap(impl_->output);
        impl_->output.clear();
    } else {
        out.insert(out.end(), impl_->output.begin(), impl_->output.end());
        impl_->output.clear();
    }
    return true;
}

void ClientSession::recycleOutput(Bytes&& spent) {
    impl_->spareOutput = std::move(spent);
    spent = Bytes();
    impl_->spareOutput.clear();
}

void ClientSession::reserveOutput(std::size_t plainBytes) {
    // A record carries at most 16 KiB and adds a header, a tag and padding.
    constexpr std::size_t kRecord = 16384, kRecordOverhead = 64;
    std::size_t records = (plainBytes + kRecord - 1) / kRecord;
    if (impl_->output.empty() && impl_->spareOutput.capacity() > impl_->output.capacity()) {
        impl_->output.swap(impl_->spareOutput);
        Bytes().swap(impl_->spareOutput);
    }
    impl_->output.reserve(impl_->output.size() + plainBytes + records * kRecordOverhead);
}

Bytes ClientSession::releaseIdleBuffers() {
    carryRecordsIfQuiet();
    if (impl_->ssl) SSL_free_buffers(impl_->ssl);
    // Each direction's key schedule is made again from its key on the next record (well under a
    // microsecond); idle, it would cost the session about a kilobyte each.
    if (impl_->own) {
        if (auto& keys = impl_->own->reader.keys()) keys->releaseKeySchedules();
        if (auto& keys = impl_->own->writer.keys()) keys->releaseKeySchedules();
    }
    if (impl_->inputKeptFrom() != impl_->input.size()) return Bytes();
    Bytes spent = std::move(impl_->input);
    impl_->input = Bytes();
    impl_->inputOffset = 0;
    impl_->plainBegin = impl_->plainEnd = 0;
    return spent;
}

// Every record read, or the rest of one never coming: the peer's close_notify (read as SSL_read's zero
// return, or the own records' close) would have ended the stream before this.
ClientSession::ReadResult ClientSession::endOfTransport() {
    if (impl_->closeNotifyReceived || !impl_->options || !impl_->options->endRequiresCloseNotify)
        return ReadResult::closed;
    // A peer that ends before its first byte, with no record begun, ends cleanly: that is how a server
    // that closes before any frame is told.
    const bool recordBegun = bufferedInput() > 0 || (!impl_->own && SSL_has_pending(impl_->ssl) == 1);
    if (!impl_->applicationDataReceived && !recordBegun) return ReadResult::closed;
    failureStatus_ = status::closedNoNotify;
    ERR_clear_error();
    return ReadResult::failed;
}

ClientSession::ReadResult ClientSession::readStopped(int result) {
    int e = SSL_get_error(impl_->ssl, result);
    if (e == SSL_ERROR_ZERO_RETURN) return ReadResult::closed;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        return transportEnded_ ? endOfTransport() : ReadResult::needsInput;
    if (impl_->receivedAlert >= 0)
        failureStatus_ = statusForReceivedAlert(static_cast<uint8_t>(impl_->receivedAlert));
    else
        failureStatus_ = status::protocol;
    ERR_clear_error();
    return ReadResult::failed;
}

ClientSession::ReadResult ClientSession::read(uint8_t* into, std::size_t capacity, std::size_t& produced) {
    produced = 0;
    if (failureStatus_ != 0) return ReadResult::failed;
    if (impl_->own) return readOwnRecords(into, capacity, produced);
    while (produced < capacity) {
        ERR_clear_error();
        std::size_t want = std::min<std::size_t>(capacity - produced, 1 << 30);
        int n = SSL_read(impl_->ssl, into + produced, static_cast<int>(want));
        if (n > 0) {
            produced += static_cast<std::size_t>(n);
            impl_->applicationDataReceived = true;
            continue;
        }
        ReadResult stop = readStopped(n);
        if (stop == ReadResult::needsInput) carryRecordsIfQuiet();
        return stop;
    }
    return ReadResult::data;
}

ClientSession::ReadResult ClientSession::read(Bytes& out, std::size_t maxBytes) {
    if (failureStatus_ != 0) return ReadResult::failed;
    if (impl_->own) {
        std::size_t offset = out.size(), produced = 0;
        out.resize(offset + std::min<std::size_t>(maxBytes, std::max<std::size_t>(bufferedInput(), 16384)));
        ReadResult r = readOwnRecords(out.data() + offset, out.size() - offset, produced);
        out.resize(offset + produced);
        return produced > 0 ? ReadResult::data : r;
    }
    std::size_t total = 0;
    while (total < maxBytes) {
        std::size_t offset = out.size();
        std::size_t want = std::min<std::size_t>(maxBytes - total, 16384);
        out.resize(offset + want);
        ERR_clear_error();
        int n = SSL_read(impl_->ssl, out.data() + offset, static_cast<int>(want));
        if (n > 0) {
            out.resize(offset + static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
            impl_->applicationDataReceived = true;
            continue;
        }
        out.resize(offset);
        if (total > 0) {
            if (SSL_get_error(impl_->ssl, n) == SSL_ERROR_WANT_READ) carryRecordsIfQuiet();
            return ReadResult::data;
        }
        ReadResult stop = readStopped(n);
        if (stop == ReadResult::needsInput) carryRecordsIfQuiet();
        return stop;
    }
    return ReadResult::data;
}

bool ClientSession::write(const uint8_t* data, std::size_t size) {
    if (failureStatus_ != 0) return false;
    if (impl_->own) return writeOwnRecords(data, size);
    std::size_t done = 0;
    while (done < size) {
        ERR_clear_error();
        int n = SSL_write(impl_->ssl, data + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 30)));
        if (n <= 0) {
            failureStatus_ = status::protocol;
            ERR_clear_error();
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ClientSession::close() {
    if (impl_->own) {
        OwnRecords& own = *impl_->own;
        if (own.writeClosed || failureStatus_ != 0) return;
        own.writeClosed = true;
        const uint8_t closeNotify[] = {1, 0};
        try {
            own.writer.append(TLS13ContentType::alert, closeNotify, impl_->output);
        } catch (const TLS13Error&) {
        }
        return;
    }
    ERR_clear_error();
    SSL_shutdown(impl_->ssl);
    ERR_clear_error();
}

uint16_t ClientSession::negotiatedProtocolVersion() const {
    if (impl_->own) return TLS1_3_VERSION;
    return static_cast<uint16_t>(SSL_version(impl_->ssl));
}

bool ClientSession::ownRecordLayer() const { return impl_->own != nullptr; }

bool ClientSession::resumedSession() const {
    if (impl_->own) return impl_->own->resumed;
    return SSL_session_reused(impl_->ssl) == 1;
}

std::optional<std::string> ClientSession::negotiatedApplicationProtocol() const {
    if (impl_->own) return impl_->own->applicationProtocol;
    const unsigned char* data = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(impl_->ssl, &data, &length);
    if (!data || length == 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(data), length);
}

namespace {

// The largest post-handshake message taken: a NewSessionTicket with the longest ticket and extensions.
constexpr std::size_t kMaxPostHandshakeMessage = 4 + 4 + 1 + 255 + 2 + 65535 + 2 + 65535;

// Checked within its bounds and dropped: the resumption cache already took the ticket OpenSSL read.
void checkNewSessionTicket(TLSByteView body) {
    TLSReader reader(body, "new session ticket");
    reader.readNumber(4);  // lifetime
    reader.readNumber(4);  // age add
    reader.readVector(1);  // nonce
    if (reader.readVector(2).atEnd()) throw TLS13Error::malformed("new session ticket");
    reader.readVector(2);  // extensions
    if (!reader.atEnd()) throw TLS13Error::malformed("new session ticket");
}

// Takes the handshake bytes of one record; answers what asks for an answer.
void takePostHandshake(OwnRecords& own, std::span<const uint8_t> content) {
    own.handshake.insert(own.handshake.end(), content.begin(), content.end());
    std::size_t at = 0;
    while (own.handshake.size() - at >= 4) {
        const uint8_t* message = own.handshake.data() + at;
        const std::size_t length = (std::size_t(message[1]) << 16) | (std::size_t(message[2]) << 8) | message[3];
        if (length > kMaxPostHandshakeMessage) throw TLS13Error::handshakeMessageTooLong(length);
        if (own.handshake.size() - at < 4 + length) break;
        const TLSByteView body(message + 4, length);
        at += 4 + length;
        switch (message[0]) {
            case SSL3_MT_NEWSESSION_TICKET:
                checkNewSessionTicket(body);
                break;
            case SSL3_MT_KEY_UPDATE:
                // The new keys start with the next record, so nothing may follow in this one.
                if (at != own.handshake.size()) throw TLS13Error::unexpectedMessage("handshake bytes after a key update");
                if (length != 1) throw TLS13Error::malformed("key update");
                if (body[0] > 1) throw TLS13Error::illegalParameter("key update request " + std::to_string(body[0]));
                own.reader.setKeys(own.reader.keys()->next());
                if (body[0] == 1) own.updateOwed = true;
                break;
            default:
                throw TLS13Error::unexpectedMessage("post-handshake message of type " + std::to_string(message[0]));
        }
    }
    own.handshake.erase(own.handshake.begin(), own.handshake.begin() + static_cast<std::ptrdiff_t>(at));
    if (own.handshake.empty()) TLSBytes().swap(own.handshake);
}

// One key update of ours, however many the server asked for meanwhile.
void answerKeyUpdate(OwnRecords& own, Bytes& output) {
    if (!own.updateOwed || own.writeClosed) return;
    own.updateOwed = false;
    const uint8_t keyUpdate[] = {SSL3_MT_KEY_UPDATE, 0, 0, 1, 0};  // update_not_requested
    own.writer.append(TLS13ContentType::handshake, keyUpdate, output);
    own.writer.setKeys(own.writer.keys()->next());
}

}  // namespace

void ClientSession::carryRecordsIfQuiet() {
    Impl& m = *impl_;
    if (m.carrier != RecordCarrier::openSSLUntilQuiet || failureStatus_ != 0) return;
    if (m.keyUpdateSeen || SSL_get_shutdown(m.ssl) != 0) {
        m.carrier = RecordCarrier::openSSL;
        m.clientTrafficSecret = {};
        m.serverTrafficSecret = {};
        return;
    }
    // The resumption cache takes a ticket through OpenSSL: wait for one, unless data came first (a
    // server that sends a ticket at all sends it before).
    if (!m.cacheKey.empty() && !m.ticketReceived && !m.applicationDataReceived) return;
    if (SSL_has_pending(m.ssl) || m.readRecordLeft != 0 || m.writtenRecordLeft != 0 || m.writtenHeaderBytes != 0)
        return;
    auto suite = TLS13Suites::fromCode(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(m.ssl)));
    auto own = std::make_unique<OwnRecords>();
    try {
        TLS13TrafficKeys readKeys(*suite, m.serverTrafficSecret);
        readKeys.setSequence(m.recordsRead);
        TLS13TrafficKeys writeKeys(*suite, m.clientTrafficSecret);
        writeKeys.setSequence(m.recordsWritten);
        own->reader.setKeys(std::move(readKeys));
        own->writer.setKeys(std::move(writeKeys));
    } catch (const std::exception&) {
        m.carrier = RecordCarrier::openSSL;
        return;
    }
    own->resumed = SSL_session_reused(m.ssl) == 1;
    own->applicationProtocol = negotiatedApplicationProtocol();
    m.clientTrafficSecret = {};
    m.serverTrafficSecret = {};
    // Marked as shut down (nothing is sent), or freeing it would make its cached session unresumable.
    SSL_set_shutdown(m.ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(m.ssl);  // and the BIO
    m.ssl = nullptr;
    m.bio = nullptr;
    m.own = std::move(own);
    m.carrier = RecordCarrier::own;
    // What only the handshake needed goes with it.
    m.verify.reset();
    std::string().swap(m.verificationName);
    std::string().swap(m.cacheKey);
    Bytes().swap(m.spareOutput);
}

ClientSession::ReadResult ClientSession::readOwnRecords(uint8_t* into, std::size_t capacity, std::size_t& produced) {
    Impl& m = *impl_;
    OwnRecords& own = *m.own;
    auto stop = [&](ReadResult result) {
        answerKeyUpdate(own, m.output);
        return result;
    };
    try {
        while (produced < capacity) {
            if (m.plainBegin < m.plainEnd) {
                std::size_t n = std::min(capacity - produced, m.plainEnd - m.plainBegin);
                std::memcpy(into + produced, m.input.data() + m.plainBegin, n);
                produced += n;
                m.plainBegin += n;
                continue;
            }
            if (own.readClosed) return stop(ReadResult::closed);
            const std::span<uint8_t> rest(m.input.data() + m.inputOffset, m.input.size() - m.inputOffset);
            const std::size_t length = own.reader.frontRecordLength(rest);
            if (length == 0) return stop(transportEnded_ ? endOfTransport() : ReadResult::needsInput);
            m.inputOffset += length;
            const auto record = own.reader.open(rest.first(length));
            const std::size_t contentAt = static_cast<std::size_t>(record.content.data() - m.input.data());
            if (!record.isProtected) throw TLS13Error::unexpectedMessage("change_cipher_spec after the handshake");
            if (!own.handshake.empty() && record.contentType != TLS13ContentType::handshake)
                throw TLS13Error::unexpectedMessage("record inside a split handshake message");
            switch (record.contentType) {
                case TLS13ContentType::applicationData:
                    m.plainBegin = contentAt;
                    m.plainEnd = contentAt + record.content.size();
                    if (!record.content.empty()) m.applicationDataReceived = true;
                    break;
                case TLS13ContentType::handshake:
                    takePostHandshake(own, record.content);
                    break;
                case TLS13ContentType::alert: {
                    if (record.content.size() != 2) throw TLS13Error::malformed("alert");
                    const uint8_t description = record.content[1];
                    if (description == SSL_AD_CLOSE_NOTIFY) {
                        own.readClosed = true;
                        return stop(ReadResult::closed);
                    }
                    if (description == SSL_AD_USER_CANCELLED) break;  // a close_notify follows
                    failureStatus_ = statusForReceivedAlert(description);
                    return ReadResult::failed;
                }
                default:
                    throw TLS13Error::unexpectedMessage("record of type " + std::to_string(record.contentType));
            }
        }
        return stop(ReadResult::data);
    } catch (const TLS13Error& error) {
        failureStatus_ = status::protocol;
        // Tell the server why, as OpenSSL would have.
        if (auto alert = error.alert(); alert && !own.writeClosed) {
            own.writeClosed = true;
            const uint8_t fatal[] = {2, *alert};
            try {
                own.writer.append(TLS13ContentType::alert, fatal, m.output);
            } catch (const TLS13Error&) {
            }
        }
        return ReadResult::failed;
    }
}

bool ClientSession::writeOwnRecords(const uint8_t* data, std::size_t size) {
    OwnRecords& own = *impl_->own;
    if (own.writeClosed) {
        failureStatus_ = status::protocol;
        return false;
    }
    try {
        answerKeyUpdate(own, impl_->output);
        if (size > 0) own.writer.append(TLS13ContentType::applicationData, TLSByteView(data, size), impl_->output);
        return true;
    } catch (const TLS13Error&) {
        failureStatus_ = status::protocol;
        return false;
    }
}

}  // namespace muvelo::platform::tls
