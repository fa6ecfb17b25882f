// One mebibyte through a fresh AnyTLS session with the default padding scheme (authentication, settings,
// the stream's opening, the data cut into push frames and the first writes padded), against the same
// mebibyte written straight on a TLS connection of the same kind to the same test server: stunnel
// terminating TLS in front of a small server that reads either AnyTLS frames or plain bytes. Each TLS
// connection is opened outside the timing, so the figure is what AnyTLS adds above the TLS it runs in.
// Rounds alternate the two; printed: each median, AnyTLS's time over plain TLS's, and the padding bytes
// each mebibyte took (they come once per session, with its first writes).

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include "bench/BenchSupport.h"
#include "bench/ReferencePeers.h"
#include "bench/SharedExecutorBlockOn.h"
#include "platform/net/Connection.h"
#include "platform/runtime/Executor.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/protocols/anytls/AnyTLSFrames.h"
#include "shared/transport/AnyTLSSession.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "tests/support/TcpPeer.h"

#include <openssl/sha.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace muvelo;
namespace net = platform::net;

constexpr std::size_t mebibyte = 1 << 20;
constexpr std::size_t chunk = 65536;
constexpr int rounds = 15;
const char* const benchPassword = "bench-anytls";
// The destination's push (a name of 11 bytes and a port) counts among the push payloads.
constexpr std::size_t anytlsPayload = mebibyte + 15;

class NoEndpoint : public SessionStreamEndpoint {
public:
    void deliver(Bytes, std::function<void()> completion) override { completion(); }
    void finish() override {}
    void abort(std::exception_ptr) override {}
};

const Bytes& payload() {
    static const Bytes bytes(chunk, 0x42);
    return bytes;
}

// Behind stunnel: a connection that opens with the password's digest is read as AnyTLS (the padding
// after the authentication skipped, push payloads counted, padding frames weighed), any other as plain
// bytes; each connection reports once its mebibyte is in.
class CountingServer {
public:
    CountingServer() : peer_([this](int fd) { serve(fd); }, 2 * rounds + 4) {
        ::SHA256(reinterpret_cast<const unsigned char*>(benchPassword), std::strlen(benchPassword), digest_);
    }
    uint16_t port() const { return peer_.port(); }

    // Waits for the next connection's report; the padding bytes it saw (0 for plain bytes).
    std::size_t nextReport() {
        std::unique_lock lock(lock_);
        reported_.wait(lock, [&] { return reports_.size() > taken_; });
        return reports_[taken_++];
    }

private:
    static bool readExact(int fd, uint8_t* out, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::read(fd, out + done, size - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve(int fd) {
        uint8_t head[32];
        std::size_t waste = 0;
        bool whole = readExact(fd, head, sizeof head);
        std::vector<uint8_t> buffer(chunk);
        if (whole && std::memcmp(head, digest_, sizeof head) == 0) {
            uint8_t length[2];
            whole = readExact(fd, length, 2);
            buffer.resize(std::max<std::size_t>(buffer.size(), std::size_t{length[0]} << 8 | length[1]));
            whole = whole && readExact(fd, buffer.data(), std::size_t{length[0]} << 8 | length[1]);
            for (std::size_t data = 0; whole && data < anytlsPayload;) {
                uint8_t header[AnyTLSFraming::headerSize];
                whole = readExact(fd, header, sizeof header);
                const std::size_t size = std::size_t{header[5]} << 8 | header[6];
                whole = whole && readExact(fd, buffer.data(), size);
                if (header[0] == 2) data += size;
                if (header[0] == 0) waste += AnyTLSFraming::headerSize + size;
            }
        } else {
            for (std::size_t got = sizeof head; whole && got < mebibyte;) {
                const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), mebibyte - got));
                whole = n > 0;
                got += whole ? static_cast<std::size_t>(n) : 0;
            }
        }
        {
            std::lock_guard guard(lock_);
            reports_.push_back(whole ? waste : SIZE_MAX);
        }
        reported_.notify_all();
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
    }

    uint8_t digest_[32];
    std::mutex lock_;
    std::condition_variable reported_;
    std::vector<std::size_t> reports_;
    std::size_t taken_ = 0;
    net::test::TcpPeer peer_;
};

struct Peers {
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("muvelo-bench-anytls-" + std::to_string(::getpid()));
    bool made = (std::filesystem::create_directories(folder), true);
    bench::BenchCertificate certificate{folder};
    CountingServer server;
    std::unique_ptr<bench::Program> stunnel;
    ProxyProfileDTO profile;

    Peers() {
        std::string binary = bench::executable("stunnel4");
        if (binary.empty()) binary = bench::executable("stunnel");
        if (binary.empty() || !certificate.ok) return;
        const uint16_t port = bench::freePort();
        const std::string conf = (folder / "stunnel.conf").string();
        std::ofstream(conf) << "foreground = yes\npid =\n[anytls]\naccept = 127.0.0.1:" << port
                            << "\nconnect = 127.0.0.1:" << server.port() << "\ncert = " << certificate.certificate
                            << "\nkey = " << certificate.key << "\n";
        stunnel = std::make_unique<bench::Program>(std::vector<std::string>{binary, conf},
                                                   (folder / "stunnel.out").string(), port);
        profile.id = UUID::random();
        profile.name = "Bench";
        profile.type = ProxyType::anytls;
        profile.host = "127.0.0.1";
        profile.port = port;
        profile.password = benchPassword;
        profile.tls.serverName = "proxy.test";
        profile.tls.certificateSHA256 = certificate.fingerprint;
    }
    ~Peers() {
        stunnel.reset();
        std::filesystem::remove_all(folder);
    }
};

std::shared_ptr<net::Connection> openTLS(const Peers& peers) {
    return bench::blockOnSharedExecutor(
        ProxyTransportConnection::open(ProxyTransportEndpoint(peers.profile), {}, nullptr, 30, {}, nullptr));
}

struct Sample {
    double seconds = 0;
    std::size_t waste = 0;
};

Sample throughAnyTLS(Peers& peers) {
    auto connection = openTLS(peers);
    const auto begun = std::chrono::steady_clock::now();
    AnyTLSSession::Context context;
    context.seq = 1;
    context.paddingScheme = AnyTLSPaddingScheme::defaultScheme();
    auto session = AnyTLSSession::make(connection, std::move(context), benchPassword, std::nullopt);
    session->start();
    std::promise<std::uint32_t> opened;
    session->open(std::make_shared<NoEndpoint>(), "example.com", 443, 10,
                  [&opened](std::exception_ptr, std::uint32_t streamID) { opened.set_value(streamID); });
    const std::uint32_t id = opened.get_future().get();
    for (std::size_t sent = 0; sent < mebibyte; sent += chunk) session->sendStreamData(payload(), id, {});
    const std::size_t waste = peers.server.nextReport();
    const double seconds = bench::secondsSince(begun);
    session->close();
    connection->cancel();
    return {seconds, waste};
}

Sample throughPlainTLS(Peers& peers) {
    auto connection = openTLS(peers);
    const auto begun = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < mebibyte; sent += chunk)
        connection->send(payload(), net::ContentContext::defaultMessage, true, {});
    const std::size_t waste = peers.server.nextReport();
    const double seconds = bench::secondsSince(begun);
    connection->cancel();
    return {seconds, waste};
}

std::map<std::string, double> gMedians;
double gWastePerMiB = 0;

void BM_AnyTLSAgainstPlainTLS(benchmark::State& state) {
    Peers peers;
    if (!peers.stunnel) {
        state.SkipWithError("stunnel or openssl is not installed (scripts/setup installs them)");
        return;
    }
    std::vector<double> anytls, plain;
    std::size_t waste = 0;
    for (auto _ : state) {
        const Sample a = throughAnyTLS(peers);
        const Sample p = throughPlainTLS(peers);
        if (a.waste == SIZE_MAX || p.waste == SIZE_MAX) {
            state.SkipWithError("the server did not get the whole mebibyte");
            return;
        }
        anytls.push_back(a.seconds);
        plain.push_back(p.seconds);
        waste += a.waste;
        state.SetIterationTime(a.seconds + p.seconds);
    }
    std::sort(anytls.begin(), anytls.end());
    std::sort(plain.begin(), plain.end());
    gMedians["AnyTLSSession_MiB"] = anytls[anytls.size() / 2];
    gMedians["PlainTLS_MiB"] = plain[plain.size() / 2];
    gWastePerMiB = static_cast<double>(waste) / static_cast<double>(anytls.size());
    state.counters["padding_bytes_per_MiB"] = gWastePerMiB;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * mebibyte));
}

BENCHMARK(BM_AnyTLSAgainstPlainTLS)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    muvelo::bench::RatioReporter reporter({}, [](const muvelo::bench::RatioReporter::Nanoseconds&) {
        for (const auto& [name, seconds] : gMedians) std::cout << name << " median: " << seconds * 1e3 << " ms\n";
        muvelo::bench::printRatios(gMedians, {{"AnyTLSSession_MiB", "PlainTLS_MiB"}}, " (time, median)");
        std::cout << "padding bytes per MiB: " << gWastePerMiB << "\n";
    });
    const int result = muvelo::bench::runBenchmarks(argc, argv, &reporter);
    muvelo::platform::runtime::stopSharedExecutors();
    return result;
}
