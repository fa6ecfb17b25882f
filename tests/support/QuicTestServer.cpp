#include "tests/support/QuicTestServer.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace muvelo::test {

class QuicTestServer::Core {
    friend class QuicTestServer;

public:
    explicit Core(QuicTestServerConfig config, QuicTestApplication* application = nullptr)
        : config_(std::move(config)), application_(application) {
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

    ~Core() {
        post([this] { stopping_ = true; });
        thread_.join();
        while (!connections_.empty()) drop(connections_.begin()->second.get());
        gnutls_certificate_free_credentials(credentials_);
        ::close(fd_);
        ::close(wake_);
    }

    uint16_t port() const { return ntohs(local_.sin_port); }

    // Runs `fn` on the server's thread and waits for it.
    template <class F>
    auto call(F fn) -> decltype(fn()) {
        return callThrough([this](std::function<void()> task) { post(std::move(task)); }, std::move(fn));
    }
    // Runs `fn` on the server's thread later, with the link of connection `serial` when it is still there.
    void postTo(uint64_t serial, std::function<void(QuicTestLink&)> fn) {
        post([this, serial, fn = std::move(fn)] {
            for (auto& [peer, c] : connections_)
                if (c->serial_ == serial) return fn(*c);
        });
    }

    bool handshakeCompleted() {
        return call([this] { return latest() && ngtcp2_conn_get_handshake_completed(latest()->conn) != 0; });
    }
    std::size_t connectionCount() {
        return call([this] { return connections_.size(); });
    }
    // Application close of the latest connection.
    void closeConnection(uint64_t code = 7) {
        call([this, code] {
            if (Connection* c = latest()) closeNow(c, code);
        });
    }
    // A unidirectional stream of the server's with `data` (and FIN); false when none could be opened.
    bool openUniStream(const std::string& data, bool fin = true) {
        return call([this, data, fin] {
            Connection* c = latest();
            if (!c || !c->openOneWay(Bytes(data.begin(), data.end()), fin)) return false;
            if (!flush(*c)) drop(c);
            return true;
        });
    }
    std::optional<Bytes> exporter(const Bytes& label, const Bytes& context, std::size_t length) {
        return call([&]() -> std::optional<Bytes> {
            Connection* c = latest();
            return c ? c->exporter(label, context, length) : std::nullopt;
        });
    }
    // The reason phrase and whether it was an application close, once a client closed.
    std::optional<std::pair<std::string, bool>> clientClose() {
        return call([this] { return clientClose_; });
    }
    uint64_t packetsReceived() {
        return call([this] { return packetsReceived_; });
    }
    // Resets every echoing stream (RESET_STREAM and STOP_SENDING) of the latest connection.
    void resetStreams(uint64_t code = 9) {
        call([this, code] {
            Connection* c = latest();
            if (!c) return;
            for (auto& [id, s] : c->streams) ngtcp2_conn_shutdown_stream(c->conn, id, code);
            if (!flush(*c)) drop(c);
        });
    }
    // The bytes of the client's one-way streams that ended with FIN (or all of them), on the latest
    // connection.
    std::vector<std::string> oneWayStreams(bool endedOnly = true) {
        return call([this, endedOnly] {
            std::vector<std::string> done;
            if (Connection* c = latest())
                for (auto& [id, kept] : c->oneWay)
                    if (kept.second || !endedOnly) done.push_back(kept.first);
            return done;
        });
    }
    // How many certificates the client presented on the latest connection.
    unsigned clientCertificates() {
        return call([this]() -> unsigned {
            unsigned n = 0;
            if (Connection* c = latest()) gnutls_certificate_get_peers(c->session, &n);
            return n;
        });
    }
    std::string negotiatedALPN() {
        return call([this]() -> std::string {
            Connection* c = latest();
            if (!c) return {};
            gnutls_datum_t p{};
            if (gnutls_alpn_get_selected_protocol(c->session, &p) != 0) return {};
            return std::string(reinterpret_cast<char*>(p.data), p.size);
        });
    }

private:
    struct Stream {
        std::deque<std::unique_ptr<Bytes>> chunks;  // kept until acknowledged: the library refers to them
        std::size_t chunk = 0;                      // first chunk not fully written
        std::size_t written = 0;                    // of that chunk
        uint64_t frontOffset = 0;                   // stream offset of chunks.front()
        uint64_t acked = 0;                         // the peer has every byte below this
        bool finPending = false;
        bool finSent = false;
    };

    struct Connection final : QuicTestLink {
        Core* server = nullptr;
        uint64_t serial_ = 0;
        sockaddr_storage peer{};
        socklen_t peerLength = 0;
        gnutls_session_t session = nullptr;
        ngtcp2_crypto_conn_ref connRef{};
        ngtcp2_conn* conn = nullptr;
        std::map<int64_t, Stream> streams;
        std::set<int64_t> blocked;
        std::deque<Bytes> datagrams;
        std::map<int64_t, std::pair<std::string, bool>> oneWay;  // bytes and FIN of the client's one-way streams
        uint64_t datagramsAcked = 0;

        uint64_t serial() const override { return serial_; }
        void write(int64_t id, Bytes bytes, bool fin) override {
            auto& s = streams[id];
            if (!bytes.empty()) s.chunks.push_back(std::make_unique<Bytes>(std::move(bytes)));
            if (fin) s.finPending = true;
        }
        void sendDatagram(Bytes payload) override { datagrams.push_back(std::move(payload)); }
        void resetStream(int64_t id, uint64_t code) override { ngtcp2_conn_shutdown_stream(conn, id, code); }
        void close(uint64_t code) override { closing = code; }
        std::optional<uint64_t> closing;
        bool openOneWay(Bytes data, bool fin = true) override {
            int64_t id;
            if (ngtcp2_conn_open_uni_stream(conn, &id, nullptr) != 0) return false;
            auto& s = streams[id];
            if (!data.empty()) s.chunks.push_back(std::make_unique<Bytes>(std::move(data)));
            s.finPending = fin;
            return true;
        }
        std::optional<Bytes> exporter(const Bytes& label, const Bytes& context, std::size_t length) override {
            Bytes out(length);
            if (gnutls_prf_rfc5705(session, label.size(), reinterpret_cast<const char*>(label.data()), context.size(),
                                   reinterpret_cast<const char*>(context.data()), length,
                                   reinterpret_cast<char*>(out.data())) != 0)
                return std::nullopt;
            return out;
        }
        void consumed(int64_t id, std::size_t bytes) override {
            ngtcp2_conn_extend_max_stream_offset(conn, id, bytes);
            ngtcp2_conn_extend_max_offset(conn, bytes);
        }
        std::size_t unsent(int64_t id) const override {
            auto it = streams.find(id);
            if (it == streams.end()) return 0;
            std::size_t left = 0;
            for (std::size_t i = it->second.chunk; i < it->second.chunks.size(); ++i) left += it->second.chunks[i]->size();
            return left - it->second.written;
        }
        void send(const uint8_t* buf, size_t n) {
            sendto(server->fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
        }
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

    Connection* latest() {
        Connection* found = nullptr;
        for (auto& [peer, c] : connections_)
            if (!found || c->serial_ > found->serial_) found = c.get();
        return found;
    }

    void run() {
        while (!stopping_) {
            int timeout = 1000;
            uint64_t t = now();
            for (auto& [peer, c] : connections_) {
                uint64_t expiry = ngtcp2_conn_get_expiry(c->conn);
                if (expiry != UINT64_MAX)
                    timeout = std::min(timeout, expiry <= t ? 0 : static_cast<int>(std::min<uint64_t>((expiry - t) / 1000000 + 1, 1000)));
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
                for (auto& task : tasks) task();
            }
            for (int packets = 0; packets < 1024; ++packets) {
                uint8_t buf[65536];
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n <= 0) break;
                onPacket(buf, static_cast<size_t>(n), from, fromLength);
            }
            std::vector<Connection*> expired, closing;
            for (auto& [peer, c] : connections_) {
                if (c->closing) closing.push_back(c.get());
                else if (ngtcp2_conn_get_expiry(c->conn) <= now() && ngtcp2_conn_handle_expiry(c->conn, now()) != 0)
                    expired.push_back(c.get());
            }
            for (Connection* c : expired) drop(c);
            for (Connection* c : closing) closeNow(c, *c->closing);
            std::vector<Connection*> failed;
            for (auto& [peer, c] : connections_)
                if (!flush(*c)) failed.push_back(c.get());
            for (Connection* c : failed) drop(c);
        }
    }

    static std::string peerKey(const sockaddr_storage& from, socklen_t length) {
        return std::string(reinterpret_cast<const char*>(&from), length);
    }

    void onPacket(const uint8_t* data, size_t size, const sockaddr_storage& from, socklen_t fromLength) {
        ++packetsReceived_;
        const std::string key = peerKey(from, fromLength);
        auto it = connections_.find(key);
        Connection* c = it == connections_.end() ? nullptr : it->second.get();
        if (!c) {
            ngtcp2_pkt_hd hd;
            if (ngtcp2_accept(&hd, data, size) != 0) return;
            auto fresh = std::make_unique<Connection>();
            fresh->server = this;
            fresh->serial_ = ++serials_;
            fresh->peer = from;
            fresh->peerLength = fromLength;
            c = fresh.get();
            connections_[key] = std::move(fresh);
            if (!accept(*c, hd)) return drop(c);
        }
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), sizeof local_},
                         {reinterpret_cast<sockaddr*>(&c->peer), c->peerLength},
                         nullptr};
        ngtcp2_pkt_info pi{};
        const uint64_t ackedBefore = c->datagramsAcked;
        int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, size, now());
        if (rv == 0) {
            // The client's acknowledgement of an answer goes unanswered, or the two would never stop.
            if (config_.answerEachPacket && c->datagramsAcked == ackedBefore &&
                ngtcp2_conn_get_handshake_completed(c->conn))
                c->datagrams.push_back(Bytes{'!'});
            return;
        }
        if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
            ngtcp2_connection_close_error e;
            ngtcp2_conn_get_connection_close_error(c->conn, &e);
            clientClose_ = std::make_pair(std::string(reinterpret_cast<char*>(e.reason), e.reasonlen),
                                          e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION);
            return drop(c);
        }
        ngtcp2_connection_close_error e;
        ngtcp2_connection_close_error_default(&e);
        if (rv == NGTCP2_ERR_CRYPTO)
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
        else
            ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
        uint8_t buf[1500];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf, sizeof buf, &e, now());
        if (n > 0) c->send(buf, static_cast<size_t>(n));
        drop(c);
    }

    static ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn; }

    bool accept(Connection& c, const ngtcp2_pkt_hd& hd) {
        if (gnutls_init(&c.session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
        gnutls_priority_set_direct(c.session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
        if (ngtcp2_crypto_gnutls_configure_server_session(c.session) != 0) return false;
        c.connRef.get_conn = connOf;
        c.connRef.user_data = &c;
        gnutls_session_set_ptr(c.session, &c.connRef);
        gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, credentials_);
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(config_.alpn.data()),
                            static_cast<unsigned>(config_.alpn.size())};
        gnutls_alpn_set_protocols(c.session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
        if (config_.requireClientCertificate) gnutls_certificate_server_set_request(c.session, GNUTLS_CERT_REQUIRE);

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
        cb.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* d, size_t n,
                                 void* user, void*) {
            auto* self = static_cast<Connection*>(user);
            const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
            if (id & 0x2) {  // the client's one-way streams are kept, not echoed
                ngtcp2_conn_extend_max_stream_offset(conn, id, n);
                ngtcp2_conn_extend_max_offset(conn, n);
                auto& kept = self->oneWay[id];
                kept.first.append(reinterpret_cast<const char*>(d), n);
                kept.second = kept.second || fin;
                if (self->server->application_) self->server->application_->oneWayData(*self, id, d, n, fin);
                return 0;
            }
            if (self->server->application_) {
                self->server->application_->streamData(*self, id, d, n, fin);
                return 0;
            }
            ngtcp2_conn_extend_max_stream_offset(conn, id, n);
            ngtcp2_conn_extend_max_offset(conn, n);
            auto& s = self->streams[id];
            if (n > 0) s.chunks.push_back(std::make_unique<Bytes>(d, d + n));
            if (fin) s.finPending = true;
            return 0;
        };
        cb.stream_close = [](ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user, void*) {
            auto* self = static_cast<Connection*>(user);
            self->streams.erase(id);
            // A closed stream of the client's gives its place back.
            if (!(id & 0x1)) (id & 0x2) ? ngtcp2_conn_extend_max_streams_uni(conn, 1) : ngtcp2_conn_extend_max_streams_bidi(conn, 1);
            if (self->server->application_) self->server->application_->streamClosed(*self, id);
            return 0;
        };
        cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length, void* user,
                                         void*) {
            auto* self = static_cast<Connection*>(user);
            auto it = self->streams.find(id);
            if (it == self->streams.end()) return 0;
            Stream& st = it->second;
            st.acked = std::max(st.acked, offset + length);
            while (st.chunk > 0 && st.frontOffset + st.chunks.front()->size() <= st.acked) {
                st.frontOffset += st.chunks.front()->size();
                st.chunks.pop_front();
                --st.chunk;
            }
            return 0;
        };
        cb.ack_datagram = [](ngtcp2_conn*, uint64_t, void* user) {
            ++static_cast<Connection*>(user)->datagramsAcked;
            return 0;
        };
        cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* d, size_t n, void* user) {
            auto* self = static_cast<Connection*>(user);
            if (self->server->application_) self->server->application_->datagram(*self, d, n);
            else self->datagrams.emplace_back(d, d + n);
            return 0;
        };

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_data = config_.connectionWindow;
        params.initial_max_stream_data_bidi_remote = config_.streamWindow;
        params.initial_max_stream_data_bidi_local = config_.streamWindow;
        params.initial_max_stream_data_uni = config_.streamWindow;
        params.initial_max_streams_bidi = config_.maxStreamsBidi;
        params.initial_max_streams_uni = config_.maxStreamsUni;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
        params.max_datagram_frame_size = config_.maxDatagramFrameSize;
        params.original_dcid = hd.dcid;
        ngtcp2_cid scid;
        scid.datalen = 16;
        gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), sizeof local_},
                         {reinterpret_cast<sockaddr*>(&c.peer), c.peerLength},
                         nullptr};
        if (ngtcp2_conn_server_new(&c.conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, &c) != 0)
            return false;
        ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
        return true;
    }

    void closeNow(Connection* c, uint64_t code) {
        ngtcp2_connection_close_error e;
        ngtcp2_connection_close_error_default(&e);
        ngtcp2_connection_close_error_set_application_error(&e, code, nullptr, 0);
        uint8_t buf[1500];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf, sizeof buf, &e, now());
        if (n > 0) c->send(buf, static_cast<size_t>(n));
        drop(c);
    }

    void drop(Connection* c) {
        if (application_ && c->conn) application_->connectionClosed(*c);
        if (c->conn) ngtcp2_conn_del(c->conn);
        if (c->session) gnutls_deinit(c->session);
        connections_.erase(peerKey(c->peer, c->peerLength));
    }

    // False when the connection failed and must go.
    bool flush(Connection& c) {
        if (application_) application_->flushed(c);
        uint8_t buf[1500];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        while (!c.datagrams.empty() && ngtcp2_conn_get_handshake_completed(c.conn)) {
            auto& d = c.datagrams.front();
            ngtcp2_vec v{d.data(), d.size()};
            int accepted = 0;
            auto n = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, buf, sizeof buf, &accepted, 0, 0, &v, 1, now());
            // A packet full of other frames still goes; its datagram waits for the next one.
            if (n > 0) c.send(buf, static_cast<size_t>(n));
            if (n < 0 || accepted) c.datagrams.pop_front();
            if (n == 0) break;
        }
        for (int packets = 0; packets < 256; ++packets) {
            int64_t id = -1;
            Stream* s = nullptr;
            for (auto& [sid, st] : c.streams) {
                bool hasData = st.chunk < st.chunks.size();
                if ((hasData || (st.finPending && !st.finSent)) && !c.blocked.count(sid)) {
                    id = sid;
                    s = &st;
                    break;
                }
            }
            ngtcp2_vec v{nullptr, 0};
            uint32_t flags = s ? NGTCP2_WRITE_STREAM_FLAG_MORE : 0;
            bool last = s && s->chunk + 1 >= s->chunks.size();
            if (s && s->chunk < s->chunks.size()) {
                auto& chunk = *s->chunks[s->chunk];
                v = {chunk.data() + s->written, chunk.size() - s->written};
            }
            if (s && s->finPending && (last || s->chunk >= s->chunks.size())) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize taken = -1;
            auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, sizeof buf, &taken, flags, id, s ? &v : nullptr,
                                               s ? 1 : 0, now());
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                c.blocked.insert(id);
                continue;
            }
            if (s && taken >= 0) advance(*s, static_cast<size_t>(taken), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (n < 0) return false;
            if (n == 0) break;
            c.send(buf, static_cast<size_t>(n));
        }
        c.blocked.clear();
        return true;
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
    QuicTestApplication* application_ = nullptr;
    int fd_ = -1;
    int wake_ = -1;
    sockaddr_in local_{};
    gnutls_certificate_credentials_t credentials_ = nullptr;
    std::map<std::string, std::unique_ptr<Connection>> connections_;
    uint64_t serials_ = 0;
    std::optional<std::pair<std::string, bool>> clientClose_;
    uint64_t packetsReceived_ = 0;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

QuicTestServer::QuicTestServer(QuicTestServerConfig config, QuicTestApplication* application)
    : core_(std::make_unique<Core>(std::move(config), application)) {}

QuicTestServer::~QuicTestServer() = default;

uint16_t QuicTestServer::port() const { return core_->port(); }
void QuicTestServer::post(std::function<void()> fn) { core_->post(std::move(fn)); }
void QuicTestServer::postTo(uint64_t serial, std::function<void(QuicTestLink&)> fn) {
    core_->postTo(serial, std::move(fn));
}
bool QuicTestServer::handshakeCompleted() { return core_->handshakeCompleted(); }
std::size_t QuicTestServer::connectionCount() { return core_->connectionCount(); }
void QuicTestServer::closeConnection(uint64_t code) { core_->closeConnection(code); }
bool QuicTestServer::openUniStream(const std::string& data, bool fin) { return core_->openUniStream(data, fin); }
std::optional<Bytes> QuicTestServer::exporter(const Bytes& label, const Bytes& context, std::size_t length) {
    return core_->exporter(label, context, length);
}
std::optional<std::pair<std::string, bool>> QuicTestServer::clientClose() { return core_->clientClose(); }
uint64_t QuicTestServer::packetsReceived() { return core_->packetsReceived(); }
void QuicTestServer::resetStreams(uint64_t code) { core_->resetStreams(code); }
std::vector<std::string> QuicTestServer::oneWayStreams(bool endedOnly) { return core_->oneWayStreams(endedOnly); }
unsigned QuicTestServer::clientCertificates() { return core_->clientCertificates(); }
std::string QuicTestServer::negotiatedALPN() { return core_->negotiatedALPN(); }

}  // namespace muvelo::test
