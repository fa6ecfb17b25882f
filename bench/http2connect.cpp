// HTTP/2 CONNECT proxies: bulk throughput through our tunnel to nghttpx (h2 over TLS, tinyproxy behind it)
// against curl's own HTTPS proxy client through stunnel in front of the same tinyproxy, both uploading to
// one HTTP sink on 127.0.0.1 (ours with a length, curl chunked from its standard input). The sink times
// each upload alike, from its first body byte to its last. nghttp2's own client (nghttp) uploads the
// same body through the same nghttpx besides, as a forwarded request: what nghttpx's receive windows let
// any HTTP/2 client send. Then all three download from that HTTP server,
// each timed where it is received: there our own receive windows (the product's defaults) apply,
// whatever nghttpx announces, and nghttp is given windows of the same sizes. Then 100 concurrent
// tunnels on one session:
// the throughput per stream, and the heap each idle stream keeps. All of it with large nghttpx receive
// windows, then again with nghttpx's own.
// MUVELO_BENCH_BYTES (default 1 GiB), MUVELO_BENCH_ROUNDS (default 3) and MUVELO_BENCH_STREAMS (default
// 100) set a smaller run; MUVELO_BENCH_WINDOW runs one window setting only (0: nghttpx's own, else bytes).

#include "bench/LoopbackSockets.h"
#include "bench/ProxyBenchSupport.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/provider/Frames.h"
#include "platform/system/ResourceUsage.h"
#include "extension/connector/ProxyConnectorHTTP2.h"
#include "shared/transport/TLSPeerVerification.h"
#include "tests/support/HTTP2ProxyPeer.h"

#include <poll.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace {

using namespace muvelo;
using namespace muvelo::bench;
using namespace muvelo::bench::proxy;
using muvelo::bench::blockOnSharedExecutor;

// One upload as the sink saw it.
struct Upload {
    std::chrono::steady_clock::time_point first, last;
    std::size_t bytes = 0;
};

// Takes one HTTP upload per connection (a Content-Length body or a chunked one), discards it, notes when
// its first and last body bytes came, then answers 200 and closes.
class UploadSink {
public:
    // `workers` threads are started at once, before anything is measured: a thread made for each
    // connection would put its own bookkeeping on the heap that the idle streams are measured by.
    explicit UploadSink(std::size_t workers) {
        for (std::size_t i = 0; i < workers; ++i) addWorker();
        listener_ = loopbackSocket();
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 256) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("sink: cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0 || stopping_) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                std::lock_guard lock(pool_->mutex);
                pool_->waiting.push_back(fd);
                if (pool_->idle < pool_->waiting.size()) addWorker();
                pool_->wake.notify_one();
            }
        });
    }
    ~UploadSink() {
        {
            std::lock_guard lock(pool_->mutex);
            pool_->stopping = true;
        }
        pool_->wake.notify_all();
        stopping_ = true;
        if (const int fd = connectTo(port_); fd >= 0) ::close(fd);
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

    // Waits for `count` uploads since the last take and hands them over.
    std::vector<Upload> take(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::minutes(10), [&] { return done_.size() >= count; }))
            throw std::runtime_error("sink: the uploads did not all arrive");
        return std::exchange(done_, {});
    }

private:
    // Its buffer is made once bytes come: an idle tunnel's connection here keeps none (the heap the
    // idle streams keep is measured in this process).
    struct Reader {
        int fd;
        std::vector<uint8_t> buffer;
        std::size_t start = 0, end = 0;
        bool fill() {
            if (buffer.empty()) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, -1) < 0) return false;
                buffer.resize(1 << 20);
            }
            if (start == end) start = end = 0;
            const ssize_t n = ::read(fd, buffer.data() + end, buffer.size() - end);
            if (n <= 0) return false;
            end += static_cast<std::size_t>(n);
            return true;
        }
        std::optional<std::string> line() {
            for (;;) {
                for (std::size_t i = start; i + 1 < end; ++i)
                    if (buffer[i] == '\r' && buffer[i + 1] == '\n') {
                        std::string text(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                         buffer.begin() + static_cast<std::ptrdiff_t>(i));
                        start = i + 2;
                        return text;
                    }
                if (end - start > 16384) return std::nullopt;
                if (start > 0) {
                    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                              buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.begin());
                    end -= start;
                    start = 0;
                }
                if (!fill()) return std::nullopt;
            }
        }
        // Discards `count` body bytes.
        bool skip(std::size_t count, Upload& upload) {
            while (count > 0) {
                if (start == end && !fill()) return false;
                if (upload.bytes == 0) upload.first = std::chrono::steady_clock::now();
                const std::size_t n = std::min(count, end - start);
                start += n;
                count -= n;
                upload.bytes += n;
            }
            upload.last = std::chrono::steady_clock::now();
            return true;
        }
    };

    void serve(int fd) {
        Reader reader{fd, {}};
        Upload upload;
        std::optional<std::size_t> length;
        bool chunked = false;
        const std::optional<std::string> request = reader.line();
        bool whole = request.has_value();
        for (std::optional<std::string> header; whole && (header = reader.line()) && !header->empty();) {
            std::string lower = *header;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.rfind("content-length:", 0) == 0) length = std::strtoull(lower.c_str() + 15, nullptr, 10);
            if (lower.rfind("transfer-encoding:", 0) == 0 && lower.find("chunked") != std::string::npos) chunked = true;
        }
        static const std::string download = "GET /download/";
        if (whole && request->rfind(download, 0) == 0) {
            // A download: the body is timed where it is received.
            const std::size_t count = std::strtoull(request->c_str() + download.size(), nullptr, 10);
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count) +
                                     "\r\nConnection: close\r\n\r\n";
            bool sent = writeAll(fd, reinterpret_cast<const uint8_t*>(head.data()), head.size());
            for (std::size_t at = 0; sent && at < count; at += sendChunk)
                sent = writeAll(fd, payload().data(), std::min(sendChunk, count - at));
            ::shutdown(fd, SHUT_WR);
            while (reader.fill()) reader.start = reader.end;
            ::close(fd);
            return;
        }
        if (length) {
            whole = reader.skip(*length, upload);
        } else if (chunked) {
            for (;;) {
                const auto size = reader.line();
                if (!size) {
                    whole = false;
                    break;
                }
                const std::size_t count = std::strtoull(size->c_str(), nullptr, 16);
                if (count == 0) {
                    whole = reader.line().has_value();
                    break;
                }
                if (!reader.skip(count, upload) || !reader.line()) {
                    whole = false;
                    break;
                }
            }
        }
        if (whole) {
            {
                std::lock_guard lock(mutex_);
                done_.push_back(upload);
            }
            changed_.notify_all();
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)writeAll(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
        }
        ::shutdown(fd, SHUT_WR);
        while (reader.fill()) reader.start = reader.end;
        ::close(fd);
    }

    // Shared with the workers, which may outlive the sink while they wait.
    struct Pool {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<int> waiting;
        std::size_t idle = 0;
        bool stopping = false;
    };

    // Under pool_->mutex, or before the listener thread starts.
    void addWorker() {
        ++pool_->idle;
        std::thread([this, pool = pool_] {
            for (;;) {
                int fd = -1;
                {
                    std::unique_lock lock(pool->mutex);
                    pool->wake.wait(lock, [&] { return pool->stopping || !pool->waiting.empty(); });
                    if (pool->stopping) {
                        --pool->idle;
                        return;
                    }
                    fd = pool->waiting.front();
                    pool->waiting.pop_front();
                    --pool->idle;
                }
                serve(fd);
                std::lock_guard lock(pool->mutex);
                ++pool->idle;
            }
        }).detach();
    }

    std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Upload> done_;
};

double seconds(const Upload& upload) { return std::chrono::duration<double>(upload.last - upload.first).count(); }

// The cores this process and each peer kept busy while a side ran, over all its rounds: a process
// near a whole core is what held that side back; none near one means the windows did.
class CoresBusy {
public:
    explicit CoresBusy(std::vector<std::pair<std::string, pid_t>> groups) : groups_(std::move(groups)) {}

    std::function<double()> measured(const std::string& side, std::function<double()> run) {
        return [this, side, run = std::move(run)] {
            const std::vector<double> before = sample();
            const auto begun = std::chrono::steady_clock::now();
            const double result = run();
            const std::vector<double> after = sample();
            Total& total = totals_[side];
            total.wall += bench::secondsSince(begun);
            total.busy.resize(after.size());
            for (std::size_t i = 0; i < after.size(); ++i) total.busy[i] += after[i] - before[i];
            return result;
        };
    }

    void print(const std::string& side) const {
        const auto found = totals_.find(side);
        if (found == totals_.end() || found->second.wall <= 0) return;
        std::cout << "  cores busy while " << side << " ran: this process "
                  << found->second.busy[0] / found->second.wall;
        for (std::size_t i = 0; i < groups_.size(); ++i)
            std::cout << ", " << groups_[i].first << " " << found->second.busy[i + 1] / found->second.wall;
        std::cout << std::endl;
    }

private:
    struct Total {
        double wall = 0;
        std::vector<double> busy;
    };
    std::vector<double> sample() const {
        std::vector<double> seconds = {processorSeconds("/proc/self/stat")};
        for (const auto& [name, group] : groups_) seconds.push_back(processGroupSeconds(group));
        return seconds;
    }
    std::vector<std::pair<std::string, pid_t>> groups_;
    std::map<std::string, Total> totals_;
};

std::string requestHead(uint16_t sinkPort, std::size_t bytes) {
    return "PUT /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(sinkPort) +
           "\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
}

// One upload of `bytes` through an open tunnel, its answer read.
asio::awaitable<bool> upload(std::shared_ptr<platform::net::Connection> connection, uint16_t sinkPort,
                             std::size_t bytes) {
    const std::string head = requestHead(sinkPort, bytes);
    auto sendingHead = platform::net::sendContent(*connection, Bytes(head.begin(), head.end()));
    co_await std::move(sendingHead);
    for (std::size_t sent = 0; sent < bytes; sent += sendChunk) {
        const std::size_t count = std::min(sendChunk, bytes - sent);
        Bytes chunk(payload().begin(), payload().begin() + static_cast<std::ptrdiff_t>(count));
        auto sending = platform::net::sendContent(*connection, std::move(chunk));
        co_await std::move(sending);
    }
    auto receiving = platform::net::receiveContent(*connection, 12, 4096);
    const platform::net::ReceivedContent answer = co_await std::move(receiving);
    if (!answer.data || answer.data->size() < 12 || std::string(answer.data->begin(), answer.data->begin() + 12) != "HTTP/1.1 200")
        throw std::runtime_error("our client: the sink did not take the upload");
    co_return true;
}

// One download of `bytes` through an open tunnel: the seconds from its first body byte to its last.
asio::awaitable<double> download(std::shared_ptr<platform::net::Connection> connection, uint16_t sinkPort,
                                 std::size_t bytes) {
    const std::string head = "GET /download/" + std::to_string(bytes) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(sinkPort) + "\r\n\r\n";
    auto sendingHead = platform::net::sendContent(*connection, Bytes(head.begin(), head.end()));
    co_await std::move(sendingHead);
    std::string answer;
    const auto headDone = [&answer] {
        return answer.size() >= 4 && answer.compare(answer.size() - 4, 4, "\r\n\r\n") == 0;
    };
    std::size_t body = 0;
    std::chrono::steady_clock::time_point first;
    while (body < bytes) {
        auto receiving = platform::net::receiveContent(*connection, 1, 1 << 20);
        const platform::net::ReceivedContent got = co_await std::move(receiving);
        const std::size_t size = got.data ? got.data->size() : 0;
        // The head is taken byte by byte up to its blank line; the body is only counted.
        std::size_t at = 0;
        while (at < size && !headDone()) answer.push_back(static_cast<char>((*got.data)[at++]));
        if (answer.size() > 16384) throw std::runtime_error("our client: no answer head");
        if (at < size && body == 0) first = std::chrono::steady_clock::now();
        body += size - at;
        if (body < bytes && (got.isComplete || size == 0))
            throw std::runtime_error("our client: the download ended after " + std::to_string(body) + " bytes");
    }
    if (answer.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("our client: the download was refused");
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
}

EstablishedConnection tunnel(const ProxyProfileDTO& profile, uint16_t sinkPort) {
    return blockOnSharedExecutor(ProxyConnector::connect(
            profile, "127.0.0.1", sinkPort, benchTimeouts(), benchPools()));
}

double throughOurTunnel(const ProxyProfileDTO& profile, UploadSink& sink) {
    EstablishedConnection established = tunnel(profile, sink.port());
    blockOnSharedExecutor(upload(established.connection, sink.port(), totalBytes()));
    established.connection->cancel();
    return seconds(sink.take(1).front());
}

double downloadThroughOurTunnel(const ProxyProfileDTO& profile, UploadSink& sink) {
    EstablishedConnection established = tunnel(profile, sink.port());
    const double seconds = blockOnSharedExecutor(download(established.connection, sink.port(), totalBytes()));
    established.connection->cancel();
    return seconds;
}

// curl -p through the TLS proxy into /dev/null: the seconds from its first answer byte to its end, as
// curl itself reports them.
double downloadThroughCurl(const std::string& curl, uint16_t proxyPort, UploadSink& sink, const std::string& times) {
    std::vector<std::string> argv = {curl, "-sS", "-o", "/dev/null", "-p", "--proxy",
                                     "https://127.0.0.1:" + std::to_string(proxyPort), "--proxy-insecure",
                                     "--proxy-user", "alice:s3cret", "-w", "%{time_starttransfer} %{time_total}",
                                     "http://127.0.0.1:" + std::to_string(sink.port()) + "/download/" +
                                         std::to_string(totalBytes())};
    ::unlink(times.c_str());
    const pid_t pid = spawnProgram(argv, times);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("curl failed (" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    std::ifstream in(times);
    double start = 0, total = 0;
    if (!(in >> start >> total) || total <= start) throw std::runtime_error("curl reported no transfer times");
    return total - start;
}

// curl -p through the TLS proxy, the body chunked from its standard input, fed here.
double throughCurl(const std::string& curl, uint16_t proxyPort, UploadSink& sink, const std::string& log) {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for curl");
    std::vector<std::string> argv = {curl, "-sS", "-o", "/dev/null", "-p", "--proxy",
                                     "https://127.0.0.1:" + std::to_string(proxyPort), "--proxy-insecure",
                                     "--proxy-user", "alice:s3cret", "-H", "Expect:", "-T", "-",
                                     "http://127.0.0.1:" + std::to_string(sink.port()) + "/upload"};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0) {
        ::close(input[1]);
        throw std::runtime_error("cannot start curl");
    }
    bool fed = true;
    for (std::size_t sent = 0; fed && sent < totalBytes(); sent += sendChunk) {
        const std::size_t count = std::min(sendChunk, totalBytes() - sent);
        for (std::size_t at = 0; at < count;) {
            const ssize_t n = ::write(input[1], payload().data() + at, count - at);
            if (n <= 0) {
                fed = false;
                break;
            }
            at += static_cast<std::size_t>(n);
        }
    }
    ::close(input[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!fed || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("curl failed (" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    return seconds(sink.take(1).front());
}

// nghttp POSTs `body` through nghttpx, which forwards it to tinyproxy as a proxy request for the sink.
double throughNghttp(const std::string& nghttp, uint16_t proxyPort, UploadSink& sink, const std::string& body,
                     const std::string& log) {
    const pid_t pid = spawnProgram({nghttp, "-n", "-d", body, "-H", ":scheme: http", "-H",
                                    ":authority: 127.0.0.1:" + std::to_string(sink.port()), "-H",
                                    "proxy-authorization: Basic YWxpY2U6czNjcmV0",
                                    "https://127.0.0.1:" + std::to_string(proxyPort) + "/upload"},
                                   log);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("nghttp failed (" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    return seconds(sink.take(1).front());
}

// nghttp GETs `bytes` from the sink through nghttpx as a forwarded request, with receive windows of
// our own sizes: the seconds nghttp reports from sending the request to the body's last byte (the
// answer's first byte is a loopback round trip later).
double downloadThroughNghttp(const std::string& nghttp, uint16_t proxyPort, UploadSink& sink, const std::string& log) {
    ::unlink(log.c_str());
    const pid_t pid = spawnProgram({nghttp, "-n", "-s", "-w", "22", "-W", "24", "-H", ":scheme: http", "-H",
                                    ":authority: 127.0.0.1:" + std::to_string(sink.port()), "-H",
                                    "proxy-authorization: Basic YWxpY2U6czNjcmV0",
                                    "https://127.0.0.1:" + std::to_string(proxyPort) + "/download/" +
                                        std::to_string(totalBytes())},
                                   log);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("nghttp failed (" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    // The statistics end with one line per request: id, responseEnd, requestStart, process, code, ...
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, end, start, process, code;
        if (!(fields >> id >> end >> start >> process >> code) || code != "200" || end.empty() || end[0] != '+')
            continue;
        std::size_t digits = 0;
        const double value = std::stod(process, &digits);
        const std::string unit = process.substr(digits);
        const double scale = unit == "s" ? 1 : unit == "ms" ? 1e-3 : unit == "us" ? 1e-6 : 0;
        if (scale > 0 && value > 0) return value * scale;
    }
    throw std::runtime_error("nghttp reported no download time");
}

// The upload body as a file, for nghttp.
std::string writeBody(const transporttest::TempDir& dir) {
    const std::string path = dir.file("body");
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < totalBytes(); written += sendChunk)
        out.write(reinterpret_cast<const char*>(payload().data()),
                  static_cast<std::streamsize>(std::min(sendChunk, totalBytes() - written)));
    if (!out) throw std::runtime_error("cannot write the upload body");
    return path;
}

// Rounds of each side in turn; records each side's median throughput in MB/s.
void runAlternated(const std::vector<std::pair<std::string, std::function<double()>>>& sides, std::size_t rounds,
                   std::map<std::string, double>& throughput) {
    std::vector<std::vector<double>> rates(sides.size());
    for (std::size_t round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < sides.size(); ++i) {
            rates[i].push_back(static_cast<double>(totalBytes()) / sides[i].second() / 1e6);
            std::cout << (i == 0 ? "" : "; ") << sides[i].first << " round " << round + 1 << ": " << rates[i].back()
                      << " MB/s";
        }
        std::cout << std::endl;
    }
    for (std::size_t i = 0; i < sides.size(); ++i) {
        throughput[sides[i].first] = median(rates[i]);
        std::cout << (i == 0 ? "" : "; ") << sides[i].first << " median: " << throughput[sides[i].first] << " MB/s";
    }
    std::cout << std::endl;
}

ProxyProfileDTO ourProfile(uint16_t port, const transporttest::InteropPKI& pki, int64_t maxStreams) {
    ProxyProfileDTO profile = benchProfile(ProxyType::h2Connect, port, "s3cret");
    profile.username = "alice";
    profile.tls.serverName = "proxy.test";
    profile.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(pki.serverDER);
    profile.http2 = HTTP2ProxyOptions{maxStreams, std::nullopt, std::nullopt};
    return profile;
}

struct ManyFigures {
    double perStream = 0;   // MB/s, the median stream's
    double aggregate = 0;   // MB/s, all bytes over the span from the first byte to the last
    double idleHeap = 0;    // bytes per idle open tunnel
};

// `streams` tunnels on one session, opened and left idle (the heap they keep), then each uploading an
// equal share of the bytes at once.
ManyFigures manyTunnels(const ProxyProfileDTO& profile, UploadSink& sink, std::size_t streams) {
    ManyFigures figures;
    // A first tunnel opens the session, so that the heap below counts streams, not the connection. The
    // heap each stream keeps is the growth over the second half of the tunnels: the first half also
    // fills the threads' caches and pools that every flow of the process shares.
    EstablishedConnection opener = tunnel(profile, sink.port());
    std::vector<EstablishedConnection> open;
    double before = bench::heapBytes();
    for (std::size_t i = 0; i < streams; ++i) {
        if (i == streams / 2) before = bench::heapBytes();
        open.push_back(tunnel(profile, sink.port()));
    }
    figures.idleHeap = (bench::heapBytes() - before) / static_cast<double>(streams - streams / 2);

    const std::size_t share = std::max<std::size_t>(sendChunk, totalBytes() / streams);
    std::vector<std::thread> pushers;
    std::atomic<int> failed = 0;
    for (auto& established : open)
        pushers.emplace_back([&, connection = established.connection] {
            try {
                blockOnSharedExecutor(upload(connection, sink.port(), share));
            } catch (const std::exception&) {
                ++failed;
            }
        });
    for (auto& pusher : pushers) pusher.join();
    if (failed > 0) throw std::runtime_error(std::to_string(failed.load()) + " of the concurrent uploads failed");
    const std::vector<Upload> uploads = sink.take(streams);
    std::vector<double> rates;
    auto first = uploads.front().first, last = uploads.front().last;
    for (const Upload& u : uploads) {
        rates.push_back(static_cast<double>(u.bytes) / seconds(u) / 1e6);
        first = std::min(first, u.first);
        last = std::max(last, u.last);
    }
    figures.perStream = median(rates);
    figures.aggregate = static_cast<double>(share * streams) / std::chrono::duration<double>(last - first).count() / 1e6;
    for (auto& established : open) established.connection->cancel();
    opener.connection->cancel();
    return figures;
}

} // namespace

int main() {
    // The allocator as MuveloCore's host sets it up, where these tunnels run: buffers below 1 MiB come
    // from the heap (with the defaults, each TLS write buffer over 128 KiB was mapped and unmapped).
    platform::system::limitFreedMemoryKept(platform::provider::wire::largeFrame);
    const std::size_t rounds = std::max<std::size_t>(1, fromEnvironment("MUVELO_BENCH_ROUNDS", 3));
    const std::size_t streams = std::max<std::size_t>(1, fromEnvironment("MUVELO_BENCH_STREAMS", 100));
    std::map<std::string, double> figures;
    bench::Ratios ratios;
    try {
        const std::string curl = executable("curl"), nghttp = executable("nghttp");
        if (curl.empty()) throw std::runtime_error("curl is not installed (scripts/setup installs it)");
        if (nghttp.empty()) throw std::runtime_error("nghttp (nghttp2-client) is not installed (scripts/setup installs it)");
        // The 100 tunnels' connections and a few more besides.
        UploadSink sink(streams + 8);
        // First nghttpx as one tuned for throughput runs it: receive windows of 64 MiB, far above what
        // the loopback keeps in flight, so that the tunnel's own path is what is measured. With its
        // default 64 KiB windows (the second run) its WINDOW_UPDATEs pace any HTTP/2 client: each gives
        // back about 40 KB and finds the client waiting with data queued, while curl's TLS proxy has no
        // flow control to wait on.
        std::vector<int64_t> windows = {int64_t(64) << 20, 0};
        if (const char* only = std::getenv("MUVELO_BENCH_WINDOW"); only && *only)
            windows = {static_cast<int64_t>(std::strtoll(only, nullptr, 10))};
        std::string largeSetting;
        for (const int64_t window : windows) {
            const std::string setting =
                window == 0 ? " (nghttpx's windows)" : " (" + std::to_string(window >> 20) + " MiB windows)";
            if (window != 0) largeSetting = setting;
            transporttest::NghttpxConnectProxy proxy(true, static_cast<int>(streams) + 8, window);
            if (!proxy.running) throw std::runtime_error(proxy.problem);
            transporttest::StunnelServer stunnel(proxy.dir, proxy.tinyproxy.port, false);
            if (!stunnel.running) throw std::runtime_error("stunnel (stunnel4) did not start");
            const ProxyProfileDTO profile = ourProfile(proxy.port, *proxy.pki, static_cast<int64_t>(streams) + 1);
            const std::string curlLog = proxy.dir.file("curl.out");

            const std::string ours = "ours/h2-connect" + setting, theirs = "curl/https-proxy" + setting,
                              bare = "nghttp/h2-upload" + setting;
            const std::string body = writeBody(proxy.dir);
            CoresBusy cores({{"nghttpx", proxy.process->pid()},
                             {"tinyproxy", proxy.tinyproxy.process->pid()},
                             {"stunnel", stunnel.process->pid()}});
            runAlternated({{ours, cores.measured(ours, [&] { return throughOurTunnel(profile, sink); })},
                           {theirs, cores.measured(theirs, [&] { return throughCurl(curl, stunnel.port, sink, curlLog); })},
                           {bare, cores.measured(bare, [&] {
                                return throughNghttp(nghttp, proxy.port, sink, body, proxy.dir.file("nghttp.out"));
                            })}},
                          rounds, figures);
            ::unlink(body.c_str());
            for (const std::string& side : {ours, theirs, bare}) cores.print(side);
            ratios.push_back({ours, theirs});
            ratios.push_back({ours, bare});
            // What nghttpx's own windows cost each HTTP/2 client against large ones: nghttp's upload is a
            // forwarded request, which tinyproxy passes on with far fewer reads than a tunnel's bytes (its
            // cores busy above), so ours / nghttp is no like-for-like; each one's own loss is.
            if (window == 0 && !largeSetting.empty())
                for (const std::string side : {"ours/h2-connect", "nghttp/h2-upload"})
                    ratios.push_back({side + setting, side + largeSetting});

            // Downloads: here our own receive windows pace the proxy, the product's defaults in both runs.
            const std::string oursDown = "ours/h2-connect download" + setting,
                              theirsDown = "curl/https-proxy download" + setting,
                              bareDown = "nghttp/h2-download" + setting;
            runAlternated({{oursDown, cores.measured(oursDown, [&] { return downloadThroughOurTunnel(profile, sink); })},
                           {theirsDown, cores.measured(theirsDown, [&] {
                                return downloadThroughCurl(curl, stunnel.port, sink, proxy.dir.file("curl-times.out"));
                            })},
                           {bareDown, cores.measured(bareDown, [&] {
                                return downloadThroughNghttp(nghttp, proxy.port, sink, proxy.dir.file("nghttp-down.out"));
                            })}},
                          rounds, figures);
            ratios.push_back({oursDown, theirsDown});
            ratios.push_back({oursDown, bareDown});
            for (const std::string& side : {oursDown, theirsDown, bareDown}) cores.print(side);

            const std::string label = "ours/" + std::to_string(streams) + " tunnels in all" + setting;
            ManyFigures many;
            cores.measured(label, [&] {
                many = manyTunnels(profile, sink, streams);
                return 0.0;
            })();
            std::cout << streams << " tunnels on one session" << setting << ": " << many.perStream
                      << " MB/s per stream (median), " << many.aggregate << " MB/s in all; "
                      << many.idleHeap / 1024 << " KiB of heap per idle stream (goal <= 4 KiB)" << std::endl;
            figures[label] = many.aggregate;
            ratios.push_back({label, ours});
            cores.print(label);
            benchPools().http2().closeAll();
        }
    } catch (const std::exception& e) {
        std::cout << "failed: " << e.what() << "\n";
    }
    std::cout << "Throughput ratios (goal >= 0.9 for one tunnel):\n";
    bench::printRatios(figures, ratios, " (throughput)");
    platform::runtime::stopSharedExecutors();
    return 0;
}
