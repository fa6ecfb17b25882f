// The app resolver over 1,000 paths of a folder the benchmark makes (scripts, tools, folders):
//   - cold: a new resolver classifies every path (the file-system reads of each), against the same
//     paths only tested for existence;
//   - warm: 1,000 stored identifiers shown again from the resolver's cache, against a plain map lookup
//     of the same texts.
// Goal: a warm lookup at most 5 us each.
#include "BenchSupport.h"

#include "app/rules/AppResolver.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"
#include "platform/system/FileWrite.h"

#include <QApplication>

#include <stdlib.h>
#include <unordered_map>

namespace {

using namespace muvelo;

constexpr int pathCount = 1000;

// QApplication keeps a reference to argc and uses argv for as long as it lives, so both are static
// like the application itself. It is made on the first call and never deleted, so no Qt teardown
// runs among the static destructors at exit.
QApplication& application() {
    static int argc = 3;
    static char name[] = "bench_appresolver", option[] = "-platform", platform[] = "offscreen";
    static char* argv[] = {name, option, platform, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Answers with a default Answer and awaits nothing, so no outside identity lookup enters the
// timings.
class NoIdentities final : public ToolIdentitySource {
public:
    asio::awaitable<Answer> signingIdentifier(std::string) override { co_return Answer{}; }
};

// Finds no application for any identifier, which keeps the results independent of what is
// installed on the machine.
class NoApps final : public InstalledAppLocator {
public:
    std::optional<std::string> applicationPath(const std::string&) override { return std::nullopt; }
};

struct Folder {
    std::string root;
    std::vector<std::string> paths;
    std::vector<std::string> identifiers;

    // Of the 1,000 items, 334 are .py scripts (i = 0, 3, ...), 333 are shell scripts without an
    // extension (i = 1, 4, ...) and 333 are folders (i = 2, 5, ...).
    Folder() {
        application();
        char pattern[] = "/tmp/muvelo-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        for (int i = 0; i < pathCount; ++i) {
            const std::string base = root + "/item" + std::to_string(i);
            switch (i % 3) {
            case 0:
                platform::system::writeFileAtomically(base + ".py", "#!/usr/bin/env python3\n", 0700);
                paths.push_back(base + ".py");
                break;
            case 1:
                platform::system::writeFileAtomically(base, "#!/bin/sh\n", 0700);
                paths.push_back(base);
                break;
            default:
                platform::system::makeFolder(base);
                paths.push_back(base);
                break;
            }
            // Alternates by parity: 0 gives "cli:/usr/bin/tool0", 1 gives "org.example.app1".
            // These texts are all distinct and name nothing in the folder made above.
            identifiers.push_back(i % 2 ? "org.example.app" + std::to_string(i) : "cli:/usr/bin/tool" + std::to_string(i));
        }
    }
    ~Folder() { platform::system::removeItem(root); }
};

Folder& folder() {
    static Folder* shared = new Folder();
    // The folder outlives every benchmark; only its files go when the process ends.
    static const struct Remover {
        ~Remover() { platform::system::removeItem(shared->root); }
    } remover;
    return *shared;
}

// At namespace scope because every resolver is handed these same two objects; they hold no state,
// so sharing them carries nothing from one benchmark to the next.
NoIdentities identities;
NoApps apps;

void BM_ResolvePathsCold(benchmark::State& state) {
    const auto& paths = folder().paths;
    for (auto _ : state) {
        // Made anew inside the timed loop, so no pass can use what an earlier resolver cached. The
        // kernel's own file caches do stay warm between passes.
        AppResolver resolver(identities, apps, platform::runtime::Clock::system());
        for (const auto& path : paths) benchmark::DoNotOptimize(resolver.classifyPath(path));
    }
}

void BM_PathsExist(benchmark::State& state) {
    const auto& paths = folder().paths;
    for (auto _ : state) {
        for (const auto& path : paths) benchmark::DoNotOptimize(platform::system::pathExists(path));
    }
}

void BM_ResolveCachedWarm(benchmark::State& state) {
    const auto& identifiers = folder().identifiers;
    AppResolver resolver(identities, apps, platform::runtime::Clock::system());
    // One untimed pass over every identifier, so that the timed loop below asks only for texts
    // this resolver has already seen.
    for (const auto& identifier : identifiers) resolver.resolveCached(identifier);
    for (auto _ : state) {
        for (const auto& identifier : identifiers) benchmark::DoNotOptimize(resolver.resolveCached(identifier));
    }
    // An inverted rate is time per lookup, in seconds: 200 iterations of 1,000 lookups taking 0.1
    // s give 5e-7, that is 500 ns.
    state.counters["per lookup (ns)"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * pathCount, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PlainMapLookup(benchmark::State& state) {
    const auto& identifiers = folder().identifiers;
    std::unordered_map<std::string, std::string> map;
    for (const auto& identifier : identifiers) map.emplace(identifier, identifier);
    for (auto _ : state) {
        // Every identifier was inserted above, so find never returns end() and the dereference is
        // valid.
        for (const auto& identifier : identifiers) benchmark::DoNotOptimize(map.find(identifier)->second);
    }
}

// The fixed count becomes part of the benchmark's reported name ("/iterations:20"), which main()
// spells out; change both together.
BENCHMARK(BM_ResolvePathsCold)->Iterations(20);
BENCHMARK(BM_PathsExist)->Iterations(20);
BENCHMARK(BM_ResolveCachedWarm)->Iterations(200);
BENCHMARK(BM_PlainMapLookup)->Iterations(200);

} // namespace

int main(int argc, char** argv) {
    // Each pair names the measured benchmark first and its reference second. Both sides of a pair
    // handle the same 1,000 items per iteration, so the ratio of their iteration times is also the
    // ratio per item.
    bench::RatioReporter reporter({{"BM_ResolvePathsCold/iterations:20", "BM_PathsExist/iterations:20"},
                                   {"BM_ResolveCachedWarm/iterations:200", "BM_PlainMapLookup/iterations:200"}});
    return bench::runBenchmarks(argc, argv, &reporter);
}
