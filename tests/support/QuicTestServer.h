#pragma once

// A small QUIC server for the tests (ngtcp2's server side with GnuTLS) on 127.0.0.1, run on a
// thread of its own: it echoes every bidirectional stream (FIN after the echo) and every datagram,
// and on request opens a unidirectional stream, closes the connection or computes the exporter.
// One client connection at a time: a new Initial from another address replaces the old one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Bytes.h"

namespace muvelo::test {

struct QuicTestServerConfig {
    std::string certificateFile;  // PEM chain, leaf first
    std::string keyFile;
    std::string alpn = "muvelo-test";
    uint64_t maxStreamsBidi = 4;
    uint64_t maxDatagramFrameSize = 1200;
    bool requireClientCertificate = false;
};

class QuicTestServer {
public:
    explicit QuicTestServer(QuicTestServerConfig config) : config_(std::move(config)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof local_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        gnutls_certificate_allocate_credentials(&credentials_);
        if (gnutls_certificate_set_x509_key_file(credentials_, config_.certificateFile.c_str(), config_.keyFile.c_str(),
                                                 GNUTLS_X509_FMT_PEM) < 0)
            throw std::runtime_error("server certificate");
        thread_ = std::thread([this] { run(); });
    }

    ~QuicTestServer() {
        post([this] { stopping_ = true; });
        thread_.join();
        dropConnection();
        gnutls_certificate_free_credentials(credentials_);
        ::close(fd_);
        ::close(wake_);
    }

    uint16_t port() const { return ntohs(local_.sin_port); }

    // Runs `fn` on the server's thread and waits for it.
    template <class F>
    auto call(F fn) -> decltype(fn()) {
        std::promise<decltype(fn())> done;
        auto future = done.get_future();
        post([&] {
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                done.set_value();
            } else {
                done.set_value(fn());
            }
        });
        return future.get();
    }

    bool handshakeCompleted() {
        return call([this] { return conn_ && ngtcp2_conn_get_handshake_completed(conn_) != 0; });
    }
    // Application close of the current connection.
    void closeConnection(uint64_t code = 7) {
        call([this, code] {
            if (!conn_) return;
            ngtcp2_connection_close_error e;
            ngtcp2_connection_close_error_default(&e);
            ngtcp2_connection_close_error_set_application_error(&e, code, nullptr, 0);
            uint8_t buf[1500];
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &e, now());
            if (n > 0) sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer_), peerLength_);
            dropConnection();
        });
    }
    // A unidirectional stream of the server's with `data` and FIN; false when none could be opened.
    bool openUniStream(const std::string& data) {
        return call([this, data] {
            if (!conn_) return false;
            int64_t id;
            if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return false;
            auto& s = streams_[id];
            s.chunks.push_back(std::make_unique<Bytes>(data.begin(), data.end()));
            s.finPending = true;
            flush();
            return true;
        });
    }
    std::optional<Bytes> exporter(const Bytes& label, const Bytes& context, std::size_t length) {
        return call([&]() -> std::optional<Bytes> {
            if (!session_) return std::nullopt;
            Bytes out(length);
            if (gnutls_prf_rfc5705(session_, label.size(), reinterpret_cast<const char*>(label.data()), context.size(),
                                   reinterpret_cast<const char*>(context.data()), length,
                                   reinterpret_cast<char*>(out.data())) != 0)
                return std::nullopt;
            return out;
        });
    }
    // The reason phrase and whether it was an application close, once the client closed.
    std::optional<std::pair<std::string, bool>> clientClose() {
        return call([this] { return clientClose_; });
    }
    uint64_t packetsReceived() {
        return call([this] { return packetsReceived_; });
    }
    // Resets every echoing stream (RESET_STREAM and STOP_SENDING).
    void resetStreams(uint64_t code = 9) {
        call([this, code] {
            if (!conn_) return;
            for (auto& [id, s] : streams_) ngtcp2_conn_shutdown_stream(conn_, id, code);
            flush();
        });
    }
    // The bytes of the client's one-way streams that ended with FIN.
    std::vector<std::string> oneWayStreams() {
        return call([this] {
            std::vector<std::string> done;
            for (auto& [id, kept] : oneWay_)
                if (kept.second) done.push_back(kept.first);
            return done;
        });
    }
    // How many certificates the client presented on the current connection.
    unsigned clientCertificates() {
        return call([this]() -> unsigned {
            unsigned n = 0;
            if (session_) gnutls_certificate_get_peers(session_, &n);
            return n;
        });
    }
    std::string negotiatedALPN() {
        return call([this]() -> std::string {
            if (!session_) return {};
            gnutls_datum_t p{};
            if (gnutls_alpn_get_selected_protocol(session_, &p) != 0) return {};
            return std::string(reinterpret_cast<char*>(p.data), p.size);
        });
    }

private:
    struct Stream {
        std::deque<std::unique_ptr<Bytes>> chunks;  // kept until the stream closes: the library refers to them
        std::size_t chunk = 0;                      // first chunk not fully written
        std::size_t written = 0;                    // of that chunk
        bool finPending = false;
        bool finSent = false;
    };

    static uint64_t now() {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }

    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(fn));
        }
        uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }

    void run() {
        while (!stopping_) {
            int timeout = 1000;
            if (conn_) {
                uint64_t expiry = ngtcp2_conn_get_expiry(conn_), t = now();
                if (expiry != UINT64_MAX) timeout = expiry <= t ? 0 : static_cast<int>(std::min<uint64_t>((expiry - t) / 1000000 + 1, 1000));
            }
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            poll(fds, 2, timeout);
            if (fds[1].revents & POLLIN) {
                uint64_t v;
                (void)!read(wake_, &v, sizeof v);
                std::deque<std::function<void()>> tasks;
                {
                    std::lock_guard lock(mutex_);
                    tasks.swap(tasks_);
                }
                for (auto& t : tasks) t();
            }
            for (;;) {
                uint8_t buf[65536];
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n <= 0) break;
                onPacket(buf, static_cast<size_t>(n), from, fromLength);
            }
            if (conn_ && ngtcp2_conn_get_expiry(conn_) <= now()) {
                if (ngtcp2_conn_handle_expiry(conn_, now()) != 0) {
                    dropConnection();
                    continue;
                }
            }
            flush();
        }
    }

    void onPacket(const uint8_t* data, size_t size, const sockaddr_storage& from, socklen_t fromLength) {
        ++packetsReceived_;
        bool samePeer = conn_ && fromLength == peerLength_ && std::memcmp(&from, &peer_, fromLength) == 0;
        if (!samePeer) {
            ngtcp2_pkt_hd hd;
            if (ngtcp2_accept(&hd, data, size) != 0) return;
            dropConnection();
            peer_ = from;
            peerLength_ = fromLength;
            if (!accept(hd)) return dropConnection();
        }
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), sizeof local_},
                         {reinterpret_cast<sockaddr*>(&peer_), peerLength_},
                         nullptr};
        ngtcp2_pkt_info pi{};
        int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, size, now());
        if (rv == 0) return;
        if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
            ngtcp2_connection_close_error e;
            ngtcp2_conn_get_connection_close_error(conn_, &e);
            clientClose_ = std::make_pair(std::string(reinterpret_cast<char*>(e.reason), e.reasonlen),
                                          e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION);
            return dropConnection();
        }
        ngtcp2_connection_close_error e;
        ngtcp2_connection_close_error_default(&e);
        if (rv == NGTCP2_ERR_CRYPTO)
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        else
            ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
        uint8_t buf[1500];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &e, now());
        if (n > 0) sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer_), peerLength_);
        dropConnection();
    }

    static ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicTestServer*>(ref->user_data)->conn_; }

    bool accept(const ngtcp2_pkt_hd& hd) {
        if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
        gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
        if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return false;
        connRef_.get_conn = connOf;
        connRef_.user_data = this;
        gnutls_session_set_ptr(session_, &connRef_);
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(config_.alpn.data()),
                            static_cast<unsigned>(config_.alpn.size())};
        gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
        if (config_.requireClientCertificate) gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);

        ngtcp2_callbacks cb{};
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = [](uint8_t* d, size_t n, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, d, n); };
        cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t n, void*) {
            gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, n);
            cid->datalen = n;
            gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return 0;
        };
        cb.recv_stream_data = [](ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t, const uint8_t* d, size_t n,
                                 void* user, void*) {
            auto* self = static_cast<QuicTestServer*>(user);
            ngtcp2_conn_extend_max_stream_offset(c, id, n);
            ngtcp2_conn_extend_max_offset(c, n);
            if (id & 0x2) {  // the client's one-way streams are kept, not echoed
                auto& kept = self->oneWay_[id];
                kept.first.append(reinterpret_cast<const char*>(d), n);
                kept.second = kept.second || (flags & NGTCP2_STREAM_DATA_FLAG_FIN);
                return 0;
            }
            auto& s = self->streams_[id];
            if (n > 0) s.chunks.push_back(std::make_unique<Bytes>(d, d + n));
            if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.finPending = true;
            return 0;
        };
        cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
            static_cast<QuicTestServer*>(user)->streams_.erase(id);
            return 0;
        };
        cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* d, size_t n, void* user) {
            static_cast<QuicTestServer*>(user)->datagrams_.emplace_back(d, d + n);
            return 0;
        };

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_data = 1 << 20;
        params.initial_max_stream_data_bidi_remote = 128 * 1024;
        params.initial_max_stream_data_bidi_local = 128 * 1024;
        params.initial_max_stream_data_uni = 128 * 1024;
        params.initial_max_streams_bidi = config_.maxStreamsBidi;
        params.initial_max_streams_uni = 2;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
        params.max_datagram_frame_size = config_.maxDatagramFrameSize;
        params.original_dcid = hd.dcid;
        ngtcp2_cid scid;
        scid.datalen = 16;
        gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), sizeof local_},
                         {reinterpret_cast<sockaddr*>(&peer_), peerLength_},
                         nullptr};
        if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this) != 0)
            return false;
        ngtcp2_conn_set_tls_native_handle(conn_, session_);
        return true;
    }

    void dropConnection() {
        if (conn_) ngtcp2_conn_del(conn_);
        conn_ = nullptr;
        streams_.clear();
        datagrams_.clear();
        if (session_) gnutls_deinit(session_);
        session_ = nullptr;
    }

    void send(const uint8_t* buf, size_t n) {
        sendto(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&peer_), peerLength_);
    }

    void flush() {
        if (!conn_) return;
        uint8_t buf[1500];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        while (!datagrams_.empty() && ngtcp2_conn_get_handshake_completed(conn_)) {
            auto& d = datagrams_.front();
            ngtcp2_vec v{d.data(), d.size()};
            int accepted = 0;
            auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, sizeof buf, &accepted, 0, 0, &v, 1, now());
            datagrams_.pop_front();
            if (n > 0) send(buf, static_cast<size_t>(n));
        }
        for (int packets = 0; packets < 256; ++packets) {
            int64_t id = -1;
            Stream* s = nullptr;
            for (auto& [sid, st] : streams_) {
                bool hasData = st.chunk < st.chunks.size();
                if ((hasData || (st.finPending && !st.finSent)) && !blocked_.count(sid)) {
                    id = sid;
                    s = &st;
                    break;
                }
            }
            ngtcp2_vec v{nullptr, 0};
            uint32_t flags = s ? NGTCP2_WRITE_STREAM_FLAG_MORE : 0;
            bool last = s && s->chunk + 1 >= s->chunks.size();
            if (s && s->chunk < s->chunks.size()) {
                auto& c = *s->chunks[s->chunk];
                v = {c.data() + s->written, c.size() - s->written};
            }
            if (s && s->finPending && (last || s->chunk >= s->chunks.size())) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize taken = -1;
            auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &taken, flags, id, s ? &v : nullptr,
                                               s ? 1 : 0, now());
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                blocked_.insert(id);
                continue;
            }
            if (s && taken >= 0) advance(*s, static_cast<size_t>(taken), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (n < 0) return dropConnection();
            if (n == 0) break;
            send(buf, static_cast<size_t>(n));
        }
        blocked_.clear();
    }

    static void advance(Stream& s, size_t taken, bool fin) {
        if (s.chunk < s.chunks.size()) {
            s.written += taken;
            if (s.written == s.chunks[s.chunk]->size()) {
                ++s.chunk;
                s.written = 0;
            }
        }
        if (fin && s.chunk >= s.chunks.size()) s.finSent = true;
    }

    QuicTestServerConfig config_;
    int fd_ = -1;
    int wake_ = -1;
    sockaddr_in local_{};
    sockaddr_storage peer_{};
    socklen_t peerLength_ = 0;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_session_t session_ = nullptr;
    ngtcp2_crypto_conn_ref connRef_{};
    ngtcp2_conn* conn_ = nullptr;
    std::map<int64_t, Stream> streams_;
    std::set<int64_t> blocked_;
    std::deque<Bytes> datagrams_;
    std::map<int64_t, std::pair<std::string, bool>> oneWay_;  // bytes and FIN of the client's one-way streams
    std::optional<std::pair<std::string, bool>> clientClose_;
    uint64_t packetsReceived_ = 0;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace muvelo::test
