// Bytes per second through the own TLS 1.3 record layer (the client's write path: cut, seal, send)
// against OpenSSL's TLS 1.3 client over the same kind of loopback connection, for each suite. Both
// talk to the same in-process OpenSSL server, which reads and discards; the ratio printed is own time
// over OpenSSL's time for the same megabyte. Then whole handshakes (connect, handshake, close) of the own
// client against OpenSSL's client, with the same in-process server.
#include "BenchSupport.h"
#include "LoopbackSockets.h"

#include "shared/protocols/tls/TLS13Client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <optional>
#include <thread>

#include <poll.h>

namespace {

using namespace muvelo;

constexpr std::size_t chunk = 1 << 20;

struct AcceptAll : TLS13ServerAuthenticator {
    void authenticate(const std::vector<TLSBytes>&, uint16_t, TLSByteView, TLSByteView) override {}
};

// A self-signed P-256 certificate made once for the in-process server.
struct ServerIdentity {
    ServerIdentity() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context, NID_X9_62_prime256v1);
        EVP_PKEY_keygen(context, &key);
        EVP_PKEY_CTX_free(context);
        certificate = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
        X509_set_issuer_name(certificate, name);
        X509_sign(certificate, key, EVP_sha256());
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

const char* suiteName(TLS13CipherSuite suite) {
    switch (suite) {
    case TLS13CipherSuite::aes128GCM: return "TLS_AES_128_GCM_SHA256";
    case TLS13CipherSuite::aes256GCM: return "TLS_AES_256_GCM_SHA384";
    case TLS13CipherSuite::chacha20Poly1305: return "TLS_CHACHA20_POLY1305_SHA256";
    }
    return "";
}

void sendAll(int fd, const TLSBytes& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// An OpenSSL server that completes one handshake after another and reads each connection to its end,
// discarding what it reads; with a suite it offers only that one.
class DiscardingServer {
public:
    explicit DiscardingServer(std::optional<TLS13CipherSuite> suite = std::nullopt) {
        static ServerIdentity identity;
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
        SSL_CTX_set_num_tickets(context_, 0);
        if (suite) SSL_CTX_set_ciphersuites(context_, suiteName(*suite));
        SSL_CTX_use_certificate(context_, identity.certificate);
        SSL_CTX_use_PrivateKey(context_, identity.key);
        listener_ = bench::loopbackListener(port_, 64);
        thread_ = std::thread([this] {
            while (!stopping_) {
                pollfd waiting{listener_, POLLIN, 0};
                if (::poll(&waiting, 1, 100) != 1) continue;
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) continue;
                SSL* ssl = SSL_new(context_);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1) {
                    static char buffer[65536];
                    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
                    }
                }
                SSL_free(ssl);
                ::close(fd);
            }
        });
    }
    ~DiscardingServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
    }
    uint16_t port() const { return port_; }

private:
    SSL_CTX* context_;
    int listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The own client's handshake over `fd`; false when the server went away first.
bool ownHandshake(int fd, TLS13Client& client) {
    sendAll(fd, client.start());
    uint8_t buffer[16384];
    while (!client.isEstablished()) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        client.receive(TLSByteView(buffer, static_cast<std::size_t>(n)));
        while (auto event = client.nextEvent())
            if (event->kind == TLS13Client::Event::Kind::send) sendAll(fd, event->bytes);
    }
    return true;
}

TLS13Client benchClient() {
    return TLS13Client(TLS13ClientHello::make("bench", std::nullopt, ProxyCodecEnvironment::system(), {}),
                       std::make_shared<AcceptAll>(), std::nullopt);
}

void ownClient(benchmark::State& state, TLS13CipherSuite suite) {
    DiscardingServer server(suite);
    const int fd = bench::loopbackConnect(server.port());
    TLS13Client client = benchClient();
    if (!ownHandshake(fd, client)) {
        state.SkipWithError("handshake failed");
        ::close(fd);
        return;
    }
    const TLSBytes data(chunk, 0x61);
    for (auto _ : state) sendAll(fd, client.write(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
    sendAll(fd, client.closeNotifyRecord());
    ::close(fd);
}

void openSSLClient(benchmark::State& state, TLS13CipherSuite suite) {
    DiscardingServer server(suite);
    const int fd = bench::loopbackConnect(server.port());
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(context, suiteName(suite));
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    const TLSBytes data(chunk, 0x61);
    for (auto _ : state) {
        for (std::size_t written = 0; written < data.size();) {
            const int n = SSL_write(ssl, data.data() + written, static_cast<int>(data.size() - written));
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(context);
}

void BM_OwnHandshake(benchmark::State& state) {
    DiscardingServer server;
    for (auto _ : state) {
        const int fd = bench::loopbackConnect(server.port());
        TLS13Client client = benchClient();
        if (!ownHandshake(fd, client)) state.SkipWithError("handshake failed");
        sendAll(fd, client.closeNotifyRecord());
        ::close(fd);
    }
}

void BM_OpenSSLHandshake(benchmark::State& state) {
    DiscardingServer server;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    for (auto _ : state) {
        const int fd = bench::loopbackConnect(server.port());
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    }
    SSL_CTX_free(context);
}

void BM_OwnRecords_AES128GCM(benchmark::State& s) { ownClient(s, TLS13CipherSuite::aes128GCM); }
void BM_OwnRecords_AES256GCM(benchmark::State& s) { ownClient(s, TLS13CipherSuite::aes256GCM); }
void BM_OwnRecords_ChaCha20Poly1305(benchmark::State& s) { ownClient(s, TLS13CipherSuite::chacha20Poly1305); }
void BM_OpenSSLRecords_AES128GCM(benchmark::State& s) { openSSLClient(s, TLS13CipherSuite::aes128GCM); }
void BM_OpenSSLRecords_AES256GCM(benchmark::State& s) { openSSLClient(s, TLS13CipherSuite::aes256GCM); }
void BM_OpenSSLRecords_ChaCha20Poly1305(benchmark::State& s) { openSSLClient(s, TLS13CipherSuite::chacha20Poly1305); }

BENCHMARK(BM_OwnRecords_AES128GCM)->UseRealTime();
BENCHMARK(BM_OpenSSLRecords_AES128GCM)->UseRealTime();
BENCHMARK(BM_OwnRecords_AES256GCM)->UseRealTime();
BENCHMARK(BM_OpenSSLRecords_AES256GCM)->UseRealTime();
BENCHMARK(BM_OwnRecords_ChaCha20Poly1305)->UseRealTime();
BENCHMARK(BM_OpenSSLRecords_ChaCha20Poly1305)->UseRealTime();
BENCHMARK(BM_OwnHandshake)->UseRealTime();
BENCHMARK(BM_OpenSSLHandshake)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    muvelo::bench::RatioReporter reporter({{"BM_OwnRecords_AES128GCM/real_time", "BM_OpenSSLRecords_AES128GCM/real_time"},
                                           {"BM_OwnRecords_AES256GCM/real_time", "BM_OpenSSLRecords_AES256GCM/real_time"},
                                           {"BM_OwnRecords_ChaCha20Poly1305/real_time",
                                            "BM_OpenSSLRecords_ChaCha20Poly1305/real_time"},
                                           {"BM_OwnHandshake/real_time", "BM_OpenSSLHandshake/real_time"}});
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
