/*
 * Drives one QUIC client connection by joining ngtcp2, which handles packets, streams and timers,
 * to a GnuTLS session, which handles the handshake. make() builds both and ties them together
 * through Native; after that the caller feeds received packets to read(), collects outgoing ones
 * from write(), writeDatagram() and writeClose(), and calls handleExpiry() when the time given by
 * expiry() has come. The code opens no socket, keeps no timer and takes no lock, so the caller
 * supplies the time and must not enter the engine from two threads at once. What the library finds
 * out while it runs is passed on through the static callbacks to QuicEngineEvents, in the middle
 * of the engine call that caused it.
 */
#include "platform/quic/detail/QuicEngine.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/tls/IdentityNative.h"

namespace muvelo::platform::quic::detail {

namespace {

// A peer's chain longer than this is refused before anything is parsed.
constexpr unsigned kQuicMaxPeerChain = 16;

// Turns seconds into whole nanoseconds, so 30 becomes 30000000000. The negated test also sends NaN
// to 0, and the upper bound keeps huge or infinite values out of the final cast, where a value
// that does not fit would be undefined behaviour.
ngtcp2_duration quicDuration(double seconds) {
    if (!(seconds > 0)) return 0;
    double ns = seconds * 1e9;
    if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    return static_cast<ngtcp2_duration>(ns);
}

void quicRandom(uint8_t* dest, size_t size, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, size); }

}  // namespace

// Holds the C handles and the context their callbacks need. ngtcp2 and GnuTLS keep raw pointers to
// this object and to connRef, so it must stay at one address for its whole life; that is why the
// engine holds it through a unique_ptr.
struct QuicEngine::Native {
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    ngtcp2_crypto_conn_ref connRef{};
    // Not owned: the object passed to make() has to outlive the engine.
    QuicEngineEvents* events = nullptr;
    // The single local and remote address pair of the connection, handed to the library with each
    // packet read or written.
    ngtcp2_path_storage path{};
    // Set once the chain is refused and never cleared; classify() reads it to tell a certificate
    // failure from other callback errors.
    bool verifyFailed = false;

    // The order matters: the connection refers to the session, and the session refers to the
    // credentials, so each goes before what it uses. A handle may still be null when make() gave
    // up half way.
    ~Native() {
        if (conn) ngtcp2_conn_del(conn);
        if (session) gnutls_deinit(session);
        if (credentials) gnutls_certificate_free_credentials(credentials);
    }

    static Native& of(void* userData) { return *static_cast<Native*>(userData); }
};

namespace {

// Looks the connection up at call time, because connRef is filled in before
// ngtcp2_conn_client_new() has produced a connection.
ngtcp2_conn* quicConnOfRef(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicEngine::Native*>(ref->user_data)->conn; }

// GnuTLS calls this during the handshake once the peer's certificates have arrived; a nonzero
// result aborts the handshake. The certificates are copied, since the list belongs to the session,
// and the verdict comes from engineVerifyChain(), which receives an empty chain if the session has
// no certificates to give.
int quicVerifyPeer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* native = static_cast<QuicEngine::Native*>(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    std::vector<Bytes> chain;
    if (certs && count <= kQuicMaxPeerChain)
        for (unsigned i = 0; i < count; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    // The length test comes first, so with 17 certificates engineVerifyChain() is not asked at
    // all. The flag has to be set before returning, because the library later reports only a
    // general crypto or callback error.
    if (count > kQuicMaxPeerChain || !native->events->engineVerifyChain(std::move(chain))) {
        native->verifyFailed = true;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

// Like the callbacks below, this runs inside a library call such as ngtcp2_conn_read_pkt(). The
// receiver of the event must not read or write packets from within it, which ngtcp2 forbids; it
// should note what happened and act after the engine call returns.
int quicHandshakeCompleted(ngtcp2_conn*, void* user) {
    QuicEngine::Native::of(user).events->engineHandshakeCompleted();
    return 0;
}

// ngtcp2 delivers the bytes of a stream in order, so the offset can be left out. The data pointer
// is good only during the call, and the last call may carry the end mark with no bytes. Receive
// windows are not reopened here: that waits until the receiver reports the bytes through
// consumed().
int quicStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t size, void* user,
                   void*) {
    QuicEngine::Native::of(user).events->engineStreamData(id, data, size, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    return 0;
}

int quicStreamOpen(ngtcp2_conn*, int64_t id, void* user) {
    QuicEngine::Native::of(user).events->engineStreamOpened(id);
    return 0;
}

int quicStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
    QuicEngine::Native::of(user).events->engineStreamClosed(id);
    return 0;
}

int quicStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
    QuicEngine::Native::of(user).events->engineStreamReset(id);
    return 0;
}

// The peer no longer wants to read the stream. It is reported by the same event as a reset of the
// peer's sending side, so the receiver can tell neither the two apart nor see the error code.
int quicStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    QuicEngine::Native::of(user).events->engineStreamReset(id);
    return 0;
}

// Tells the sender which range has arrived. ngtcp2 does not copy stream data, so only now may the
// buffer behind these bytes be released.
int quicAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length, void* user, void*) {
    QuicEngine::Native::of(user).events->engineStreamAcked(id, offset, length);
    return 0;
}

// Serves both stream kinds and, like the next callback, only signals that blocked work may be
// tried again. The new limit is not passed on; streamsLeft() gives the current count.
int quicStreamsCredit(ngtcp2_conn*, uint64_t, void* user) {
    QuicEngine::Native::of(user).events->engineSendCredit();
    return 0;
}

int quicStreamDataCredit(ngtcp2_conn*, int64_t, uint64_t, void* user, void*) {
    QuicEngine::Native::of(user).events->engineSendCredit();
    return 0;
}

int quicDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t size, void* user) {
    QuicEngine::Native::of(user).events->engineDatagram(data, size);
    return 0;
}

// Supplies a fresh connection id of the length the library asks for and its stateless reset token.
// Both must be unpredictable, so a failing random source is reported as an error instead of
// letting unfilled bytes go out.
int quicNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void*) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = length;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

// Carries the client's key from OpenSSL to GnuTLS as unencrypted PKCS#8 DER, the form both
// libraries understand, then adds the certificate chain. Returns false if any step fails, and
// releases the temporary handles either way.
bool quicLoadIdentity(gnutls_certificate_credentials_t credentials, const tls::Identity& identity) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(identity.native().key);
    if (!info) return false;
    unsigned char* der = nullptr;
    int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (length <= 0) return false;
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_privkey_init(&key);
    gnutls_datum_t keyDatum{der, static_cast<unsigned>(length)};
    int rv = gnutls_x509_privkey_import_pkcs8(key, &keyDatum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    // The buffer holds the private key in the clear, so it is wiped as well as freed, and this
    // happens before the import result is looked at.
    OPENSSL_clear_free(der, static_cast<size_t>(length));
    std::vector<gnutls_x509_crt_t> certs;
    for (const auto& c : identity.certificateChain()) {
        // A failed key import or an earlier bad certificate stops the loop, and rv keeps that
        // first error.
        if (rv != 0) break;
        gnutls_x509_crt_t crt = nullptr;
        gnutls_x509_crt_init(&crt);
        gnutls_datum_t d{const_cast<unsigned char*>(c.data()), static_cast<unsigned>(c.size())};
        rv = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
        // Stored even when the import failed, so that the clean-up below frees this handle too.
        certs.push_back(crt);
    }
    if (rv == 0)
        rv = gnutls_certificate_set_x509_key(credentials, certs.data(), static_cast<unsigned>(certs.size()), key);
    for (auto c : certs) gnutls_x509_crt_deinit(c);
    gnutls_x509_privkey_deinit(key);
    return rv == 0;
}

}  // namespace

// Builds the engine in dependency order: credentials, TLS session, then the QUIC connection. On
// failure it puts a short reason in error and returns null, and the unique_ptr frees whatever
// exists by then; on success error is left alone. setup.options must not be null. No packet is
// produced yet: the first write() does that.
std::unique_ptr<QuicEngine> QuicEngine::make(const QuicEngineSetup& setup, QuicEngineEvents& events,
                                             std::string& error) {
    std::unique_ptr<QuicEngine> engine(new QuicEngine());
    engine->native_ = std::make_unique<Native>();
    Native& n = *engine->native_;
    n.events = &events;
    n.connRef.get_conn = quicConnOfRef;
    n.connRef.user_data = &n;
    const QuicOptions& o = *setup.options;

    // The comma expression stores the reason and then yields null; the same form is used for each
    // failure below.
    if (gnutls_certificate_allocate_credentials(&n.credentials) != 0) return error = "credentials", nullptr;
    gnutls_certificate_set_verify_function(n.credentials, quicVerifyPeer);
    // An identity that cannot be loaded ends the set-up, so the connection is never tried without
    // the client certificate that was asked for.
    if (o.tls.localIdentity && !quicLoadIdentity(n.credentials, *o.tls.localIdentity))
        return error = "the client identity is unusable", nullptr;
    // QUIC does not use the TLS EndOfEarlyData message, hence the second flag.
    if (gnutls_init(&n.session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return error = "session", nullptr;
    // QUIC carries TLS 1.3 only, without the middlebox compatibility records.
    if (gnutls_priority_set_direct(n.session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr) != 0)
        return error = "priority", nullptr;
    if (ngtcp2_crypto_gnutls_configure_client_session(n.session) != 0) return error = "crypto set-up", nullptr;
    // Both ngtcp2's GnuTLS glue and quicVerifyPeer() expect the session pointer to be an
    // ngtcp2_crypto_conn_ref, so it cannot be used to hold anything else.
    gnutls_session_set_ptr(n.session, &n.connRef);
    gnutls_credentials_set(n.session, GNUTLS_CRD_CERTIFICATE, n.credentials);
    if (setup.sentServerName)
        gnutls_server_name_set(n.session, GNUTLS_NAME_DNS, setup.sentServerName->data(), setup.sentServerName->size());
    // A local copy, because GnuTLS wants mutable pointers. The entries of protocols point into
    // these strings, so alpn must not change between the loop and gnutls_alpn_set_protocols().
    std::vector<std::string> alpn = o.tls.applicationProtocols;
    if (alpn.empty()) alpn.push_back("h3");
    std::vector<gnutls_datum_t> protocols;
    for (auto& p : alpn) {
        // ALPN stores each identifier behind a one-byte length and allows no empty one, so 1 to
        // 255 bytes fit.
        if (p.empty() || p.size() > 255) return error = "invalid ALPN identifier", nullptr;
        protocols.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    }
    if (gnutls_alpn_set_protocols(n.session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                  GNUTLS_ALPN_MANDATORY) != 0)
        return error = "ALPN", nullptr;

    // Random connection ids: dcid stands in for the server's id until the server picks its own,
    // scid is the one the server will address us by. QUIC version 1 allows at most 20 bytes and
    // asks for at least 8 in a client's first destination id, which 18 satisfies.
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    scid.datalen = 17;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

    ngtcp2_path_storage_init(&n.path, reinterpret_cast<const sockaddr*>(&setup.local), setup.localLength,
                             reinterpret_cast<const sockaddr*>(&setup.remote), setup.remoteLength, nullptr);

    // The ngtcp2_crypto_* helpers do the packet protection and run the handshake through the TLS
    // session; the entries from rand onwards are the functions above.
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = quicRandom;
    callbacks.get_new_connection_id = quicNewConnectionID;
    callbacks.handshake_completed = quicHandshakeCompleted;
    callbacks.recv_stream_data = quicStreamData;
    callbacks.stream_open = quicStreamOpen;
    callbacks.stream_close = quicStreamClose;
    callbacks.stream_reset = quicStreamReset;
    callbacks.stream_stop_sending = quicStopSending;
    callbacks.acked_stream_data_offset = quicAcked;
    callbacks.extend_max_local_streams_bidi = quicStreamsCredit;
    callbacks.extend_max_local_streams_uni = quicStreamsCredit;
    callbacks.extend_max_stream_data = quicStreamDataCredit;
    callbacks.recv_datagram = quicDatagram;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Must come from the same clock as each later now argument, since the library compares them to
    // run its timers.
    settings.initial_ts = setup.now;
    settings.handshake_timeout = quicDuration(o.handshakeTimeout);
    // 1200 is the smallest datagram size QUIC requires a path to carry. A setting of 1000 is
    // raised to 1200, and 9000 is lowered to 1452.
    settings.max_tx_udp_payload_size = std::clamp<std::size_t>(o.maxUDPPayloadSize, 1200, 1452);
    // Zero leaves the library in charge of the size: packets start small and grow towards the
    // limit above only as path MTU discovery succeeds.
    settings.no_tx_udp_payload_size_shaping = 0;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = o.initialMaxData;
    // Local and remote say who opened the stream: this window covers what the peer may send on
    // bidirectional streams opened from this side.
    params.initial_max_stream_data_bidi_local = o.initialMaxStreamDataBidiLocal;
    params.initial_max_stream_data_bidi_remote = o.initialMaxStreamDataBidiRemote;
    params.initial_max_stream_data_uni = o.initialMaxStreamDataUni;
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = o.initialMaxStreamsUni;
    params.max_idle_timeout = quicDuration(o.idleTimeout);
    params.max_datagram_frame_size = o.maxDatagramFrameSize;

    // The last argument comes back as the user pointer of each callback, where Native::of() casts
    // it, so it has to be the Native itself.
    int rv = ngtcp2_conn_client_new(&n.conn, &dcid, &scid, &n.path.path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                    &params, nullptr, &n);
    if (rv != 0) return error = ngtcp2_strerror(rv), nullptr;
    // Has to happen before the first write(), because producing the first packet already drives
    // the TLS session.
    ngtcp2_conn_set_tls_native_handle(n.conn, n.session);
    return engine;
}

QuicEngine::~QuicEngine() = default;

// Maps a library result to the few outcomes the caller tells apart, and keeps the raw code in
// lastError_, overwriting it with 0 on success.
QuicEngine::Failure QuicEngine::classify(int error) {
    lastError_ = error;
    switch (error) {
        case 0: return Failure::none;
        case NGTCP2_ERR_DRAINING:
        case NGTCP2_ERR_CLOSING:
            return Failure::peerClosed;
        case NGTCP2_ERR_IDLE_CLOSE: return Failure::idle;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT: return Failure::handshakeTimeout;
        case NGTCP2_ERR_CRYPTO:
        case NGTCP2_ERR_CALLBACK_FAILURE:
            // These codes alone do not prove a TLS problem. They count as crypto only if the chain
            // was refused or the session raised an alert; a callback that failed for want of
            // random bytes, for example, ends up as other.
            return native_->verifyFailed || ngtcp2_conn_get_tls_alert(native_->conn) ? Failure::crypto : Failure::other;
        default: return Failure::other;
    }
}

QuicEngine::Failure QuicEngine::read(const uint8_t* packet, std::size_t size, uint64_t now) {
    ngtcp2_pkt_info info{};
    int rv = ngtcp2_conn_read_pkt(native_->conn, &native_->path.path, &info, packet, size, now);
    // A packet the library could not use is dropped; only errors that end the connection count.
    if (rv == NGTCP2_ERR_DISCARD_PKT || rv == NGTCP2_ERR_DROP_CONN) return Failure::none;
    return classify(rv);
}

// Finds the TLS alert in the peer's close, if there was one. QUIC carries alerts as transport
// errors 0x100 to 0x1ff with the alert in the low byte, so 0x12a gives 0x2a, which is 42.
// Application closes and other transport errors give none.
std::optional<uint8_t> QuicEngine::peerCloseAlert() const {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(native_->conn, &e);
    if (e.type != NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT) return std::nullopt;
    if (e.error_code < NGTCP2_CRYPTO_ERROR || e.error_code > NGTCP2_CRYPTO_ERROR + 0xff) return std::nullopt;
    return static_cast<uint8_t>(e.error_code - NGTCP2_CRYPTO_ERROR);
}

std::optional<uint8_t> QuicEngine::localAlert() const {
    uint8_t alert = ngtcp2_conn_get_tls_alert(native_->conn);
    if (alert == 0) return std::nullopt;
    return alert;
}

// Asks the library for one packet, with stream data if streamID is not negative; a negative id
// sends only what the library itself has pending, such as acknowledgements. Accepted bytes must
// stay unchanged at the same address until engineStreamAcked() covers them, as retransmissions
// read them again.
QuicEngine::Written QuicEngine::write(uint8_t* out, std::size_t capacity, int64_t streamID, const uint8_t* data,
                                      std::size_t size, bool fin, bool more, uint64_t now) {
    Written w;
    ngtcp2_vec vec{const_cast<uint8_t*>(data), size};
    uint32_t flags = 0;
    if (more) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    // Stays -1 if no stream data was taken, which differs from 0, where an empty frame, for
    // instance a bare end mark, went in.
    ngtcp2_ssize taken = -1;
    ngtcp2_pkt_info info{};
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(native_->conn, &native_->path.path, &info, out, capacity, &taken, flags,
                                               streamID, streamID < 0 ? nullptr : &vec, streamID < 0 ? 0 : 1, now);
    w.streamBytes = taken;
    if (n >= 0) {
        // Zero is not an error: there is nothing to send, or congestion control holds it back for
        // now.
        w.kind = n == 0 ? Written::Kind::nothing : Written::Kind::packet;
        w.packetSize = static_cast<std::size_t>(n);
        return w;
    }
    switch (n) {
        // Only possible with more set: the data was taken but the packet is unfinished. The caller
        // has to call again with the same buffer and may add further frames; streamBytes already
        // counts what was taken.
        case NGTCP2_ERR_WRITE_MORE: w.kind = Written::Kind::writeMore; break;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED: w.kind = Written::Kind::streamBlocked; break;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
            w.kind = Written::Kind::streamGone;
            break;
        default:
            w.kind = Written::Kind::failed;
            w.failure = classify(static_cast<int>(n));
            // Keeps the result consistent: a write marked as failed never carries the failure
            // none.
            if (w.failure == Failure::none) w.failure = Failure::other;
            break;
    }
    return w;
}

QuicEngine::WrittenDatagram QuicEngine::writeDatagram(uint8_t* out, std::size_t capacity, const uint8_t* data,
                                                      std::size_t size, uint64_t now) {
    ngtcp2_vec vec{const_cast<uint8_t*>(data), size};
    int accepted = 0;
    ngtcp2_pkt_info info{};
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(native_->conn, &native_->path.path, &info, out, capacity, &accepted,
                                                 0, 0, &vec, 1, now);
    if (n <= 0) return {};
    // The packet may hold other frames and still leave the datagram out, so its size and whether
    // the datagram was accepted are reported separately.
    return {static_cast<std::size_t>(n), accepted != 0};
}

// Writes the closing packet and returns its size, or 0 if none was made. A TLS alert takes
// precedence over a library error, and reason is sent only when neither is present, as an
// application close with code 0.
std::size_t QuicEngine::writeClose(uint8_t* out, std::size_t capacity, const std::string& reason, int libraryError,
                                   std::optional<uint8_t> alert, uint64_t now) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    if (alert)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, *alert, nullptr, 0);
    else if (libraryError != 0)
        ngtcp2_connection_close_error_set_transport_error_liberr(&e, libraryError, nullptr, 0);
    else
        ngtcp2_connection_close_error_set_application_error(
            &e, 0, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    ngtcp2_pkt_info info{};
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(native_->conn, &native_->path.path, &info, out, capacity, &e, now);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

uint64_t QuicEngine::expiry() const { return ngtcp2_conn_get_expiry(native_->conn); }

// Runs the timers that are due, such as loss detection or the idle limit. It sends nothing itself,
// so a write() has to follow for probes and retransmissions to leave.
QuicEngine::Failure QuicEngine::handleExpiry(uint64_t now) {
    return classify(ngtcp2_conn_handle_expiry(native_->conn, now));
}

int64_t QuicEngine::openStream(bool bidirectional) {
    int64_t id = -1;
    int rv = bidirectional ? ngtcp2_conn_open_bidi_stream(native_->conn, &id, nullptr)
                           : ngtcp2_conn_open_uni_stream(native_->conn, &id, nullptr);
    // -1 covers each failure, including a used-up stream allowance; valid stream ids are never
    // negative.
    return rv == 0 ? id : -1;
}

void QuicEngine::resetStream(int64_t id, uint64_t applicationError) {
    ngtcp2_conn_shutdown_stream(native_->conn, id, applicationError);
}

// Gives the peer back the room for bytes the application has taken. Stream and connection have
// separate windows, so 3000 bytes reopen both by 3000; with either step left out, the peer would
// stall once that window is used up.
void QuicEngine::consumed(int64_t id, std::size_t bytes) {
    if (bytes == 0) return;
    ngtcp2_conn_extend_max_stream_offset(native_->conn, id, bytes);
    ngtcp2_conn_extend_max_offset(native_->conn, bytes);
}

void QuicEngine::setKeepAlive(uint64_t nanoseconds) {
    // Zero means off to the caller, so it becomes the longest possible wait.
    ngtcp2_conn_set_keep_alive_timeout(native_->conn, nanoseconds == 0 ? UINT64_MAX : nanoseconds);
}

bool QuicEngine::handshakeCompleted() const { return ngtcp2_conn_get_handshake_completed(native_->conn) != 0; }

bool QuicEngine::isClosingOrDraining() const {
    return ngtcp2_conn_is_in_closing_period(native_->conn) || ngtcp2_conn_is_in_draining_period(native_->conn);
}

uint64_t QuicEngine::streamsLeft(bool bidirectional) const {
    return bidirectional ? ngtcp2_conn_get_streams_bidi_left(native_->conn) : ngtcp2_conn_get_streams_uni_left(native_->conn);
}

QuicMetadata QuicEngine::metadata() const {
    QuicMetadata m;
    // Null until the peer's parameters are known; the two limits then keep their default of 0.
    if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(native_->conn)) {
        m.peerInitialMaxStreamsBidi = p->initial_max_streams_bidi;
        m.peerMaxDatagramFrameSize = p->max_datagram_frame_size;
    }
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(native_->session, &selected) == 0 && selected.size > 0)
        m.negotiatedApplicationProtocol = std::string(reinterpret_cast<const char*>(selected.data), selected.size);
    return m;
}

// Computes the largest datagram payload from two limits, the current path size and the peer's
// frame size, and takes the smaller. With 1200 bytes of UDP payload and an 8-byte connection id
// the overhead is 29, so the path allows 1200 - 29 - 9 = 1162. The result can change as the path
// size does, so it should not be cached.
std::size_t QuicEngine::maximumDatagramPayload() const {
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(native_->conn);
    if (!p || p->max_datagram_frame_size == 0) return 0;
    // Short header (1 + connection id + packet number of up to 4), the AEAD tag, and the frame's
    // type and a length field (up to 1 + 8).
    std::size_t overhead = 1 + ngtcp2_conn_get_dcid(native_->conn)->datalen + 4 + 16;
    std::size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(native_->conn);
    // The comparison comes before the subtraction because the values are unsigned: a path that is
    // too small must give 0, not wrap to a huge number.
    std::size_t byPath = udp > overhead + 9 ? udp - overhead - 9 : 0;
    std::size_t byPeer = p->max_datagram_frame_size > 9 ? static_cast<std::size_t>(std::min<uint64_t>(
                                                              p->max_datagram_frame_size - 9, 65535))
                                                        : 0;
    return std::min(byPath, byPeer);
}

std::optional<Bytes> QuicEngine::exportKeyingMaterial(const Bytes& label, const Bytes& context,
                                                      std::size_t length) const {
    // There is no exporter secret to use before the handshake is done. The length limit bounds the
    // allocation made on behalf of the caller.
    if (!handshakeCompleted() || length == 0 || length > 16 * 1024) return std::nullopt;
    Bytes out(length);
    int rv = gnutls_prf_rfc5705(native_->session, label.size(), reinterpret_cast<const char*>(label.data()),
                                context.size(), reinterpret_cast<const char*>(context.data()), length,
                                reinterpret_cast<char*>(out.data()));
    if (rv != 0) return std::nullopt;
    return out;
}

}  // namespace muvelo::platform::quic::detail
