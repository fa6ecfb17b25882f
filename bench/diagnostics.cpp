// The diagnostics report's two heavy steps, each against a plain reference in the same run:
//   - the redactor over 10 MiB of log with the rules of 20 proxies, against one memmem pass per rule
//     over the same bytes (the scan no matcher can avoid). Goal: 50 MB/s or more on one core; it also
//     prints the rate.
//   - the redactor over 20 MiB of log with the rules of 100 and of 1,000 proxies or subscription
//     nodes, against one memmem pass of one needle over the same bytes: the text is scanned once,
//     however many secrets there are, so the ratio stays near that of 100 as the nodes grow tenfold.
//   - the report of 500 proxies and 10,000 log lines built and zipped, against zipping the same text
//     unredacted. Goal: under 5 s, and under 64 MB above idle: printed from the allocator's figures
//     and as the process's peak resident size (VmHWM, reset before the report's runs) above its
//     resident size then.
#include "BenchSupport.h"

#include "app/diagnostics/DiagnosticArchive.h"
#include "app/diagnostics/DiagnosticReport.h"
#include "app/diagnostics/Redaction.h"

#include <malloc.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

using namespace muvelo;

std::vector<ProxyRedactionInput> benchProxies(int count) {
    std::vector<ProxyRedactionInput> proxies;
    for (int i = 0; i < count; ++i) {
        proxies.push_back({"node" + std::to_string(i) + ".relay.example", 8000 + i, "user" + std::to_string(i),
                           "Secret-" + std::to_string(i) + "-pass"});
    }
    return proxies;
}

std::string benchLog(std::size_t bytes, int proxies) {
    std::string log;
    log.reserve(bytes + 256);
    for (int i = 0; log.size() < bytes; ++i) {
        const int p = i % proxies;
        log += "2025-01-31T14:05:09.123456+0100 host MuveloCore[812]: [relay] tcp 10.0.0." + std::to_string(i % 250) +
               ":5" + std::to_string(i % 1000) + " -> www.destination" + std::to_string(i % 97) +
               ".example:443 via node" + std::to_string(p) + ".relay.example:" + std::to_string(8000 + p) +
               (i % 50 == 0 ? " auth user=user" + std::to_string(p) : std::string()) + "\n";
    }
    return log;
}

const std::string& tenMiB() {
    static const std::string log = benchLog(10u << 20, 20);
    return log;
}

void BM_RedactLog(benchmark::State& state) {
    const auto rules = proxyRedactionRules(benchProxies(20));
    for (auto _ : state) benchmark::DoNotOptimize(LogRedactor::redact(tenMiB(), rules));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tenMiB().size()));
}

const std::string& twentyMiBOfManyNodes() {
    static const std::string log = benchLog(20u << 20, 1000);
    return log;
}

void BM_RedactLogNodes(benchmark::State& state) {
    const auto rules = proxyRedactionRules(benchProxies(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(LogRedactor::redact(twentyMiBOfManyNodes(), rules));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * twentyMiBOfManyNodes().size()));
}

void BM_MemmemOnce(benchmark::State& state) {
    const std::string_view needle = "node999.relay.example:8999";
    const std::string& log = twentyMiBOfManyNodes();
    for (auto _ : state) {
        std::size_t found = 0;
        const char* at = log.data();
        const char* end = at + log.size();
        while (const void* hit = memmem(at, static_cast<std::size_t>(end - at), needle.data(), needle.size())) {
            ++found;
            at = static_cast<const char*>(hit) + needle.size();
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}

void BM_MemmemPerRule(benchmark::State& state) {
    const auto rules = proxyRedactionRules(benchProxies(20));
    for (auto _ : state) {
        std::size_t found = 0;
        for (const RedactionRule& rule : rules) {
            const char* at = tenMiB().data();
            const char* end = at + tenMiB().size();
            while (const void* hit = memmem(at, static_cast<std::size_t>(end - at), rule.needle.data(), rule.needle.size())) {
                ++found;
                at = static_cast<const char*>(hit) + rule.needle.size();
            }
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tenMiB().size()));
}

struct ReportBench {
    std::string folder;
    std::string live = benchLog(10000 * 150, 500);
    ReportBench() {
        char pattern[] = "/tmp/muvelo-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        // Exactly 10,000 lines.
        std::size_t at = 0;
        for (int i = 0; i < 10000 && at != std::string::npos; ++i) at = live.find('\n', at) + 1;
        live.resize(at);
    }
    ~ReportBench() { std::filesystem::remove_all(folder); }
};

ReportBench& reportBench() {
    static ReportBench bench;
    return bench;
}

double peakAboveIdle = 0;

// A field of /proc/self/status in KiB; -1 when absent.
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::stol(line.substr(length + 1));
    return -1;
}

// The peak resident size the report's runs reached above the resident size before them, in KiB; the
// process's whole peak when the kernel does not let it be reset.
long residentBeforeReport = -1;
bool peakWasReset = false;

void BM_WriteReport(benchmark::State& state) {
    // The earlier benchmarks' 10 MiB logs are not the report's: the peak starts again here.
    peakWasReset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush);
    residentBeforeReport = statusKiB("VmRSS");
    const double idle = static_cast<double>(mallinfo2().uordblks);
    for (auto _ : state) {
        DiagnosticReportInputs inputs;
        inputs.liveCapture = reportBench().live;
        inputs.rules = proxyRedactionRules(benchProxies(500));
        inputs.meta = {Date{}, 600, "2.4 (118)", "6.1.0"};
        inputs.activity = std::string("12:00 started\n");
        inputs.lookBack = reportBench().live;
        const std::string report = makeReport(inputs);
        peakAboveIdle = std::max(peakAboveIdle, static_cast<double>(mallinfo2().uordblks) - idle);
        benchmark::DoNotOptimize(writeDiagnosticArchive(report, "Muvelo-diagnostics-bench", reportBench().folder));
    }
}

void BM_ZipUnredacted(benchmark::State& state) {
    for (auto _ : state) {
        const std::string text = reportBench().live + reportBench().live;
        benchmark::DoNotOptimize(writeDiagnosticArchive(text, "Muvelo-diagnostics-plain", reportBench().folder));
    }
}

BENCHMARK(BM_RedactLog)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MemmemPerRule)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RedactLogNodes)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MemmemOnce)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteReport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZipUnredacted)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    bench::RatioReporter reporter({{"BM_RedactLog/iterations:5", "BM_MemmemPerRule/iterations:5"},
                                   {"BM_RedactLogNodes/100/iterations:3", "BM_MemmemOnce/iterations:5"},
                                   {"BM_RedactLogNodes/1000/iterations:3", "BM_MemmemOnce/iterations:5"},
                                   {"BM_WriteReport/iterations:3", "BM_ZipUnredacted/iterations:3"}},
                                  [](const bench::RatioReporter::Nanoseconds& times) {
                                      const auto redact = times.find("BM_RedactLog/iterations:5");
                                      if (redact != times.end() && redact->second > 0)
                                          std::cout << "redactor: " << (10.0 * 1048576 / 1e6) / (redact->second / 1e9)
                                                    << " MB/s\n";
                                      std::cout << "report memory above idle: " << peakAboveIdle / 1048576 << " MiB\n";
                                      const long peak = statusKiB("VmHWM");
                                      if (peakWasReset && peak >= 0 && residentBeforeReport >= 0)
                                          std::cout << "report peak resident above the start (VmHWM): "
                                                    << static_cast<double>(peak - residentBeforeReport) / 1024 << " MiB\n";
                                      else if (peak >= 0)
                                          std::cout << "process peak resident (VmHWM, not reset): "
                                                    << static_cast<double>(peak) / 1024 << " MiB\n";
                                  });
    return bench::runBenchmarks(argc, argv, &reporter);
}
